/*
 * Turns Set-Cookie header values from an HTTP response into cookie jar rows and stores them.
 * store_response_cookies locks the database once and runs each value through parse_set_cookie.
 * That function splits the pair from the attributes and converts Expires through
 * parse_cookie_expires and days_from_civil, or Max-Age against the current time. It also checks
 * any Domain against the request host and the public suffix list. Values that fail a check are
 * dropped, not reported.
 */
#include "commands/cookies/set_cookie.hpp"

#include <libpsl.h>

#include <charconv>
#include <limits>

#include "platform/log/log.hpp"

namespace korvelan::commands::cookies {

namespace {

// Log target of the HTTP commands, since store_response_cookies runs on behalf of run_request.
constexpr std::string_view kHttpTarget = "korvelan_lib::commands::http";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An optional sign, then one or more decimal digits, nothing else.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  // A plus is stripped here because from_chars does not accept one; '+-5', a lone '+' and a lone
  // '-' give none. Examples: '+42' is 42, '-7' is -7, while '4x' and out-of-range values give
  // none.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  if (s.empty() || (s.front() == '-' && s.size() == 1)) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Checked 64-bit arithmetic through the compiler builtins: each returns false when the result
// overflows.
bool mul(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Splits on runs of whitespace, so leading, trailing and repeated spaces yield no empty words.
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

}  // namespace

std::optional<std::int64_t> days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Howard Hinnant's algorithm, with the day added last so that it enters linearly.
  if (y < std::numeric_limits<std::int64_t>::min() / 400 || y > std::numeric_limits<std::int64_t>::max() / 400)
    return std::nullopt;
  if (m < 1 || m > 12) return std::nullopt;
  // Years are counted from March so that the leap day falls last: January and February belong to
  // the previous year. Traced for 2015-10-21: era 5, yoe 15, mp 7, doy 214, doe 5692, then
  // 5*146097 + 5692 - 719468 - 1 + 21 = 16729 days.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5;  // day of year of the month's day 1, minus 1
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = 0;
  if (!mul(era, 146097, days) || !add(days, doe - 719468 - 1, days) || !add(days, d, days)) return std::nullopt;
  return days;
}

std::optional<std::int64_t> parse_cookie_expires(std::string_view text) {
  // Anything up to the first ', ' is taken as the weekday and dropped; without a comma the text is
  // parsed whole. The next words must be day, month, year and time, and anything after them, such
  // as the zone, is ignored.
  if (auto comma = text.find(", "); comma != std::string_view::npos) text = text.substr(comma + 2);
  auto words = split_ws(text);
  if (words.size() < 4) return std::nullopt;
  std::string_view day_word = words[0];
  while (!day_word.empty() && day_word.back() == '-') day_word.remove_suffix(1);
  auto day = parse_i64(day_word);
  if (!day) return std::nullopt;
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  // The month word is cut at its first '-' and compared case-insensitively with the three-letter
  // names, so 'OCT' and 'Oct-' both give 10 while 'October' gives none.
  const std::string mon = lower(words[1].substr(0, words[1].find('-')));
  std::int64_t month = 0;
  for (std::size_t i = 0; i < 12; ++i)
    if (mon == kMonths[i]) month = static_cast<std::int64_t>(i) + 1;
  if (month == 0) return std::nullopt;
  auto year = parse_i64(words[2]);
  if (!year) return std::nullopt;
  // Two-digit years pivot at 70: 69 becomes 2069 and 70 becomes 1970, while 100 and above are
  // taken as written.
  if (*year < 100) *year += *year >= 70 ? 1900 : 2000;
  std::vector<std::string_view> hms;
  // Splits the time word at every colon; fewer than three parts give none, and parts past the
  // third are ignored.
  for (std::size_t start = 0;;) {
    auto colon = words[3].find(':', start);
    hms.push_back(words[3].substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (hms.size() < 3) return std::nullopt;
  auto h = parse_i64(hms[0]), mi = parse_i64(hms[1]), s = parse_i64(hms[2]);
  if (!h || !mi || !s) return std::nullopt;
  auto days = days_from_civil(*year, month, *day);
  if (!days) return std::nullopt;
  std::int64_t total = 0, part = 0;
  // Traced for 21 Oct 2015 07:28:00: 16729 days times 86400 is 1445385600, plus 25200 for the
  // hours and 1680 for the minutes.
  if (!mul(*days, 86400, total)) return std::nullopt;
  if (!mul(*h, 3600, part) || !add(total, part, total)) return std::nullopt;
  if (!mul(*mi, 60, part) || !add(total, part, total)) return std::nullopt;
  if (!add(total, *s, total)) return std::nullopt;
  return total;
}

bool is_public_suffix(std::string_view domain) {
  // The context is built once, on the first call: the list compiled into libpsl, else the newest
  // list psl_latest finds; with neither, every domain counts as not a suffix.
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* p = psl_builtin();
    return p ? p : psl_latest(nullptr);
  }();
  if (psl == nullptr) return false;
  const std::string d(domain);
  // PSL_TYPE_NO_STAR_RULE keeps an unlisted top-level label from counting as a suffix through the
  // implicit '*' rule.
  return psl_is_public_suffix2(psl, d.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

std::optional<CookieInput> parse_set_cookie(std::string_view value, std::string_view request_url,
                                            std::int64_t workspace_id, std::int64_t now) {
  // Only the first ';' separates the pair from the attributes, and the pair splits at its first
  // '=', so 'a=b=c' gives name 'a' and value 'b=c'.
  const std::size_t semi = value.find(';');
  const std::string_view pair = value.substr(0, semi);
  const std::string_view attrs = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  const std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view name = trim(pair.substr(0, eq));
  const std::string_view val = trim(pair.substr(eq + 1));
  if (name.empty()) return std::nullopt;
  if (name.size() > kMaxCookieNameBytes || val.size() > kMaxCookieValueBytes) {
    log::warn(kTarget, "cookie too large to persist: name_len={} value_len={} (limits {}/{})", name.size(), val.size(),
              kMaxCookieNameBytes, kMaxCookieValueBytes);
    return std::nullopt;
  }
  CookieInput c;
  c.workspace_id = workspace_id;
  c.name = std::string(name);
  c.value = std::string(val);
  // Path defaults to '/' whatever the request path was; a Path attribute replaces it verbatim.
  c.path = "/";
  std::optional<std::string> domain;
  // The <= bound visits the piece after the last ';' as well; an empty attribute string yields one
  // empty piece, which is skipped. A repeated attribute overwrites the earlier one.
  for (std::size_t start = 0; start <= attrs.size();) {
    std::size_t end = attrs.find(';', start);
    if (end == std::string_view::npos) end = attrs.size();
    const std::string_view piece = trim(attrs.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t peq = piece.find('=');
    const std::string key = lower(trim(piece.substr(0, peq)));
    const std::optional<std::string_view> av =
        peq == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(trim(piece.substr(peq + 1)));
    if (key == "path" && av) {
      c.path = std::string(*av);
    } else if (key == "domain" && av) {
      std::string_view d = *av;
      while (!d.empty() && d.front() == '.') d.remove_prefix(1);
      if (!d.empty()) domain = lower(d);
    } else if (key == "expires" && av) {
      c.expires = parse_cookie_expires(*av);
    } else if (key == "max-age" && av) {
      // A Max-Age that does not parse is ignored; 'Max-Age=0' or a negative count gives an expiry
      // at or before now.
      if (auto n = parse_i64(*av)) {
        std::int64_t at = 0;
        // Saturates instead of wrapping: a huge Max-Age is "far future", a huge negative one "past".
        if (!add(now, *n, at)) at = *n > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        c.expires = at;
      }
    } else if (key == "secure") {
      c.secure = true;
    } else if (key == "httponly") {
      c.http_only = true;
    } else if (key == "samesite") {
      // A bare SameSite clears the setting; a value maps case-insensitively to None or Strict, and
      // any other value becomes Lax.
      if (!av) {
        c.same_site.reset();
      } else {
        const std::string s = lower(*av);
        c.same_site = s == "none" ? "None" : s == "strict" ? "Strict" : "Lax";
      }
    }
  }
  const auto target = cookie_url_of(request_url);
  // The cookie is rejected when cookie_url_of gives no target for the request URL, or when it is
  // Secure and the target is not https.
  if (!target) return std::nullopt;
  if (c.secure && !target->https) return std::nullopt;
  if (domain) {
    // A Domain must cover the host that set it, and must not be a public suffix (unless the
    // host is that very name, which then gets a cookie of its own).
    // An address host takes no Domain but its own.
    const bool address = target->host.front() == '[' ||
                         target->host.find_first_not_of("0123456789.") == std::string::npos;
    if (address ? *domain != target->host : !domain_matches(target->host, *domain)) return std::nullopt;
    if (is_public_suffix(*domain) && *domain != target->host) return std::nullopt;
    c.domain = std::move(*domain);
  } else {
    c.domain = target->host;
  }
  return c;
}

void store_response_cookies(DbMutex& db, std::int64_t workspace_id, std::string_view request_url,
                            const std::vector<std::string>& values) {
  // With no values no lock is taken; a lock failure drops every cookie of the response after a
  // single warning.
  if (values.empty()) return;
  auto conn = db.lock();
  if (!conn) {
    log::warn(kHttpTarget, "run_request: db lock failed for cookie write: {}", conn.error());
    return;
  }
  for (const auto& v : values) {
    // Each value gets a fresh unix_now(), so its Max-Age counts from its own parse. Skipped values
    // are silent here; a failed write is logged and the remaining values are still stored.
    auto c = parse_set_cookie(v, request_url, workspace_id, unix_now());
    if (!c) continue;
    if (auto r = upsert_cookie_row(**conn, *c); !r)
      log::warn(kHttpTarget, "run_request: failed to save cookie '{}': {}", c->name, r.error());
  }
}

}  // namespace korvelan::commands::cookies
