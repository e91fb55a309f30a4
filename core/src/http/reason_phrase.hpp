#pragma once
// The standard reason phrase of an HTTP status code.
#include <cstdint>
#include <string_view>

namespace korvelan::http {

// "OK" for 200, "Not Found" for 404, ...; "" for a code without a registered phrase.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace korvelan::http
