/*
 * Runs the OAuth2 commands. oauth2_get_token interpolates the environment into the settings, then
 * either fetches a client-credentials token or runs the authorization code flow. That flow binds a
 * loopback listener, opens the authorize URL through the context's opener, waits for the redirect
 * on the blocking pool and exchanges the code with the PKCE verifier. The token is stored under
 * the request id with the current time, and the status is read back from the store. Token status
 * and clear go to the store through the database mutex.
 */
#include "commands/oauth2/oauth2.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <variant>

#include "context/settings.hpp"
#include "core/src/interpolate/interpolate.hpp"
#include "core/src/oauth2/authorize.hpp"
#include "oauth2/resolve.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/utf8.hpp"

namespace korvelan::commands::oauth2 {

namespace o2 = korvelan::oauth2;
using request_auth::AuthOauth2;
using request_auth::GrantType;

namespace {

std::int64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before the epoch reads as 0 rather than as a negative stored time.
  return s.count() < 0 ? 0 : s.count();
}

// Held through a shared_ptr so the blocking task can take the listener and state by move while the
// awaiting coroutine waits.
struct RedirectJob {
  o2::RedirectListener listener;
  std::string state;
  o2::RedirectWait wait;
};

// The wait for the browser, on the runtime's pool for blocking work; the awaiting command resumes
// on its own executor.
boost::asio::awaitable<Result<std::string>> wait_for_redirect(std::shared_ptr<RedirectJob> job) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<std::string>)>(
      [ex](auto handler, std::shared_ptr<RedirectJob> j) {
        // Completion goes to the handler's associated executor, falling back to the coroutine's,
        // so the command resumes there and not on the blocking thread.
        auto target = boost::asio::get_associated_executor(handler, ex);
        // The handler is kept in a shared_ptr so the answering lambda can be copied into the
        // blocking task and still be called directly for the failure after it.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto answer = [shared, target](Result<std::string> r) {
          boost::asio::post(target, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
        };
        const bool started = runtime::global().spawn_blocking([j, answer]() {
          Result<std::string> r;
          try {
            r = o2::await_oauth_redirect(std::move(j->listener), std::move(j->state), j->wait);
          } catch (const std::exception& e) {
            // A throw from the wait becomes a failure, so the awaiting command is still answered.
            r = fail(std::string(e.what()));
          }
          answer(std::move(r));
        });
        // If the runtime refuses the task, the lambda above never runs, so the failure is answered
        // here instead.
        if (!started) answer(fail("the task runtime is shutting down"));
      },
      boost::asio::use_awaitable, std::move(job));
}

}  // namespace

Result<AuthArg> decode_auth_arg(const json::Value& v) {
  auto a = request_auth::auth_config_from_value(v);
  TRY(a);
  return AuthArg{std::move(*a)};
}

FlowContext default_flow_context() {
  FlowContext c;
  c.opener = services::desktop_opener();
  c.wait.accept_limit = std::chrono::seconds(context::settings::kOauthRedirectWaitSeconds);
  c.wait.read_limit = std::chrono::seconds(context::settings::kOauthRedirectReadSeconds);
  c.token = o2::default_token_options();
  return c;
}

Result<o2::TokenStatus> oauth2_token_status(db::DbMutex& db, std::int64_t request_id, dispatch::Now now) {
  return o2::read_token_status(db, request_id, now.unix_seconds());
}

Result<void> oauth2_clear_token(db::DbMutex& db, std::int64_t request_id) {
  auto guard = db.lock();
  TRY(guard);
  return o2::delete_oauth_token(**guard, request_id);
}

boost::asio::awaitable<Result<o2::TokenStatus>> oauth2_get_token(context::AppState& state, FlowContext context,
                                                                  std::int64_t request_id,
                                                                  request_auth::AuthConfig auth,
                                                                  std::map<std::string, std::string> env_vars) {
  auto* settings = std::get_if<AuthOauth2>(&auth);
  if (!settings) co_return fail("request is not OAuth2");
  const interpolate::VariableMap vars(env_vars.begin(), env_vars.end());
  AuthOauth2 o = *settings;
  // Only these six fields take environment variables, and they are changed in a copy, leaving the
  // passed config as it was.
  for (std::string* field : {&o.auth_url, &o.redirect_uri, &o.token_url, &o.client_id, &o.client_secret, &o.scope})
    *field = interpolate::interpolate_str(*field, vars);

  o2::TokenResult token;
  if (o.grant_type == GrantType::ClientCredentials) {
    token = co_await o2::fetch_client_credentials_token(o.token_url, o.client_id, o.client_secret, o.scope, context.token);
  } else {
    const o2::PkceValues pkce = o2::make_pkce_values();
    const std::string configured(text::trim(o.redirect_uri));
    // A blank or whitespace-only redirect URI binds a listener of its own choosing; otherwise the
    // configured URI is bound.
    auto listener = configured.empty() ? o2::bind_redirect_listener() : o2::bind_configured_redirect(configured);
    CO_TRY(listener);
    // The listener's URI, not the configured text, goes into both the authorize URL and the code
    // exchange, so the two agree.
    const std::string redirect_uri = listener->redirect_uri();
    auto url = o2::build_authorize_url(o.auth_url, o.client_id, redirect_uri, o.scope, pkce.state, pkce.code_challenge);
    CO_TRY(url);
    CO_TRY(context.opener->open(*url));
    auto code = co_await wait_for_redirect(
        std::make_shared<RedirectJob>(RedirectJob{std::move(*listener), pkce.state, context.wait}));
    CO_TRY(code);
    token = co_await o2::exchange_authorization_code(o.token_url, o.client_id, o.client_secret, redirect_uri, *code,
                                                     pkce.code_verifier, context.token);
  }
  if (!token) co_return fail(std::move(token.error().text));

  const std::int64_t now = unix_now();
  if (!state.db) co_return fail("the database is not open");
  {
    // The guard lives only in this block, so the lock is released before read_token_status, which
    // is handed the mutex itself.
    auto guard = state.db->lock();
    CO_TRY(guard);
    auto stored = o2::store_oauth_token(**guard, request_id, *token, now);
    CO_TRY(stored);
  }
  co_return o2::read_token_status(*state.db, request_id, now);
}

}  // namespace korvelan::commands::oauth2
