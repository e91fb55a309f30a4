/*
 * Reads the signed-in session's access token and expiry under the sign-in state's lock, keeps the
 * refresh token sealed in the single account row (id 1), and posts and reads the refresh exchange.
 * Times are Unix nanoseconds from the system clock, and the conversions use 128-bit arithmetic so
 * extreme values saturate or divide without overflowing. The seal and open steps use the same
 * refresh-token label, so a stored token opens only with that label.
 */
#include "auth/session.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/crypto/local_secret.hpp"
#include "platform/crypto/settings.hpp"

namespace korvelan::auth {

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::int64_t expiry_after(std::int64_t seconds) {
  constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<std::int64_t>::min();
  // In 128 bits the product cannot overflow: INT64_MAX seconds gives about 9.2e27 ns, which the
  // clamp then brings down to INT64_MAX.
  const __int128 at = static_cast<__int128>(now_ns()) + static_cast<__int128>(seconds) * 1'000'000'000;
  return static_cast<std::int64_t>(std::clamp(at, kMin, kMax));
}

std::optional<std::int64_t> access_token_seconds_left(const context::AuthState& auth) {
  auto g = auth.slot().lock();
  // A failed lock (poisoned) and an empty slot (signed out) both give no value.
  if (!g || !**g) return std::nullopt;
  const std::int64_t expires = (**g)->expires_at;
  const std::int64_t now = now_ns();
  // Whole seconds toward zero, without overflow at the ends of the range.
  const __int128 diff = static_cast<__int128>(expires) - now;
  // Integer division truncates toward zero: 1'500'000'000 ns left gives 1, and -1'500'000'000
  // gives -1, so a negative result means the token has already expired.
  return static_cast<std::int64_t>(diff / 1'000'000'000);
}

std::optional<std::string> current_access_token(const context::AuthState& auth) {
  auto g = auth.slot().lock();
  if (!g || !**g) return std::nullopt;
  return (**g)->access_token;
}

AuthResult<std::optional<std::string>> load_refresh_token(db::Connection& conn) {
  auto stored = conn.query_row<std::string>("SELECT refresh_token_encrypted FROM account WHERE id = 1", {},
                                            [](const db::Row& r) { return r.get<std::string>(0); });
  // When the query yields nothing, this returns success holding an empty optional, not an error.
  if (!stored) return std::optional<std::string>();
  auto plain = crypto::decrypt_local_secret(*stored, crypto::settings::kRefreshTokenLabel);
  if (!plain) return std::unexpected(AuthError::storage(plain.error()));
  return std::move(*plain);
}

AuthResult<void> store_refresh_token(db::Connection& conn, const std::string& token) {
  auto sealed = crypto::encrypt_local_secret(token, crypto::settings::kRefreshTokenLabel);
  if (!sealed) return std::unexpected(AuthError::storage(sealed.error()));
  // Only the existing row with id 1 is updated; when that row is absent, zero rows change and the
  // call still succeeds.
  auto r = conn.execute("UPDATE account SET refresh_token_encrypted = ?1 WHERE id = 1", {*sealed});
  if (!r) return std::unexpected(AuthError::storage(r.error()));
  return {};
}

AuthResult<json::Value> refresh_access_token(const AuthApiClient& client, const std::string& token) {
  return auth_api_post_json(client, "/auth/refresh", nlohmann::json{{"refresh_token", token}});
}

AuthResult<RefreshAnswer> read_refresh_answer(const json::Value& answer) {
  RefreshAnswer out;
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // access_token is checked before refresh_token, so an answer missing both reports the
  // access_token error.
  auto access = text("access_token");
  if (!access) return std::unexpected(AuthError::response_parse("missing access_token in refresh response"));
  out.access_token = std::move(*access);
  // expires_in is read before refresh_token is checked, but it is discarded if refresh_token turns
  // out to be missing.
  out.expires_in = read_expires_in(answer);
  auto refresh = text("refresh_token");
  if (!refresh) return std::unexpected(AuthError::response_parse("missing refresh_token in refresh response"));
  out.refresh_token = std::move(*refresh);
  return out;
}

}  // namespace korvelan::auth
