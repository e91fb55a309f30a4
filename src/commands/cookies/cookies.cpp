#include "commands/cookies/cookies.hpp"

#include <chrono>

#include "platform/log/log.hpp"
#include "platform/url/url.hpp"

namespace korvelan::commands::cookies {

namespace {

using Json = nlohmann::ordered_json;

#define KORVELAN_COOKIE_COLUMNS \
  "SELECT id, workspace_id, domain, path, name, value, expires, secure, http_only, same_site FROM cookies "
constexpr std::string_view kListSql = KORVELAN_COOKIE_COLUMNS "WHERE workspace_id = ?1 ORDER BY domain, path, name";
constexpr std::string_view kSelectSql = KORVELAN_COOKIE_COLUMNS "WHERE workspace_id = ?1 AND (expires IS NULL OR expires > ?2)";
#undef KORVELAN_COOKIE_COLUMNS

}  // namespace

std::int64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

Json to_json(const CookieRecord& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["workspace_id"] = c.workspace_id;
  j["domain"] = c.domain;
  j["path"] = c.path;
  j["name"] = c.name;
  j["value"] = c.value;
  j["expires"] = c.expires ? Json(*c.expires) : Json(nullptr);
  j["secure"] = c.secure;
  j["http_only"] = c.http_only;
  j["same_site"] = c.same_site ? Json(*c.same_site) : Json(nullptr);
  return j;
}

Result<CookieInput> decode_cookie_input(const Json& v) {
  CookieInput c;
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
  if (!r) return fail(r.error());
  return c;
}

Result<void> upsert_cookie_row(db::Connection& conn, const CookieInput& in) {
  const std::int64_t now = unix_now();
  auto r = conn.execute(
      "INSERT INTO cookies (workspace_id, domain, path, name, value, expires, secure, http_only, same_site, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10) ON CONFLICT(workspace_id, domain, path, name) DO "
      "UPDATE SET value = excluded.value, expires = excluded.expires, secure = excluded.secure, http_only = "
      "excluded.http_only, same_site = excluded.same_site, updated_at = excluded.updated_at",
      {in.workspace_id, in.domain, in.path, in.name, in.value, in.expires, in.secure ? 1 : 0, in.http_only ? 1 : 0,
       in.same_site, now});
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<CookieRecord> read_cookie_row(const db::Row& row) {
  auto c = row.get_all<std::int64_t, std::int64_t, std::string, std::string, std::string, std::string,
                       std::optional<std::int64_t>, std::int64_t, std::int64_t, std::optional<std::string>>();
  if (!c) return fail(std::move(c.error()));
  auto& [id, ws, domain, path, name, value, expires, secure, http_only, same_site] = *c;
  return CookieRecord{id,      ws, std::move(domain), std::move(path), std::move(name), std::move(value),
                      expires, secure != 0,           http_only != 0,  std::move(same_site)};
}

Result<std::vector<CookieRecord>> list_cookies(DbMutex& db, std::int64_t workspace_id) {
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  return (*conn)->query_map<CookieRecord>(kListSql, {workspace_id}, read_cookie_row);
}

Result<void> upsert_cookie(DbMutex& db, const CookieInput& input) {
  log::info(kTarget, "[cookies] upsert_cookie: domain={}", input.domain);
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto r = upsert_cookie_row(**conn, input);
  if (!r) {
    log::warn(kTarget, "[cookies] upsert_cookie: DB error: {}", r.error());
    return r;
  }
  return {};
}

Result<void> delete_cookie(DbMutex& db, std::int64_t id) {
  log::info(kTarget, "[cookies] delete_cookie: id={}", id);
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto r = (*conn)->execute("DELETE FROM cookies WHERE id = ?1", {id});
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<void> delete_cookie_by_name(DbMutex& db, std::int64_t workspace_id, const std::string& domain,
                                   const std::string& name) {
  log::info(kTarget, "[cookies] delete_cookie_by_name: domain={} name={}", domain, name);
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto r = (*conn)->execute("DELETE FROM cookies WHERE workspace_id = ?1 AND domain = ?2 AND name = ?3",
                            {workspace_id, domain, name});
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<void> clear_cookies(DbMutex& db, std::int64_t workspace_id, const std::optional<std::string>& domain) {
  if (domain) {
    log::info(kTarget, "[cookies] clear_cookies: workspace_id={} domain={}", workspace_id, *domain);
  } else {
    log::info(kTarget, "[cookies] clear_cookies: workspace_id={} (all domains)", workspace_id);
  }
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto r = domain ? (*conn)->execute("DELETE FROM cookies WHERE workspace_id = ?1 AND domain = ?2", {workspace_id, *domain})
                  : (*conn)->execute("DELETE FROM cookies WHERE workspace_id = ?1", {workspace_id});
  if (!r) return fail(std::move(r.error()));
  log::info(kTarget, "[cookies] clear_cookies: {} rows deleted", *r);
  return {};
}

std::optional<CookieUrl> cookie_url_of(std::string_view url) {
  auto u = korvelan::url::Url::parse(url);
  if (!u || !u->host() || u->host_text().empty()) return std::nullopt;
  CookieUrl out;
  out.host = std::string(u->host_text());
  out.path = u->has_opaque_path() || u->path().empty() || u->path().front() != '/' ? std::string("/") : u->path();
  out.https = u->scheme() == "https";
  return out;
}

std::optional<std::string> host_of_url(std::string_view url) {
  auto u = cookie_url_of(url);
  if (!u) return std::nullopt;
  return std::move(u->host);
}

bool domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return (!cookie_path.empty() && cookie_path.back() == '/') || request_path[cookie_path.size()] == '/';
}

std::vector<CookieRecord> select_jar_cookies(db::Connection& conn, std::int64_t workspace_id, std::string_view url,
                                             std::int64_t now) {
  auto rows = conn.query_map<CookieRecord>(kSelectSql, {workspace_id, now}, read_cookie_row);
  if (!rows) return {};
  const auto target = cookie_url_of(url);
  std::vector<CookieRecord> out;
  if (!target) return out;
  for (auto& c : *rows) {
    if (c.expires && *c.expires <= now) continue;
    if (c.secure && !target->https) continue;
    if (!domain_matches(target->host, c.domain)) continue;
    if (!path_matches(target->path, c.path)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<CookieRecord> select_jar_cookies(db::Connection& conn, std::int64_t workspace_id, std::string_view url) {
  return select_jar_cookies(conn, workspace_id, url, unix_now());
}

}  // namespace korvelan::commands::cookies
