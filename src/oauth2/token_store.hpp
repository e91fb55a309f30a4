#pragma once
// The OAuth2 token of each saved request (table oauth_tokens) and its status. The access and
// refresh tokens are sealed with the local-secret cipher; a value stored without the seal is
// read as plain text. Every function takes the connection; the caller holds the database lock.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/src/oauth2/token.hpp"
#include "db/connection.hpp"
#include "platform/base/result.hpp"

namespace korvelan::oauth2 {

struct StoredToken {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> token_type;
};

struct TokenStatus {
  bool has_token = false;
  std::optional<std::int64_t> expires_at;
  bool expired = false;
  bool operator==(const TokenStatus&) const = default;
};

// {"hasToken":..,"expiresAt":..,"expired":..}
nlohmann::ordered_json to_json(const TokenStatus& status);

// now + expires_in when both fit a signed 64-bit sum; none without expires_in or on overflow.
std::optional<std::int64_t> expiry_after(std::int64_t now, std::optional<std::uint64_t> expires_in);

// The row of the request; none when there is none or it cannot be read (a database failure, or a
// sealed value that does not open on this machine, looks like a missing token).
std::optional<StoredToken> load_oauth_token(db::Connection& conn, std::int64_t request_id);

enum class RefreshTokenRule {
  replace,       // the reply's refresh token, or none, replaces the stored one
  keep_if_none,  // a reply without a refresh token keeps the stored one (refresh grants)
};

// Inserts or overwrites the row from a token reply received at `now`.
Result<void> store_oauth_token(db::Connection& conn, std::int64_t request_id, const TokenResponse& token,
                               std::int64_t now, RefreshTokenRule rule = RefreshTokenRule::replace);

Result<void> delete_oauth_token(db::Connection& conn, std::int64_t request_id);

// The status of a loaded row at `now` (no margin: expired from the second of expiry on).
TokenStatus token_status_of(const std::optional<StoredToken>& row, std::int64_t now);

// Locks the database, loads the row and gives its status.
Result<TokenStatus> read_token_status(db::DbMutex& db, std::int64_t request_id, std::int64_t now);

}  // namespace korvelan::oauth2
