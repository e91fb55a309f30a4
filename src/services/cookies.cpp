#include "services/cookies.hpp"

#include <libpsl.h>

#include <chrono>
#include <limits>

#include "platform/log/log.hpp"

namespace korvelan::services {

namespace {

constexpr std::string_view kHttpTarget = "korvelan_lib::commands::http";
constexpr std::string_view kSelectSql =
    "SELECT id, workspace_id, domain, path, name, value, expires, secure, http_only, same_site FROM cookies "
    "WHERE workspace_id = ?1 AND (expires IS NULL OR expires > ?2)";

}  // namespace

std::int64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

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

Result<void> upsert_cookie_row(db::Connection& conn, const CookieInput& in) {
  const std::int64_t now = unix_now();
  auto r = conn.execute(
      "INSERT INTO cookies (workspace_id, domain, path, name, value, expires, secure, http_only, same_site, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10) ON CONFLICT(workspace_id, domain, path, name) DO "
      "UPDATE SET value = excluded.value, expires = excluded.expires, secure = excluded.secure, http_only = "
      "excluded.http_only, same_site = excluded.same_site, updated_at = excluded.updated_at",
      {in.workspace_id, in.domain, in.path, in.name, in.value, in.expires, in.secure ? 1 : 0, in.http_only ? 1 : 0,
       in.same_site, now});
  TRY(r);
  return {};
}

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
  auto rows = conn.query_map<CookieRecord>(kSelectSql, {workspace_id, now}, read_cookie_row);
  if (!rows) return {};
  const auto target = cookies::cookie_url_of(url);
  std::vector<CookieRecord> out;
  if (!target) return out;
  for (auto& c : *rows) {
    if (c.expires && *c.expires <= now) continue;
    if (c.secure && !target->https) continue;
    if (!cookies::domain_matches(target->host, c.domain)) continue;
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
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* p = psl_builtin();
    return p ? p : psl_latest(nullptr);
  }();
  if (psl == nullptr) return false;
  const std::string d(domain);
  return psl_is_public_suffix2(psl, d.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

std::optional<CookieInput> parse_set_cookie(std::string_view value, std::string_view request_url,
                                            std::int64_t workspace_id, std::int64_t now) {
  auto set = cookies::parse_set_cookie_value(value);
  if (!set) return std::nullopt;
  if (set->name.size() > kMaxCookieNameBytes || set->value.size() > kMaxCookieValueBytes) {
    log::warn(kCookiesTarget, "cookie too large to persist: name_len={} value_len={} (limits {}/{})", set->name.size(),
              set->value.size(), kMaxCookieNameBytes, kMaxCookieValueBytes);
    return std::nullopt;
  }
  CookieInput c;
  c.workspace_id = workspace_id;
  c.name = std::move(set->name);
  c.value = std::move(set->value);
  c.path = "/";
  std::optional<std::string> domain;
  for (const auto& a : set->attributes) {
    const std::string& key = a.key;
    if (key == "path" && a.value) {
      c.path = *a.value;
    } else if (key == "domain" && a.value) {
      if (std::string d = cookies::cookie_domain_value(*a.value); !d.empty()) domain = std::move(d);
    } else if (key == "expires" && a.value) {
      c.expires = cookies::parse_cookie_expires(*a.value);
    } else if (key == "max-age" && a.value) {
      if (auto n = cookies::parse_cookie_integer(*a.value)) {
        std::int64_t at = 0;
        // Saturates instead of wrapping: a huge Max-Age is "far future", a huge negative one "past".
        if (__builtin_add_overflow(now, *n, &at))
          at = *n > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
        c.expires = at;
      }
    } else if (key == "secure") {
      c.secure = true;
    } else if (key == "httponly") {
      c.http_only = true;
    } else if (key == "samesite") {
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
  const auto target = cookies::cookie_url_of(request_url);
  if (!target) return std::nullopt;
  if (c.secure && !target->https) return std::nullopt;
  if (domain) {
    // A Domain must cover the host that set it, and must not be a public suffix (unless the
    // host is that very name, which then gets a cookie of its own). An address host takes no
    // Domain but its own.
    const bool address = target->host.front() == '[' ||
                         target->host.find_first_not_of("0123456789.") == std::string::npos;
    if (address ? *domain != target->host : !cookies::domain_matches(target->host, *domain)) return std::nullopt;
    if (is_public_suffix(*domain) && *domain != target->host) return std::nullopt;
    c.domain = std::move(*domain);
  } else {
    c.domain = target->host;
  }
  return c;
}

void store_response_cookies(db::DbMutex& db, std::int64_t workspace_id, std::string_view request_url,
                            const std::vector<std::string>& values) {
  if (values.empty()) return;
  auto conn = db.lock();
  if (!conn) {
    log::warn(kHttpTarget, "run_request: db lock failed for cookie write: {}", conn.error());
    return;
  }
  for (const auto& v : values) {
    auto c = parse_set_cookie(v, request_url, workspace_id, unix_now());
    if (!c) continue;
    if (auto r = upsert_cookie_row(**conn, *c); !r)
      log::warn(kHttpTarget, "run_request: failed to save cookie '{}': {}", c->name, r.error());
  }
}

}  // namespace korvelan::services
