#pragma once
// The standard reason phrase of an HTTP status code.
#include <cstdint>
#include <string_view>

namespace korvelan::http {

// The registered reason phrase ("Not Found" for 404), or "" for a code that has none. The text a
// server sends on its status line is never used.
std::string_view status_text(std::uint16_t status);

}  // namespace korvelan::http
