#pragma once
// Parsing of Set-Cookie header values into jar rows, and storing a response's cookies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/cookies/cookies.hpp"

namespace korvelan::commands::cookies {

inline constexpr std::size_t kMaxCookieNameBytes = 256;
inline constexpr std::size_t kMaxCookieValueBytes = 8192;

// One Set-Cookie value set by a response to `request_url`, as a jar row of the workspace, or
// none when the value is skipped: no "=" in the pair, an empty name, a name or value over its
// limit (logged), no host to default the domain to, a Domain the request host does not
// domain-match or that is a public suffix, or a Secure cookie set over plain http.
std::optional<CookieInput> parse_set_cookie(std::string_view value, std::string_view request_url,
                                            std::int64_t workspace_id, std::int64_t now);

// An Expires attribute value in Unix seconds: "Wed, 21 Oct 2015 07:28:00 GMT" and
// "21 Oct 15 07:28:00 GMT" give 1445412480. None when a part does not parse or the sum
// overflows 64 bits.
std::optional<std::int64_t> parse_cookie_expires(std::string_view text);

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar; the day enters
// linearly. None on 64-bit overflow.
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// True when `domain` (lower-case, without leading dots) is a public suffix such as "com" or
// "co.uk".
bool is_public_suffix(std::string_view domain);

// Parses every value and stores it in the workspace jar under one database lock. Problems are
// logged, never returned.
void store_response_cookies(DbMutex& db, std::int64_t workspace_id, std::string_view request_url,
                            const std::vector<std::string>& set_cookie_values);

}  // namespace korvelan::commands::cookies
