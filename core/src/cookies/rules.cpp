/*
 * Implements the cookie rules that both jars share: reading a request URL, domain and path
 * matching, splitting Set-Cookie text, expiry from Expires and Max-Age, and the Cookie header of a
 * request. Parsing runs in layers. parse_set_cookie_value splits text without interpreting it, and
 * cookie_expiry then reads the attributes, calling parse_cookie_expires, which uses split_ws,
 * parse_cookie_integer and days_from_civil. Date and Max-Age arithmetic goes through checked
 * 64-bit adds and multiplies, so overflow gives none or a saturated value instead of a wrapped
 * one. No function keeps state, and only cookie_size_fits and add_cookie_header log.
 */
#include "core/src/cookies/rules.hpp"

#include <charconv>
#include <chrono>
#include <limits>

#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"
#include "platform/url/url.hpp"

namespace korvelan::cookies {

namespace {

// Only these six ASCII bytes count as white space; bytes above 0x7F never do.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

using text::ascii_lower;

// Both return true when the result fits and write it to out; on overflow they return false, and
// the callers then give none.
bool mul(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Runs of white space separate words, so leading, trailing or repeated spaces yield no empty
// words: " 21  Oct " gives "21" and "Oct".
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// An opaque path, an empty one or one not starting with "/" all read as "/", so the path of a
// CookieUrl begins with "/".
std::string parsed_path(const url::Url& u) {
  return u.has_opaque_path() || u.path().empty() || u.path().front() != '/' ? std::string("/") : u.path();
}

}  // namespace

std::optional<CookieUrl> cookie_url_of(std::string_view url) {
  auto u = url::Url::parse(url);
  // An empty host text is refused here, unlike run_cookie_url_of, which takes any host the parse
  // gives.
  if (!u || !u->host() || u->host_text().empty()) return std::nullopt;
  return CookieUrl{std::string(u->host_text()), parsed_path(*u), u->scheme() == "https"};
}

CookieUrl run_cookie_url_of(std::string_view url) {
  if (auto u = url::Url::parse(url); u && u->host())
    return CookieUrl{std::string(u->host_text()), parsed_path(*u), u->scheme() == "https"};
  CookieUrl p;
  // Traced on "Example.COM:8080/a/b?x=1" when it reaches this split: there is no "://", so rest is
  // the whole text, https stays false, the host becomes "example.com" and the path "/a/b".
  const std::size_t sep = url.find("://");
  const std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  p.https = sep == 5 && ascii_lower(url.substr(0, 5)) == "https";
  const std::string_view host = rest.substr(0, rest.find('/'));
  p.host = ascii_lower(host.substr(0, host.find(':')));
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    p.path = "/";
  } else {
    const std::string_view after = rest.substr(slash + 1);
    // Only the query is cut, so a fragment after "#" stays in the path when no "?" comes before
    // it.
    p.path = "/" + std::string(after.substr(0, after.find('?')));
  }
  return p;
}

bool domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The byte before the matched suffix must be a dot: "api.example.com" matches "example.com", and
  // "badexample.com" does not.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool cookie_domain_matches(std::string_view host, std::string_view domain, bool host_only) {
  return host_only ? host == domain : domain_matches(host, domain);
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // Reaching here means request_path strictly extends cookie_path, so the index is in range:
  // "/api/v1" matches both "/api" and "/api/", while "/apiv2" matches neither.
  return (!cookie_path.empty() && cookie_path.back() == '/') || request_path[cookie_path.size()] == '/';
}

std::string default_cookie_path(std::string_view request_path) {
  const std::size_t last = request_path.rfind('/');
  // "/a/b/c" gives "/a/b/"; "/a", "" and a path with no "/" all give "/".
  return last == 0 || last == std::string_view::npos ? std::string("/") : std::string(request_path.substr(0, last + 1));
}

