#pragma once
// The per-workspace cookie jar (table `cookies`): its records, the two store operations every
// reader and writer uses, the commands of the UI's cookie manager, and the selection of the
// cookies a request to a URL sends.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "platform/base/result.hpp"
#include "platform/json/decode.hpp"
#include "platform/runtime/poison.hpp"

namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::cookies {

using db::DbMutex;

inline constexpr std::string_view kTarget = "korvelan_lib::commands::cookies";

// One stored cookie. JSON keys snake_case, in this order.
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
  bool operator==(const CookieRecord&) const = default;
};
nlohmann::ordered_json to_json(const CookieRecord& c);

// One cookie to insert or update (camelCase keys, or an array of the nine values in order).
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
  bool operator==(const CookieInput&) const = default;
};
Result<CookieInput> decode_cookie_input(const nlohmann::ordered_json& v);

// Insert, or update in place by (workspace_id, domain, path, name); nothing is normalised. The
// caller holds the database lock.
Result<void> upsert_cookie_row(db::Connection& conn, const CookieInput& input);
// Reads the ten columns id, workspace_id, domain, path, name, value, expires, secure, http_only,
// same_site.
Result<CookieRecord> read_cookie_row(const db::Row& row);

// Commands.
Result<std::vector<CookieRecord>> list_cookies(DbMutex& db, std::int64_t workspace_id);
Result<void> upsert_cookie(DbMutex& db, const CookieInput& input);
Result<void> delete_cookie(DbMutex& db, std::int64_t id);
Result<void> delete_cookie_by_name(DbMutex& db, std::int64_t workspace_id, const std::string& domain,
                                   const std::string& name);
// A given domain (even "") filters; none clears the workspace's whole jar.
Result<void> clear_cookies(DbMutex& db, std::int64_t workspace_id, const std::optional<std::string>& domain);

// Host, path and scheme of a request URL as the cookie rules read them: from the same URL parse
// that the connection uses (so user information is never taken for a host, and IPv6 literals
// keep their brackets). None when the text does not parse or has no host.
struct CookieUrl {
  std::string host;  // lower-case ASCII, IPv6 in brackets
  std::string path;  // begins with "/", without the query
  bool https = false;
};
std::optional<CookieUrl> cookie_url_of(std::string_view url);
// The host part of cookie_url_of.
std::optional<std::string> host_of_url(std::string_view url);

// The domain rule of both jars: equal, or the host ends with "." + domain.
bool domain_matches(std::string_view host, std::string_view domain);
// The path-match of RFC 6265 (5.1.4): equal, or a prefix ending in "/" or followed by "/".
bool path_matches(std::string_view request_path, std::string_view cookie_path);

// The workspace's cookies that a request to `url` sends, in row order, at the time `now` (Unix
// seconds): not expired, not secure-only over http, domain- and path-matching. The caller holds
// the database lock; a failing statement or row gives an empty list.
std::vector<CookieRecord> select_jar_cookies(db::Connection& conn, std::int64_t workspace_id, std::string_view url,
                                             std::int64_t now);
std::vector<CookieRecord> select_jar_cookies(db::Connection& conn, std::int64_t workspace_id, std::string_view url);

// Whole seconds since the Unix epoch, 0 before it.
std::int64_t unix_now();

// Registers the commands of this family with the dispatcher.
void register_cookie_commands(dispatch::Dispatcher& d);

}  // namespace korvelan::commands::cookies

namespace korvelan::json {
template <>
struct Decoder<commands::cookies::CookieInput> {
  static Result<commands::cookies::CookieInput> decode(const Value& v) { return commands::cookies::decode_cookie_input(v); }
};
}  // namespace korvelan::json
