/*
 * Keeps each workspace's cookie jar in the `cookies` table, on top of the rule helpers in the
 * cookies core. A request reads the rows that match its URL through select_jar_cookies. A
 * response's Set-Cookie values go through store_response_cookies: each value is parsed by
 * parse_set_cookie, values that would not survive are dropped, then rows are upserted or deleted
 * and the jar is bounded, all under one lock and one transaction. Times are Unix seconds, and the
 * overloads without `now` use unix_now().
 */
#include "services/cookies.hpp"

#include <libpsl.h>

#include <map>
#include <set>
#include <tuple>

#include "db/access.hpp"
#include "platform/log/log.hpp"

namespace korvelan::services {

namespace {

// Log target for warnings written while storing response cookies.
constexpr std::string_view kHttpTarget = "korvelan_lib::commands::http";
// Expiry is filtered here, but secure, domain and path matching happen in C++ after the rows are
// read; host_only is column 10, read apart from read_cookie_row.
constexpr std::string_view kSelectSql =
    "SELECT id, workspace_id, domain, path, name, value, expires, secure, http_only, same_site, host_only FROM cookies "
    "WHERE workspace_id = ?1 AND (expires IS NULL OR expires > ?2)";

// The least recently set rows beyond a bound (ties by row id, the older row first).
constexpr std::string_view kBoundDomainSql =
    "DELETE FROM cookies WHERE id IN (SELECT id FROM cookies WHERE workspace_id = ?1 AND domain = ?2 "
    "ORDER BY updated_at DESC, id DESC LIMIT -1 OFFSET ?3)";
// In SQLite, LIMIT -1 OFFSET n deletes every row past the n newest: with a bound of 3 and 5 rows,
// the 2 oldest by updated_at go.
constexpr std::string_view kBoundWorkspaceSql =
    "DELETE FROM cookies WHERE id IN (SELECT id FROM cookies WHERE workspace_id = ?1 "
    "ORDER BY updated_at DESC, id DESC LIMIT -1 OFFSET ?2)";

}  // namespace

// host_only is not written, so the JSON carries no host_only key.
nlohmann::ordered_json to_json(const CookieRecord& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = c.id;
  j["workspace_id"] = c.workspace_id;
  j["domain"] = c.domain;
  j["path"] = c.path;
  j["name"] = c.name;
  j["value"] = c.value;
  j["expires"] = c.expires ? nlohmann::ordered_json(*c.expires) : nlohmann::ordered_json(nullptr);
  j["secure"] = c.secure;
  j["http_only"] = c.http_only;
  j["same_site"] = c.same_site ? nlohmann::ordered_json(*c.same_site) : nlohmann::ordered_json(nullptr);
  return j;
}

Result<void> upsert_cookie_row(db::Connection& conn, const CookieInput& in) { return upsert_cookie_row(conn, in, unix_now()); }

// ?10 fills both created_at and updated_at on insert, and an update leaves created_at alone. For
// host_only, COALESCE(?11, 0) makes a new row not host-only when the input has none, and
// COALESCE(?11, host_only) keeps the stored value on conflict.
Result<void> upsert_cookie_row(db::Connection& conn, const CookieInput& in, std::int64_t now) {
  auto r = conn.execute(
      "INSERT INTO cookies (workspace_id, domain, path, name, value, expires, secure, http_only, same_site, created_at, "
      "updated_at, host_only) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, COALESCE(?11, 0)) ON "
      "CONFLICT(workspace_id, domain, path, name) DO UPDATE SET value = excluded.value, expires = excluded.expires, "
      "secure = excluded.secure, http_only = excluded.http_only, same_site = excluded.same_site, updated_at = "
      "excluded.updated_at, host_only = COALESCE(?11, host_only)",
      {in.workspace_id, in.domain, in.path, in.name, in.value, in.expires, in.secure ? 1 : 0, in.http_only ? 1 : 0,
       in.same_site, now, in.host_only ? std::optional<std::int64_t>(*in.host_only ? 1 : 0) : std::nullopt});
  TRY(r);
  return {};
}

// The domain bound runs first, then the workspace bound; both order by updated_at, so rows just
// upserted at the current time outlast older ones.
Result<void> bound_cookie_jar(db::Connection& conn, std::int64_t workspace_id, std::string_view domain) {
  TRY(conn.execute(kBoundDomainSql, {workspace_id, std::string(domain), static_cast<std::int64_t>(cookies::kMaxCookiesPerDomain)}));
  TRY(conn.execute(kBoundWorkspaceSql, {workspace_id, static_cast<std::int64_t>(cookies::kMaxCookiesPerJar)}));
  return {};
}

// Columns 0 to 9 only; host_only stays false here and callers that need it read column 10
// themselves.
Result<CookieRecord> read_cookie_row(const db::Row& row) {
  auto c = row.get_all<std::int64_t, std::int64_t, std::string, std::string, std::string, std::string,
                       std::optional<std::int64_t>, std::int64_t, std::int64_t, std::optional<std::string>>();
  TRY(c);
  auto& [id, ws, domain, path, name, value, expires, secure, http_only, same_site] = *c;
  return CookieRecord{id,      ws, std::move(domain), std::move(path), std::move(name), std::move(value),
                      expires, secure != 0,           http_only != 0,  std::move(same_site)};
}

std::optional<std::string> host_of_url(std::string_view url) {
  auto u = cookies::cookie_url_of(url);
  if (!u) return std::nullopt;
  return std::move(u->host);
}

std::vector<CookieRecord> select_jar_cookies(db::Connection& conn, std::int64_t workspace_id, std::string_view url,
                                             std::int64_t now) {
  auto rows = conn.query_map<CookieRecord>(kSelectSql, {workspace_id, now}, [](const db::Row& row) -> Result<CookieRecord> {
    auto c = read_cookie_row(row);
    TRY(c);
    auto host_only = row.get<std::int64_t>(10);
    TRY(host_only);
    c->host_only = *host_only != 0;
    return c;
  });
  if (!rows) return {};
  const auto target = cookies::cookie_url_of(url);
  std::vector<CookieRecord> out;
  // A URL that cookie_url_of cannot read matches nothing.
  if (!target) return out;
  for (auto& c : *rows) {
    if (c.expires && *c.expires <= now) continue;
    // A Secure cookie goes only to https targets.
    if (c.secure && !target->https) continue;
    if (!cookies::cookie_domain_matches(target->host, c.domain, c.host_only)) continue;
    if (!cookies::path_matches(target->path, c.path)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<CookieRecord> select_jar_cookies(db::Connection& conn, std::int64_t workspace_id, std::string_view url) {
  return select_jar_cookies(conn, workspace_id, url, unix_now());
}

cookies::HeaderPairs cookie_pairs(const std::vector<CookieRecord>& records) {
  cookies::HeaderPairs out;
  out.reserve(records.size());
  for (const auto& c : records) out.emplace_back(c.name, c.value);
  return out;
}

bool is_public_suffix(std::string_view domain) {
  // Built once, on the first call: the built-in list, else the latest one libpsl finds; with
  // neither, every domain counts as not a public suffix.
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* p = psl_builtin();
    return p ? p : psl_latest(nullptr);
  }();
  if (psl == nullptr) return false;
  const std::string d(domain);
  // PSL_TYPE_NO_STAR_RULE keeps the implicit "*" rule from making every unknown top-level name a
  // suffix; the copy gives libpsl a NUL-terminated string.
  return psl_is_public_suffix2(psl, d.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

std::optional<CookieInput> parse_set_cookie(std::string_view value, std::string_view request_url,
                                            std::int64_t workspace_id, std::int64_t now) {
  auto set = cookies::parse_set_cookie_value(value);
  if (!set) return std::nullopt;
  // Over-long names or values are dropped before any attribute is read.
  if (!cookies::cookie_size_fits(*set)) return std::nullopt;
  CookieInput c;
  c.workspace_id = workspace_id;
  c.name = std::move(set->name);
  c.value = std::move(set->value);
  // Without a Path attribute that has a value, the path stays "/".
  c.path = "/";
  std::optional<std::string> domain;
  // Attributes are applied in order, so a later Path or Domain replaces an earlier one.
  for (const auto& a : set->attributes) {
    const std::string& key = a.key;
    if (key == "path" && a.value) {
      c.path = *a.value;
    } else if (key == "domain" && a.value) {
      // A Domain value that cookie_domain_value reduces to empty is ignored, leaving the cookie
      // host-only.
      if (std::string d = cookies::cookie_domain_value(*a.value); !d.empty()) domain = std::move(d);
    } else if (key == "secure") {
      c.secure = true;
    } else if (key == "httponly") {
      c.http_only = true;
    } else if (key == "samesite") {
      // With no value SameSite is cleared; otherwise it is ASCII-lower-cased and mapped: "none"
      // gives "None", "strict" gives "Strict", and anything else, "lax" or "bogus" alike, gives
      // "Lax".
      if (!a.value) {
        c.same_site.reset();
      } else {
        std::string s = *a.value;
        for (auto& ch : s)
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        c.same_site = s == "none" ? "None" : s == "strict" ? "Strict" : "Lax";
      }
    }
  }
  c.expires = cookies::cookie_expiry(*set, now);
  const auto target = cookies::cookie_url_of(request_url);
  // Even a well-formed value is dropped when the request URL cannot be read, since the domain
  // defaults to its host.
  if (!target) return std::nullopt;
  if (c.secure && !target->https) return std::nullopt;
  if (domain) {
    // A Domain must cover the host that set it, and must not be a public suffix (unless the
    // host is that very name, which then gets a cookie of its own). An address host takes no
    // Domain but its own.
    const bool address = target->host.front() == '[' ||
                         target->host.find_first_not_of("0123456789.") == std::string::npos;
    if (address ? *domain != target->host : !cookies::domain_matches(target->host, *domain)) return std::nullopt;
    // Host "a.co.uk" setting Domain "co.uk" is refused, while host "co.uk" setting Domain "co.uk"
    // keeps the cookie, not host-only.
    if (is_public_suffix(*domain) && *domain != target->host) return std::nullopt;
    c.domain = std::move(*domain);
    c.host_only = false;
  } else {
    // No usable Domain: the cookie belongs to the request host only.
    c.domain = target->host;
    c.host_only = true;
  }
  return c;
}

void store_response_cookies(db::DbMutex& db, std::int64_t workspace_id, std::string_view request_url,
                            const std::vector<std::string>& values) {
  store_response_cookies(db, workspace_id, request_url, values, unix_now());
}

void store_response_cookies(db::DbMutex& db, std::int64_t workspace_id, std::string_view request_url,
                            const std::vector<std::string>& values, std::int64_t now) {
  if (values.empty()) return;
  // Parsed before the lock is taken. Only the last word on each cookie counts, and of the cookies
  // set only the most recent ones the bounds keep: the others are left out here rather than
  // written and evicted (a stored row they would have replaced is evicted all the same, being
  // older than the kept ones).
  std::vector<CookieInput> parsed;
  for (const auto& v : values)
    if (auto cookie = parse_set_cookie(v, request_url, workspace_id, now)) parsed.push_back(std::move(*cookie));
  // A cookie whose expiry is at or before `now` is a deletion, not a row to store.
  const auto removes = [now](const CookieInput& c) { return c.expires && *c.expires <= now; };
  std::vector<bool> keep(parsed.size());
  {
    // The string_views point into `parsed`, which is not changed while the walk runs.
    std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
    std::map<std::string_view, std::size_t> per_domain;
    std::size_t total = 0;
    // Walking backwards lets the last value for each (domain, path, name) win. Deletions pass the
    // bounds freely, while stores count against them: with a per-domain bound of 50 and 60 new
    // cookies for one domain, the last 50 are kept.
    for (std::size_t i = parsed.size(); i-- > 0;) {
      const CookieInput& c = parsed[i];
      if (!seen.emplace(c.domain, c.path, c.name).second) continue;
      if (!removes(c)) {
        std::size_t& n = per_domain[c.domain];
        if (n >= cookies::kMaxCookiesPerDomain || total >= cookies::kMaxCookiesPerJar) continue;
        ++n;
        ++total;
      }
      keep[i] = true;
    }
  }

  // The lock is taken only after all parsing, so parsing never holds it.
  auto conn = db.lock();
  if (!conn) {
    log::warn(kHttpTarget, "run_request: db lock failed for cookie write: {}", conn.error());
    return;
  }
  db::Connection& c = **conn;
  // One transaction for the whole response: a commit per cookie would hold the lock for as long
  // as a flood of them takes to sync.
  const bool in_transaction = db::begin(c).has_value();
  // Only domains that got a successful upsert are bounded afterwards.
  std::set<std::string> domains;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (!keep[i]) continue;
    const CookieInput& cookie = parsed[i];
    if (removes(cookie)) {
      if (auto r = c.execute("DELETE FROM cookies WHERE workspace_id = ?1 AND domain = ?2 AND path = ?3 AND name = ?4",
                             {workspace_id, cookie.domain, cookie.path, cookie.name});
          !r)
        log::warn(kHttpTarget, "run_request: failed to save cookie '{}': {}", cookie.name, r.error());
      continue;
    }
    // A failed write is logged and skipped; the remaining cookies are still written.
    if (auto r = upsert_cookie_row(c, cookie, now); !r) {
      log::warn(kHttpTarget, "run_request: failed to save cookie '{}': {}", cookie.name, r.error());
      continue;
    }
    domains.insert(cookie.domain);
  }
  // The workspace-wide bound runs again for each domain; after the first pass it finds nothing new
  // to delete unless the domain bound changed the counts.
  for (const auto& d : domains)
    if (auto r = bound_cookie_jar(c, workspace_id, d); !r)
      log::warn(kHttpTarget, "run_request: failed to bound the cookie jar: {}", r.error());
  // When BEGIN failed the writes have still run, and there is nothing here to commit.
  if (in_transaction)
    if (auto r = db::commit(c); !r) log::warn(kHttpTarget, "run_request: failed to save cookies: {}", r.error());
}

}  // namespace korvelan::services
