/*
 * Keeps the access token fresh on a background thread. token_refresher sleeps until the token has
 * margin seconds left; then renew reads the stored refresh token, trades it with the server, and
 * stores both the rotated refresh token and the new access token. The database lock is released
 * for the network call and taken again afterwards.
 */
#include "auth/refresher.hpp"

#include <condition_variable>
#include <mutex>

#include "auth/api_client.hpp"
#include "auth/session.hpp"
#include "platform/base/result.hpp"
#include "platform/log/log.hpp"

namespace korvelan::auth {

namespace {

constexpr std::string_view kRefreshStartTarget = "korvelan_lib::sync";
constexpr std::string_view kRefreshTarget = "korvelan_lib::sync::token_refresh";

// Waits `d` or until `stop`; true when stopped.
bool wait_or_stop(std::stop_token stop, std::chrono::milliseconds d) {
  // Uses a private mutex and a condition variable whose predicate is never true, so the wait ends
  // only on timeout or on a stop request.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return cv.wait_for(lock, stop, d, [] { return false; }), stop.stop_requested();
}

AuthResult<void> renew(context::AppState& app, context::AuthState& auth, const AuthApiClient& client,
                       std::stop_token stop) {
  std::optional<std::string> token;
  {
    auto g = app.db->lock();
    if (!g) return std::unexpected(AuthError::storage("db lock: " + g.error()));
    auto t = load_refresh_token(**g);
    TRY(t);
    token = std::move(*t);
  }
  if (!token) return std::unexpected(AuthError::not_authenticated());
  // The network call runs without the database lock, so other commands are not blocked while the
  // server answers.
  auto answer = refresh_access_token(client, *token);
  TRY(answer);
  auto fresh = read_refresh_answer(*answer);
  TRY(fresh);
  {
    auto g = app.db->lock();
    if (!g) return std::unexpected(AuthError::storage("db lock: " + g.error()));
    // A logout that ran meanwhile removed the account: the rotated token is not stored again.
    if (stop.stop_requested() || !auth.session()) return {};
    TRY(store_refresh_token(**g, fresh->refresh_token));
  }
  const std::int64_t expires = expiry_after(fresh->expires_in);
  // The in-memory session is updated only if a session is still in the slot.
  if (auto g = auth.slot().lock(); g && **g) {
    (**g)->access_token = std::move(fresh->access_token);
    (**g)->expires_at = expires;
  }
  log::info(kRefreshTarget, "sync: access token refreshed proactively");
  return {};
}

}  // namespace

void token_refresher(std::shared_ptr<context::AppState> app, std::shared_ptr<context::AuthState> auth,
                     std::string base_url, std::stop_token stop, RefresherTiming timing) {
  auto client = build_auth_api_client(std::move(base_url));
  if (!client) {
    log::warn(kRefreshStartTarget, "token refresher: auth api client build failed: {}", client.error().display());
    return;
  }
  using std::chrono::milliseconds;
  const std::int64_t margin = timing.margin.count();
  while (!stop.stop_requested()) {
    milliseconds wait = timing.signed_out;
    if (auto left = access_token_seconds_left(*auth)) {
      const std::int64_t s = *left - margin;
      // Capped at 2^40 seconds so that multiplying by 1000 cannot overflow. Example: 900 s left
      // with a 120 s margin waits 780 s; 100 s left gives a negative wait, which is raised to
      // shortest (5 s).
      const std::int64_t capped = std::min<std::int64_t>(s, std::int64_t{1} << 40);
      wait = std::max<milliseconds>(timing.shortest, capped > 0 ? milliseconds(capped * 1000) : milliseconds(0));
    }
    if (wait_or_stop(stop, wait)) return;
    auto left = access_token_seconds_left(*auth);
    // Rechecked after the sleep: if the user signed out meanwhile, or more than margin is still
    // left, the loop goes back to waiting.
    if (!left || *left > margin) continue;
    auto r = renew(*app, *auth, *client, stop);
    if (r) continue;
    const AuthError& e = r.error();
    if (e.kind == AuthError::Kind::Server)
      log::warn(kRefreshTarget, "sync: token refresh rejected ({}: {}); re-login needed", e.text, e.message);
    else
      log::warn(kRefreshTarget, "sync: token refresh failed (transient): {}", e.display());
    if (wait_or_stop(stop, timing.after_failure)) return;
  }
}

}  // namespace korvelan::auth
