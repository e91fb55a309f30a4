/*
 * Keeps OAuth tokens in oauth_tokens, one row per request, with access and refresh tokens sealed
 * with the local-secret cipher on write and opened on read. load_oauth_token and store_oauth_token
 * work on a connection the caller has already locked. read_token_status takes the lock itself and
 * turns the row into the status that to_json writes out.
 */
#include "oauth2/token_store.hpp"

#include <limits>

#include "platform/crypto/local_secret.hpp"
#include "platform/crypto/settings.hpp"

namespace korvelan::oauth2 {

namespace {

constexpr std::string_view kLabel = crypto::settings::kOauthTokenLabel;

Result<std::string> seal_token(const std::string& plain) { return crypto::encrypt_local_secret(plain, kLabel); }

// Sealed values open; an unsealed (older) value is plain text.
Result<std::string> open_token(const std::string& stored) {
  auto r = crypto::decrypt_local_secret(stored, kLabel);
  TRY(r);
  // An empty inner optional means the value was not sealed and is returned as stored; a decryption
  // error fails the read.
  return r->has_value() ? std::move(**r) : stored;
}

}  // namespace

nlohmann::ordered_json to_json(const TokenStatus& status) {
  nlohmann::ordered_json j;
  j["hasToken"] = status.has_token;
  // Written as JSON null when there is no expiry.
  j["expiresAt"] = status.expires_at ? nlohmann::ordered_json(*status.expires_at) : nlohmann::ordered_json(nullptr);
  j["expired"] = status.expired;
  return j;
}

std::optional<std::int64_t> expiry_after(std::int64_t now, std::optional<std::uint64_t> expires_in) {
  if (!expires_in) return std::nullopt;
  // A value above INT64_MAX cannot be cast, so no expiry is stored, which resolve_oauth2_token
  // treats as never expiring.
  if (*expires_in > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  std::int64_t sum = 0;
  // Overflow also gives no expiry; otherwise, e.g., now 1000 and expires_in 3600 give 4600.
  if (__builtin_add_overflow(now, static_cast<std::int64_t>(*expires_in), &sum)) return std::nullopt;
  return sum;
}

std::optional<StoredToken> load_oauth_token(db::Connection& conn, std::int64_t request_id) {
  auto row = conn.query_row<StoredToken>(
      "SELECT access_token, refresh_token, expires_at, token_type FROM oauth_tokens WHERE request_id = ?1",
      {request_id}, [](const db::Row& r) -> Result<StoredToken> {
        // Columns are read in SELECT order; nullable columns come back as empty optionals.
        auto cols = r.get_all<std::string, std::optional<std::string>, std::optional<std::int64_t>,
                              std::optional<std::string>>();
        TRY(cols);
        auto& [access, refresh, expires, type] = *cols;
        StoredToken t;
        // A value that fails to open fails the whole row.
        auto a = open_token(access);
        TRY(a);
        t.access_token = std::move(*a);
        if (refresh) {
          auto rt = open_token(*refresh);
          TRY(rt);
          t.refresh_token = std::move(*rt);
        }
        t.expires_at = expires;
        t.token_type = std::move(type);
        return t;
      });
  // A query or row error also yields nullopt.
  if (!row) return std::nullopt;
  return std::move(*row);
}

Result<void> store_oauth_token(db::Connection& conn, std::int64_t request_id, const TokenResponse& token,
                               std::int64_t now, RefreshTokenRule rule) {
  auto access = seal_token(token.access_token);
  TRY(access);
  std::optional<std::string> refresh;
  if (token.refresh_token) {
    auto r = seal_token(*token.refresh_token);
    TRY(r);
    refresh = std::move(*r);
  }
  // An empty token type is stored as NULL.
  const std::optional<std::string> type =
      token.token_type.empty() ? std::nullopt : std::optional<std::string>(token.token_type);
  // replace overwrites every column; the other rule's COALESCE keeps the stored refresh token when
  // the reply has none.
  const std::string_view sql =
      rule == RefreshTokenRule::replace
          ? "INSERT INTO oauth_tokens (request_id, access_token, refresh_token, expires_at, token_type) "
            "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(request_id) DO UPDATE SET access_token = excluded.access_token, "
            "refresh_token = excluded.refresh_token, expires_at = excluded.expires_at, token_type = excluded.token_type"
          : "INSERT INTO oauth_tokens (request_id, access_token, refresh_token, expires_at, token_type) "
            "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(request_id) DO UPDATE SET access_token = excluded.access_token, "
            "refresh_token = COALESCE(excluded.refresh_token, oauth_tokens.refresh_token), "
            "expires_at = excluded.expires_at, token_type = excluded.token_type";
  // The expiry is stored as absolute seconds computed from `now`.
  auto r = conn.execute(sql, {request_id, *access, refresh, expiry_after(now, token.expires_in), type});
  TRY(r);
  return {};
}

Result<void> delete_oauth_token(db::Connection& conn, std::int64_t request_id) {
  auto r = conn.execute("DELETE FROM oauth_tokens WHERE request_id = ?1", {request_id});
  TRY(r);
  return {};
}

TokenStatus token_status_of(const std::optional<StoredToken>& row, std::int64_t now) {
  if (!row) return {};
  TokenStatus s;
  // An empty access token counts as no token.
  s.has_token = !row->access_token.empty();
  s.expires_at = row->expires_at;
  // Expired from the expiry second on, e.g. expires_at 500 is expired at now 500, with no
  // 30-second margin; a row without expiry never counts as expired.
  s.expired = row->expires_at && now >= *row->expires_at;
  return s;
}

Result<TokenStatus> read_token_status(db::DbMutex& db, std::int64_t request_id, std::int64_t now) {
  std::optional<StoredToken> row;
  {
    auto guard = db.lock();
    // A failed lock is returned as an error here, not treated as a missing token.
    TRY(guard);
    row = load_oauth_token(**guard, request_id);
  }
  return token_status_of(row, now);
}

}  // namespace korvelan::oauth2
