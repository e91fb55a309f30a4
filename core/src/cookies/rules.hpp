#pragma once
// The cookie rules both jars share: reading a request URL, domain and path matching, Set-Cookie
// parsing, Expires dates and the Cookie header of a request. The workspace jar (its table lives
// with the application) and the run jar of a collection run (run_jar.hpp) build on these; where
// the two jars differ, each rule has its own name here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvelan::cookies {

// The log target of the jars' own lines.
inline constexpr std::string_view kCookiesTarget = "korvelan_lib::commands::cookies";

// The bounds of both jars: one cookie's name and value (a longer one is skipped with a warning),
// the cookies one domain and one jar hold (the least recently set go first), and the Cookie header
// of one send (the cookies that do not fit are left out with a warning).
inline constexpr std::size_t kMaxCookieNameBytes = 256;
inline constexpr std::size_t kMaxCookieValueBytes = 8192;
inline constexpr std::size_t kMaxCookiesPerDomain = 180;
inline constexpr std::size_t kMaxCookiesPerJar = 3000;
inline constexpr std::size_t kMaxCookieHeaderBytes = 64 * 1024;

// Host, path and scheme of a request URL as the cookie rules read them.
struct CookieUrl {
  std::string host;  // lower-case ASCII, IPv6 in brackets
  std::string path;  // begins with "/", without the query
  bool https = false;
  bool operator==(const CookieUrl&) const = default;
};

// The workspace jar's reading: the same URL parse that the connection uses (user information is
// never taken for a host, IPv6 literals keep their brackets). None when the text does not parse
// or has no host.
std::optional<CookieUrl> cookie_url_of(std::string_view url);

// The run jar's reading: the URL parse when it gives a host; otherwise the text is split: after
// the first "://" (or the whole text), the host before the first "/" and ":" (lower-cased, maybe
// empty), the path from that "/" up to the first "?", https when the scheme before "://" is
// "https" in any case.
CookieUrl run_cookie_url_of(std::string_view url);

// The domain rule of both jars: equal, or the host ends with "." + domain.
bool domain_matches(std::string_view host, std::string_view domain);
// Whether a cookie of `domain` goes to `host`: a host-only cookie (set without a Domain attribute)
// to that very host, any other by domain_matches.
bool cookie_domain_matches(std::string_view host, std::string_view domain, bool host_only);
// The path rule of both jars, the path-match of RFC 6265 (5.1.4): equal, or a prefix that ends in
// "/" or is followed by "/" (/api does not match /apiv2).
bool path_matches(std::string_view request_path, std::string_view cookie_path);
// The run jar's default path of a cookie set without Path: the request path up to and including
// its last "/", or "/" when that is the first byte.
std::string default_cookie_path(std::string_view request_path);

// One attribute of a Set-Cookie value: the key trimmed and lower-cased, the value trimmed (none
// when the piece has no "=").
struct CookieAttribute {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const CookieAttribute&) const = default;
};

// A Set-Cookie value split into its pair and its attributes, nothing interpreted yet.
struct SetCookie {
  std::string name;
  std::string value;
  std::vector<CookieAttribute> attributes;  // in order, empty pieces left out
  bool operator==(const SetCookie&) const = default;
};

// Splits one Set-Cookie value: the pair before the first ";" (name before its first "=", value
// after it, both trimmed of white space), the attributes after it, split at every ";". None when
// the pair has no "=" or the name is empty.
std::optional<SetCookie> parse_set_cookie_value(std::string_view text);

// A Domain attribute value without its leading dots, lower-cased (maybe empty).
std::string cookie_domain_value(std::string_view value);

// Whether the name and value are within kMaxCookieNameBytes and kMaxCookieValueBytes; when not,
// logs the warning "cookie too large to persist: ..." with both lengths and both limits.
bool cookie_size_fits(const SetCookie& set);

// The expiry of a Set-Cookie value in Unix seconds, read from its attributes in order (the last
// Expires or Max-Age wins; an Expires that does not parse clears it, a Max-Age that does not
// parse is ignored; Max-Age counts from `now`, saturating). None for a session cookie.
std::optional<std::int64_t> cookie_expiry(const SetCookie& set, std::int64_t now);

// An Expires attribute value in Unix seconds: "Wed, 21 Oct 2015 07:28:00 GMT" and
// "21 Oct 15 07:28:00 GMT" give 1445412480. None when a part does not parse or the sum overflows
// 64 bits.
std::optional<std::int64_t> parse_cookie_expires(std::string_view text);

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar; the day enters linearly.
// None on 64-bit overflow.
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// An optional sign, then one or more decimal digits, nothing else.
std::optional<std::int64_t> parse_cookie_integer(std::string_view text);

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The Cookie header of a request, the same for a send and a run: the pairs "name=value" joined by
// "; " are added to the first header whose name is "cookie" in any case ("{old}; {pairs}"), or
// appended as a new header "Cookie" when there is none. No pairs leave the headers as they are.
// The header stays within kMaxCookieHeaderBytes: from the first pair that would pass it on, the
// pairs are left out, with one warning line. Returns the number of pairs added (the first ones).
std::size_t add_cookie_header(HeaderPairs& headers, const HeaderPairs& cookies);

// Whole seconds since the Unix epoch, 0 before it.
std::int64_t unix_now();

}  // namespace korvelan::cookies
