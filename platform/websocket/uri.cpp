#include "platform/websocket/uri.hpp"

#include <charconv>

#include "platform/websocket/settings.hpp"

namespace korvelan::websocket {

namespace {

std::unexpected<std::string> format_error(std::string_view reason) {
  return fail("HTTP format error: " + std::string(reason));
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters of a host name or address outside brackets (unreserved, sub-delims, "%").
bool is_host_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '%': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// host has no brackets. host_header keeps the brackets and the port but drops everything up to and
// including the '@'.
struct Authority {
  std::string host;
  std::optional<std::uint16_t> port;
  std::string host_header;
};

// Example: "u@[::1]:8080" drops "u@", keeps "[::1]:8080" as host_header, takes "::1" from between
// the brackets, and reads 8080 after the ':'. A second '@' anywhere fails.
Result<Authority> parse_authority(std::string_view a) {
  Authority out;
  const std::size_t at = a.find('@');
  if (at != std::string_view::npos && a.find('@', at + 1) != std::string_view::npos)
    return format_error("invalid authority");
  const std::string_view hostport = at == std::string_view::npos ? a : a.substr(at + 1);
  out.host_header = std::string(hostport);
  std::string_view host = hostport;
  std::string_view port;
  bool has_port = false;
  if (hostport.starts_with('[')) {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return format_error("invalid authority");
    host = hostport.substr(1, close - 1);
    const std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return format_error("invalid authority");
      port = rest.substr(1);
      has_port = true;
    }
    if (host.empty()) return format_error("invalid authority");
    // Inside brackets only hex digits, ':' and '.' are allowed, which covers IPv6 with an embedded
    // IPv4 tail. The address is not validated any further.
    for (char c : host)
      if (!(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
        return format_error("invalid authority");
  } else {
    const std::size_t colon = hostport.find(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
      has_port = true;
      // An unbracketed host splits at the first ':' and a second ':' fails, so an IPv6 address
      // needs brackets. "::1" gives an empty host and the port ":1", which fails here.
      if (port.find(':') != std::string_view::npos) return format_error("invalid authority");
    }
    for (char c : host)
      if (!is_host_char(c)) return format_error("invalid authority");
  }
  // A ':' with nothing after it ("host:") leaves the port unset instead of failing.
  if (has_port && !port.empty()) {
    std::uint32_t value = 0;
    // The digit check comes first because from_chars stops at the first non-digit and still
    // succeeds, so "80x" would otherwise read as 80. A run of digits too long for 32 bits fails as
    // out of range, and values from 65536 to 4294967295 fail the bound.
    for (char c : port)
      if (!is_digit(c)) return format_error("invalid port");
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || value > 65535) return format_error("invalid port");
    out.port = static_cast<std::uint16_t>(value);
  }
  // Catches ":80" and "u@:80", whose host before the ':' is empty.
  if (host.empty()) return format_error("invalid authority");
  out.host = std::string(host);
  return out;
}

}  // namespace

Result<WsUri> parse_ws_uri(std::string_view text) {
  if (text.empty()) return format_error("empty string");
  if (text.size() > settings::kMaxUrlBytes) return format_error("uri too long");
  // Rejects bytes at or below 0x20 (controls and space), DEL and every non-ASCII byte, as well as
  // '<', '>' and '\'.
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '<' || c == '>' || c == '\\') return format_error("invalid uri character");
  }
  if (text.starts_with('/')) return fail(std::string("URL error: No host name in the URL"));

  WsUri uri;
  std::string_view rest = text;
  // A scheme exists only when "://" follows it. "localhost:8080" has none, so it is read as a bare
  // authority.
  const std::size_t sep = text.find("://");
  if (sep != std::string_view::npos) {
    const std::string_view scheme = text.substr(0, sep);
    if (scheme.size() > 64) return format_error("scheme too long");
    // A scheme starts with a letter and continues with letters, digits, '+', '-' or '.'. The value
    // is stored as written.
    if (scheme.empty() || !is_alpha(scheme[0])) return format_error("invalid format");
    for (char c : scheme)
      if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return format_error("invalid format");
    uri.scheme = std::string(scheme);
    rest = text.substr(sep + 3);
    const std::size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    if (authority.empty()) return format_error("invalid format");
    auto a = parse_authority(authority);
    TRY(a);
    uri.host = std::move(a->host);
    uri.port = a->port;
    uri.host_header = std::move(a->host_header);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    tail = tail.substr(0, tail.find('#'));
    uri.target = tail.empty() || tail[0] != '/' ? "/" + std::string(tail) : std::string(tail);
    return uri;
  }
  // A bare authority: nothing may follow the host and port.
  if (text.find_first_of("/?#") != std::string_view::npos) return format_error("invalid format");
  auto a = parse_authority(text);
  TRY(a);
  uri.host = std::move(a->host);
  uri.port = a->port;
  uri.host_header = std::move(a->host_header);
  uri.target = "/";
  return uri;
}

}  // namespace korvelan::websocket
