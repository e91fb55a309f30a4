/*
 * Turns parts of a response into text: reason phrases for status codes, the charset parameter of a
 * Content-Type, a shortened quote of a body for error messages, and the body decoded by its
 * declared charset. body_text joins charset_param to the charset decoder. error_quote keeps quotes
 * from ending inside a UTF-8 sequence.
 */
#include "platform/http/reply_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text/charset.hpp"

namespace korvelan::http {

// Codes not listed, such as 299 or 999, give nullopt.
std::optional<std::string_view> reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

// Example: 404 gives "404 Not Found", while 299 gives "299 <unknown status code>".
std::string status_text(std::uint16_t status) {
  const auto phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

// Walks each ';'-separated parameter after the media type. The first parameter named charset, in
// any case, wins. Its value is trimmed and one pair of surrounding quotes is removed. Example:
// `text/html; Charset="UTF-8"` gives `UTF-8`. No charset gives an empty string.
std::string charset_param(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim_ows(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos) {
      std::string name(trim_ows(param.substr(0, eq)));
      for (auto& c : name) c = lower(c);
      if (name == "charset") {
        std::string_view value = trim_ows(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
      }
    }
    // `next` is an index into `rest`, which starts after `pos`, so `pos + 1 + next` is the
    // position of the following ';' in the whole text.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

// Text within kErrorQuoteBytes is returned whole unless it was cut at the limit. A longer text is
// shortened to that many bytes, then moved back past UTF-8 continuation bytes (10xxxxxx) so no
// character is split. Example: if the byte at the cut point continues a two-byte character, the
// cut moves back one byte and drops that character whole.
std::string error_quote(std::string_view text, std::size_t body_bytes, bool cut_at_limit, std::size_t limit) {
  if (text.size() <= kErrorQuoteBytes && !cut_at_limit) return std::string(text);
  std::size_t n = std::min(text.size(), kErrorQuoteBytes);
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  // When the text fits but was cut at the limit, `n` equals its full size, so the whole text is
  // followed by the limit note.
  if (cut_at_limit) return fmt::format("{}... (cut: the body exceeds the {}-byte limit)", text.substr(0, n), limit);
  return fmt::format("{}... ({} bytes in all)", text.substr(0, n), body_bytes);
}

// The charset comes from the first Content-Type value only. With no such header, the label passed
// to the decoder is empty.
std::string body_text(const Head& head, std::string_view body) {
  const auto types = head.values("content-type");
  const std::string label = types.empty() ? std::string() : charset_param(types.front());
  return text::decode_charset_lossy(body, label);
}

}  // namespace korvelan::http
