#pragma once
// Reading a response as text: the standard reason phrase of a status code, the charset a
// Content-Type names, and the body decoded by it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace korvelan::http {

// The standard reason phrase ("Bad Request" for 400), none for a code without one.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// "401 Unauthorized"; a code without a phrase gives "599 <unknown status code>".
std::string status_text(std::uint16_t status);

// The value of the charset parameter of a Content-Type value (quotes removed), "" when none.
std::string charset_param(std::string_view content_type);

// The body as UTF-8, decoded by the charset of the response's Content-Type (UTF-8 when none is
// named or the label is unknown); undecodable bytes become U+FFFD.
std::string body_text(const Head& head, std::string_view body);

}  // namespace korvelan::http
