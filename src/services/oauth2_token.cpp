/*
 * Fills in the access token of an OAuth2 auth config before a request goes out.
 * oauth2_access_token_for answers non-OAuth2 configs and unsaved authorization-code requests at
 * once. Everything else runs token_for as a coroutine on the global runtime executor and reports
 * through the completion handler. token_for either resolves a saved request's stored token against
 * the database or fetches a client-credentials token, and turns any empty outcome into
 * kOauth2TokenRequired.
 */
#include "services/oauth2_token.hpp"

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <variant>

#include "context/state.hpp"
#include "oauth2/resolve.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvelan::services {

namespace {

using request_auth::AuthOauth2;
using request_auth::GrantType;

// Seconds since the epoch, clamped at 0 for a clock set before the epoch.
std::int64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

// Precondition: auth holds AuthOauth2, since std::get throws otherwise. state is held by reference
// across suspensions, so it must outlive the token request.
boost::asio::awaitable<Result<request_auth::AuthConfig>> token_for(context::AppState& state,
                                                                   std::optional<std::int64_t> request_id,
                                                                   request_auth::AuthConfig auth, std::stop_token stop) {
  auto& o = std::get<AuthOauth2>(auth);
  auto options = korvelan::oauth2::default_token_options();
  options.stop = std::move(stop);
  std::string token;
  if (request_id) {
    if (!state.db) co_return fail(std::string(kOauth2TokenRequired));
    auto resolved = co_await korvelan::oauth2::resolve_oauth2_token(*state.db, auth, *request_id, unix_now(), options);
    // A failed resolve leaves token empty, so it ends in the generic error text below rather than
    // the resolver's own error.
    if (resolved) token = std::move(*resolved);
  } else if (o.grant_type == GrantType::ClientCredentials) {
    // A request that was never saved: a fresh token, kept nowhere.
    auto fetched = co_await korvelan::oauth2::fetch_client_credentials_token(
        o.token_url, o.client_id, o.client_secret, o.scope, options);
    if (fetched) token = std::move(fetched->access_token);
  }
  // Also reached for any unsaved request whose grant is not client credentials.
  if (token.empty()) co_return fail(std::string(kOauth2TokenRequired));
  // o still refers into auth, so writing the token here changes the config that is returned.
  o.access_token = std::move(token);
  co_return std::move(auth);
}

}  // namespace

void oauth2_access_token_for(context::AppState& state, std::optional<std::int64_t> request_id,
                             request_auth::AuthConfig auth, AccessTokenDone done, std::stop_token stop) {
  const auto* o = std::get_if<AuthOauth2>(&auth);
  // These early answers call done synchronously on the caller's thread, before auth is moved into
  // the coroutine.
  if (!o) return done(std::move(auth));
  if (!request_id && o->grant_type == GrantType::AuthorizationCode) return done(fail(std::string(kOauth2TokenRequired)));
  auto shared_done = std::make_shared<AccessTokenDone>(std::move(done));
  boost::asio::co_spawn(runtime::global().executor(), token_for(state, request_id, std::move(auth), std::move(stop)),
                        [shared_done](std::exception_ptr e, Result<request_auth::AuthConfig> r) {
                          // An exception escaping the coroutine is reported as the same error
                          // text, so done is still called exactly once.
                          if (e) return (*shared_done)(fail(std::string(kOauth2TokenRequired)));
                          (*shared_done)(std::move(r));
                        });
}

}  // namespace korvelan::services