std::optional<SetCookie> parse_set_cookie_value(std::string_view text) {
  // Example: "sid=ab=c; Path=/x; Secure;" gives name "sid" and value "ab=c", since only the first
  // "=" splits. The attributes are path "/x" and secure with no value, and the empty piece after
  // the last ";" is skipped.
  const std::size_t semi = text.find(';');
  const std::string_view pair = text.substr(0, semi);
  const std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  SetCookie c;
  c.name = std::string(trim(pair.substr(0, eq)));
  if (c.name.empty()) return std::nullopt;
  c.value = std::string(trim(pair.substr(eq + 1)));
  if (semi == std::string_view::npos) return c;
  const std::string_view attrs = text.substr(semi + 1);
  // The loop runs while start <= size so that the piece after the final ";" is visited; start =
  // end + 1 then passes the end and stops the loop.
  for (std::size_t start = 0; start <= attrs.size();) {
    std::size_t end = attrs.find(';', start);
    if (end == std::string_view::npos) end = attrs.size();
    const std::string_view piece = trim(attrs.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t peq = piece.find('=');
    CookieAttribute a;
    // With no "=", peq is npos and the whole piece becomes the key.
    a.key = ascii_lower(trim(piece.substr(0, peq)));
    if (peq != std::string_view::npos) a.value = std::string(trim(piece.substr(peq + 1)));
    c.attributes.push_back(std::move(a));
  }
  return c;
}

std::string cookie_domain_value(std::string_view value) {
  while (!value.empty() && value.front() == '.') value.remove_prefix(1);
  return ascii_lower(value);
}

bool cookie_size_fits(const SetCookie& set) {
  if (set.name.size() <= kMaxCookieNameBytes && set.value.size() <= kMaxCookieValueBytes) return true;
  log::warn(kCookiesTarget, "cookie too large to persist: name_len={} value_len={} (limits {}/{})", set.name.size(),
            set.value.size(), kMaxCookieNameBytes, kMaxCookieValueBytes);
  return false;
}

std::optional<std::int64_t> cookie_expiry(const SetCookie& set, std::int64_t now) {
  std::optional<std::int64_t> at;
  for (const auto& a : set.attributes) {
    // Attributes without a value are skipped, so a bare "Expires" or "Max-Age" neither sets nor
    // clears the expiry.
    if (!a.value) continue;
    if (a.key == "expires") {
      // Order matters: "Max-Age=60; Expires=bad" yields none, while "Expires=bad; Max-Age=60"
      // yields now + 60.
      at = parse_cookie_expires(*a.value);
    } else if (a.key == "max-age") {
      if (auto n = parse_cookie_integer(*a.value)) {
        std::int64_t t = 0;
        // Saturates instead of wrapping: a huge Max-Age is "far future", a huge negative one "past".
        if (__builtin_add_overflow(now, *n, &t))
          t = *n > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        at = t;
      }
    }
  }
  return at;
}

std::optional<std::int64_t> parse_cookie_integer(std::string_view s) {
  // "+5" gives 5, while "+", "+-5" and "-" give none. from_chars takes the "-" of "-5" but not a
  // "+", so the plus sign is removed here.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  if (s.empty() || (s.front() == '-' && s.size() == 1)) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing bytes ("12abc") and values beyond 64 bits both give none.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Worked for 2015-10-21: mp is 7, doy 214, yoe 15, doe 5692 and era 5, so 5 * 146097 + 5692 -
// 719469 + 21 = 16729 days. For 1970-01-01 the same steps give 0.
std::optional<std::int64_t> days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Howard Hinnant's algorithm, with the day added last so that it enters linearly.
  if (y < std::numeric_limits<std::int64_t>::min() / 400 || y > std::numeric_limits<std::int64_t>::max() / 400)
    return std::nullopt;
  if (m < 1 || m > 12) return std::nullopt;
  // January and February count as the last months of the previous year, so a leap day falls at the
  // end of the shifted year.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5;  // day of year of the month's day 1, minus 1
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = 0;
  // Days out of range are not rejected: 2015-10-32 yields the day after 2015-10-31.
  if (!mul(era, 146097, days) || !add(days, doe - 719468 - 1, days) || !add(days, d, days)) return std::nullopt;
  return days;
}

std::optional<std::int64_t> parse_cookie_expires(std::string_view text) {
  // Text up to the first ", " is dropped, which removes the weekday. "Wed, 21 Oct 2015 07:28:00
  // GMT" then splits into five words, and only the first four are read.
  if (auto comma = text.find(", "); comma != std::string_view::npos) text = text.substr(comma + 2);
  auto words = split_ws(text);
  if (words.size() < 4) return std::nullopt;
  std::string_view day_word = words[0];
  while (!day_word.empty() && day_word.back() == '-') day_word.remove_suffix(1);
  auto day = parse_cookie_integer(day_word);
  if (!day) return std::nullopt;
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string mon = ascii_lower(words[1].substr(0, words[1].find('-')));
  std::int64_t month = 0;
  for (std::size_t i = 0; i < 12; ++i)
    if (mon == kMonths[i]) month = static_cast<std::int64_t>(i) + 1;
  if (month == 0) return std::nullopt;
  auto year = parse_cookie_integer(words[2]);
  if (!year) return std::nullopt;
  // Two-digit years pivot at 70: 15 becomes 2015, 70 becomes 1970 and 99 becomes 1999, while 100
  // and above stay as written.
  if (*year < 100) *year += *year >= 70 ? 1900 : 2000;
  std::vector<std::string_view> hms;
  for (std::size_t start = 0;;) {
    auto colon = words[3].find(':', start);
    hms.push_back(words[3].substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // The time splits at every ":" and needs at least three pieces, so "07:28" gives none; hour,
  // minute and second are not range-checked.
  if (hms.size() < 3) return std::nullopt;
  auto h = parse_cookie_integer(hms[0]), mi = parse_cookie_integer(hms[1]), s = parse_cookie_integer(hms[2]);
  if (!h || !mi || !s) return std::nullopt;
  auto days = days_from_civil(*year, month, *day);
  if (!days) return std::nullopt;
  std::int64_t total = 0, part = 0;
  // Continuing the example, 16729 days make 1445385600; adding 25200 and 1680 gives 1445412480.
  if (!mul(*days, 86400, total)) return std::nullopt;
  if (!mul(*h, 3600, part) || !add(total, part, total)) return std::nullopt;
  if (!mul(*mi, 60, part) || !add(total, part, total)) return std::nullopt;
  if (!add(total, *s, total)) return std::nullopt;
  return total;
}

std::size_t add_cookie_header(HeaderPairs& headers, const HeaderPairs& cookies) {
  if (cookies.empty()) return 0;
  // Only the first header named "cookie" in any case is extended; any later ones are left as they
  // are.
  std::string* existing = nullptr;
  for (auto& [name, value] : headers)
    if (ascii_lower(name) == "cookie") {
      existing = &value;
      break;
    }
  // What the header holds before the first pair: the user's own value and its separator.
  const std::size_t base = existing ? existing->size() + 2 : 0;
  std::string joined;
  std::size_t added = 0;
  for (const auto& [name, value] : cookies) {
    // Example with an existing "a=1": base is 5, and a first pair "x=yy" grows the header by 4
    // bytes; each later pair adds 2 more for "; ".
    const std::size_t grow = (joined.empty() ? 0 : 2) + name.size() + 1 + value.size();
    // Stopping at the first pair that would pass the limit keeps the added pairs a prefix of
    // cookies, even when a later, shorter pair would still fit.
    if (base + joined.size() + grow > kMaxCookieHeaderBytes) break;
    if (!joined.empty()) joined += "; ";
    joined += name;
    joined += '=';
    joined += value;
    ++added;
  }
  if (added < cookies.size())
    log::warn(kCookiesTarget, "Cookie header kept within {} bytes: {} of {} cookies left out", kMaxCookieHeaderBytes,
              cookies.size() - added, cookies.size());
  // When nothing fits, an existing header is left as it was and no empty "Cookie" header is added.
  if (added == 0) return 0;
  if (existing)
    *existing = *existing + "; " + joined;
  else
    headers.emplace_back("Cookie", std::move(joined));
  return added;
}

std::int64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 yields 0 instead of a negative time.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

}  // namespace korvelan::cookies
