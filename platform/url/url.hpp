#pragma once
// A URL parser and serializer following the WHATWG URL Standard (the basic URL parser, without
// state overrides), with domain to ASCII through ICU's UTS #46 processing.
//
//   auto u = korvelan::url::Url::parse("HTTPS://Example.com:443/a/../b?q#f");
//   u->href() == "https://example.com/b?q#f"
//
// Parse failures are reported as one of a fixed set of kinds, each with a fixed message text.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"

namespace korvelan::url {

// A code, not a text: each caller words the failure around error_text() (its own prefix).
enum class ParseError : std::uint8_t {
  empty_host,
  invalid_domain,        // domain to ASCII failed
  invalid_port,
  invalid_ipv4,
  invalid_ipv6,
  invalid_domain_character,
  relative_without_base,
  relative_with_opaque_base,
  host_on_opaque_url,    // a host cannot be set on a URL with an opaque path
  too_long,              // input of 4 GiB or more
};

// The message of a failure kind, e.g. "empty host", "invalid port number".
std::string_view error_text(ParseError error);

enum class HostKind : std::uint8_t { domain, ipv4, ipv6, opaque, empty };

struct Host {
  HostKind kind = HostKind::empty;
  // Serialized form: the ASCII domain, the percent-encoded opaque host, dotted IPv4, or the IPv6
  // address in brackets; empty for an empty host.
  std::string text;
};

// Parses a host the way the URL Standard's host parser does. `opaque` selects the opaque-host
// rules used by non-special schemes.
std::expected<Host, ParseError> parse_host(std::string_view input, bool opaque);

// Domain to ASCII (UTS #46 non-transitional, CheckBidi and CheckJoiners on, no STD3 rules, no
// hyphen or DNS length checks).
std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain);

class Url {
 public:
  // Parses `input` as an absolute URL.
  static std::expected<Url, ParseError> parse(std::string_view input);
  // Parses `input` against `base` (which may make a relative reference absolute).
  static std::expected<Url, ParseError> parse(std::string_view input, const Url& base);

  // The serialization ("href").
  std::string href() const;

  // Lower-cased scheme, without ":".
  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  // 80/443/21 for the special schemes that have one; none otherwise (file included).
  static std::optional<std::uint16_t> default_port(std::string_view scheme);

  // Percent-encoded user information; both empty when the URL has none.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  // The host, absent for URLs such as "mailto:x" or "sc:/path".
  const std::optional<Host>& host() const { return host_; }
  // The serialized host (IPv6 in brackets), or "" when there is none.
  std::string_view host_text() const { return host_ ? std::string_view(host_->text) : ""; }

  // The port when one is written and it is not the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_default() const {
    return port_ ? port_ : default_port(scheme_);
  }

  // A URL such as "mailto:a@b" has one opaque path text instead of segments.
  bool has_opaque_path() const { return opaque_path_; }
  // The serialized path ("pathname"): the opaque text, or "/" before each segment.
  const std::string& path() const { return path_; }
  // The segments of a path that is not opaque (empty for an opaque path).
  std::size_t segment_count() const { return segment_starts_.size(); }
  std::string_view segment(std::size_t i) const;

  // Query and fragment without "?" / "#"; absent and empty differ ("http://a/?" has "").
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // Appends name=value pairs to the query in the application/x-www-form-urlencoded form,
  // after "&" when a non-empty query is already present. Nothing changes for an empty list.
  void append_query_pairs(std::span<const std::pair<std::string, std::string>> pairs);

 private:
  friend struct Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  // The path as it is serialized, with the offset of the "/" that opens each segment; popping
  // a segment truncates the text, so long paths cost one buffer instead of one string each.
  std::string path_;
  std::vector<std::size_t> segment_starts_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses an absolute URL, the failure as its message text.
Result<Url> parse(std::string_view input);

}  // namespace korvelan::url
