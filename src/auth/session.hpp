#pragma once
// The signed-in session's readers, the stored refresh token and the refresh exchange.
#include <cstdint>
#include <optional>
#include <string>

#include "auth/api_client.hpp"
#include "auth/error.hpp"
#include "context/state.hpp"
#include "db/connection.hpp"

namespace korvelan::auth {

// Seconds until the session's access token expires, truncated toward zero; none when signed out
// or when the sign-in state's lock is poisoned.
std::optional<std::int64_t> access_token_seconds_left(const context::AuthState& auth);
// A copy of the current access token; none when signed out (or the lock is poisoned).
std::optional<std::string> current_access_token(const context::AuthState& auth);

// The stored refresh token (sealed to this machine). None without a row, for a NULL or non-text
// value and for a value not in the sealed form; Storage when the sealed value does not open.
AuthResult<std::optional<std::string>> load_refresh_token(db::Connection& conn);
// Seals and stores the token in the account row (no row: nothing is written, still success).
AuthResult<void> store_refresh_token(db::Connection& conn, const std::string& token);

// POST /auth/refresh with {"refresh_token": token}; the answer is read by read_refresh_answer.
AuthResult<json::Value> refresh_access_token(const AuthApiClient& client, const std::string& token);

struct RefreshAnswer {
  std::string access_token;
  std::int64_t expires_in = 900;
  std::string refresh_token;
};
// access_token (required), access_token_expires_in (900 unless a signed 64-bit integer) and
// refresh_token (required), in that order.
AuthResult<RefreshAnswer> read_refresh_answer(const json::Value& answer);

// Now plus `seconds`, as Unix nanoseconds; saturates at the ends of the range.
std::int64_t expiry_after(std::int64_t seconds);

}  // namespace korvelan::auth
