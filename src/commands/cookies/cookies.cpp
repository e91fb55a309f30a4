/*
 * Implements the cookie manager's commands over the `cookies` table. Each command locks the
 * database once for its whole run and hands any lock or SQL error back to the caller through TRY.
 * The deletes and the upsert log what they touch. Row reading and the upsert itself are left to
 * the services functions.
 */
#include "commands/cookies/cookies.hpp"

#include "platform/log/log.hpp"

namespace korvelan::commands::cookies {

namespace {

using Json = nlohmann::ordered_json;

// The shared column list is joined to the query by string literal concatenation and undefined
// right after, so it only shapes kListSql.
#define KORVELAN_COOKIE_COLUMNS \
  "SELECT id, workspace_id, domain, path, name, value, expires, secure, http_only, same_site FROM cookies "
constexpr std::string_view kListSql = KORVELAN_COOKIE_COLUMNS "WHERE workspace_id = ?1 ORDER BY domain, path, name";
#undef KORVELAN_COOKIE_COLUMNS

}  // namespace

Result<CookieInput> decode_cookie_input(const Json& v) {
  CookieInput c;
  // Each field binds a JSON key to a member of c, so c holds the decoded values only when decode
  // succeeds; on failure TRY returns the decode error.
  auto r = json::Record("CookieInput")
               .field("workspaceId", c.workspace_id)
               .field("domain", c.domain)
               .field("path", c.path)
               .field("name", c.name)
               .field("value", c.value)
               .field("expires", c.expires)
               .field("secure", c.secure)
               .field("httpOnly", c.http_only)
               .field("sameSite", c.same_site)
               .decode(v);
  TRY(r);
  return c;
}

Result<std::vector<CookieRecord>> list_cookies(DbMutex& db, std::int64_t workspace_id) {
  auto conn = db.lock();
  TRY(conn);
  return (*conn)->query_map<CookieRecord>(kListSql, {workspace_id}, services::read_cookie_row);
}

Result<void> upsert_cookie(DbMutex& db, const CookieInput& input) {
  log::info(kTarget, "[cookies] upsert_cookie: domain={}", input.domain);
  auto conn = db.lock();
  TRY(conn);
  auto r = services::upsert_cookie_row(**conn, input);
  // The jar is bounded only after a successful upsert, and both steps run under the same lock; the
  // first error is logged and returned.
  if (r) r = services::bound_cookie_jar(**conn, input.workspace_id, input.domain);
  if (!r) {
    log::warn(kTarget, "[cookies] upsert_cookie: DB error: {}", r.error());
    return r;
  }
  return {};
}

Result<void> delete_cookie(DbMutex& db, std::int64_t id) {
  log::info(kTarget, "[cookies] delete_cookie: id={}", id);
  auto conn = db.lock();
  TRY(conn);
  // Deleting an id that has no row still succeeds, since the affected row count is not checked.
  auto r = (*conn)->execute("DELETE FROM cookies WHERE id = ?1", {id});
  TRY(r);
  return {};
}

Result<void> delete_cookie_by_name(DbMutex& db, std::int64_t workspace_id, const std::string& domain,
                                   const std::string& name) {
  log::info(kTarget, "[cookies] delete_cookie_by_name: domain={} name={}", domain, name);
  auto conn = db.lock();
  TRY(conn);
  auto r = (*conn)->execute("DELETE FROM cookies WHERE workspace_id = ?1 AND domain = ?2 AND name = ?3",
                            {workspace_id, domain, name});
  TRY(r);
  return {};
}

Result<void> clear_cookies(DbMutex& db, std::int64_t workspace_id, const std::optional<std::string>& domain) {
  if (domain) {
    log::info(kTarget, "[cookies] clear_cookies: workspace_id={} domain={}", workspace_id, *domain);
  } else {
    log::info(kTarget, "[cookies] clear_cookies: workspace_id={} (all domains)", workspace_id);
  }
  auto conn = db.lock();
  TRY(conn);
  // The optional picks the statement, so an empty domain string deletes only cookies stored with
  // an empty domain; execute yields the deleted row count logged below.
  auto r = domain ? (*conn)->execute("DELETE FROM cookies WHERE workspace_id = ?1 AND domain = ?2", {workspace_id, *domain})
                  : (*conn)->execute("DELETE FROM cookies WHERE workspace_id = ?1", {workspace_id});
  TRY(r);
  log::info(kTarget, "[cookies] clear_cookies: {} rows deleted", *r);
  return {};
}

}  // namespace korvelan::commands::cookies
