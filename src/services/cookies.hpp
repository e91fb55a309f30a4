#pragma once
// The workspace cookie jar (table `cookies`) as every sender uses it: its records, the two store
// operations, the cookies a request to a URL carries, and the storing of a response's
// Set-Cookie values. The rules themselves are those of core/src/cookies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/cookies/rules.hpp"
#include "db/connection.hpp"
#include "platform/base/result.hpp"

namespace korvelan::services {

using cookies::kCookiesTarget;
using cookies::kMaxCookieNameBytes;
using cookies::kMaxCookieValueBytes;
using cookies::unix_now;

// One stored cookie.
struct CookieRecord {
  std::int64_t id = 0;
  std::int64_t workspace_id = 0;
  std::string domain;
  std::string path;
  std::string name;
  std::string value;
  std::optional<std::int64_t> expires;  // Unix seconds; none for a session cookie
  bool secure = false;
  bool http_only = false;
  std::optional<std::string> same_site;
  bool host_only = false;  // set by a response without Domain: sent to that very host only
  bool operator==(const CookieRecord&) const = default;
};
// JSON keys snake_case, in this order.
nlohmann::ordered_json to_json(const CookieRecord& c);

// One cookie to insert or update.
struct CookieInput {
  std::int64_t workspace_id = 0;
  std::string domain;
  std::string path;
  std::string name;
  std::string value;
  std::optional<std::int64_t> expires;
  bool secure = false;
  bool http_only = false;
  std::optional<std::string> same_site;
  // Set by a response without Domain: sent to that very host only. None (the UI's cookie manager)
  // keeps what a stored row says, and a new row is not host-only.
  std::optional<bool> host_only;
  bool operator==(const CookieInput&) const = default;
};

// Insert, or update in place by (workspace_id, domain, path, name); nothing is normalised. The
// caller holds the database lock.
Result<void> upsert_cookie_row(db::Connection& conn, const CookieInput& input);
// The same with `now` (Unix seconds) as the time of the change.
Result<void> upsert_cookie_row(db::Connection& conn, const CookieInput& input, std::int64_t now);
// Removes the least recently set cookies of `domain` beyond kMaxCookiesPerDomain, then those of
// the workspace beyond kMaxCookiesPerJar. The caller holds the database lock.
Result<void> bound_cookie_jar(db::Connection& conn, std::int64_t workspace_id, std::string_view domain);
// Reads the ten columns id, workspace_id, domain, path, name, value, expires, secure, http_only,
// same_site.
Result<CookieRecord> read_cookie_row(const db::Row& row);

// The host of a request URL as the workspace jar reads it (cookies::cookie_url_of).
std::optional<std::string> host_of_url(std::string_view url);

// The workspace's cookies that a request to `url` sends, in row order, at the time `now` (Unix
// seconds): not expired, not secure-only over http, cookie_domain_matches and path_matches
// (RFC 6265).
// The caller holds the database lock; a failing statement or row gives an empty list.
std::vector<CookieRecord> select_jar_cookies(db::Connection& conn, std::int64_t workspace_id, std::string_view url,
                                             std::int64_t now);
std::vector<CookieRecord> select_jar_cookies(db::Connection& conn, std::int64_t workspace_id, std::string_view url);

// Name -> value pairs of selected records, in selection order (for the Cookie header).
cookies::HeaderPairs cookie_pairs(const std::vector<CookieRecord>& records);

// One Set-Cookie value set by a response to `request_url`, as a jar row of the workspace, or
// none when the value is skipped: no "=" in the pair, an empty name, a name or value over its
// limit (logged), no host to default the domain to, a Domain the request host does not
// domain-match or that is a public suffix, or a Secure cookie set over plain http.
std::optional<CookieInput> parse_set_cookie(std::string_view value, std::string_view request_url,
                                            std::int64_t workspace_id, std::int64_t now);

// True when `domain` (lower-case, without leading dots) is a public suffix such as "com" or
// "co.uk".
bool is_public_suffix(std::string_view domain);

// Parses every value and stores it in the workspace jar under one database lock and in one
// transaction: a cookie that has expired already (Max-Age=0, a past Expires) removes the row of
// equal domain, path and name; the others are upserted; then the jar is bounded
// (bound_cookie_jar) for each domain written. Problems are logged, never returned.
void store_response_cookies(db::DbMutex& db, std::int64_t workspace_id, std::string_view request_url,
                            const std::vector<std::string>& set_cookie_values);
// The same at the time `now` (Unix seconds).
void store_response_cookies(db::DbMutex& db, std::int64_t workspace_id, std::string_view request_url,
                            const std::vector<std::string>& set_cookie_values, std::int64_t now);

}  // namespace korvelan::services
