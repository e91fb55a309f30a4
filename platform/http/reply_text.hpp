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

// The most of a peer's body an error text quotes.
inline constexpr std::size_t kErrorQuoteBytes = 1024;

// A body's text as an error text quotes it: whole up to kErrorQuoteBytes; longer, its first
// kErrorQuoteBytes (never cutting a UTF-8 sequence) and the size of the whole body,
// `body_bytes`, or `limit` when reading stopped there (`cut_at_limit`).
std::string error_quote(std::string_view text, std::size_t body_bytes, bool cut_at_limit = false,
                        std::size_t limit = 0);

}  // namespace korvelan::http
