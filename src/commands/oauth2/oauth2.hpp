#pragma once
// The OAuth2 commands: oauth2_token_status and oauth2_clear_token over the token store, and
// oauth2_get_token (client credentials, or authorization code with PKCE over a loopback redirect).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "context/state.hpp"
#include "services/url_opener.hpp"
#include "core/src/oauth2/token.hpp"
#include "dispatch/invocation.hpp"
#include "oauth2/flow.hpp"
#include "oauth2/token_store.hpp"
#include "platform/json/decode.hpp"
#include "request_auth/auth_config.hpp"

namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::oauth2 {

// The required `auth` argument of oauth2_get_token (JSON null is refused).
struct AuthArg {
  request_auth::AuthConfig auth;
};
Result<AuthArg> decode_auth_arg(const json::Value& v);

// What oauth2_get_token works with besides its arguments.
struct FlowContext {
  // Opens the authorization URL in the user's browser.
  std::shared_ptr<services::UrlOpener> opener;
  korvelan::oauth2::RedirectWait wait;
  korvelan::oauth2::TokenRequestOptions token;
};

// The product's context: the desktop opener and the settings' limits.
FlowContext default_flow_context();

Result<korvelan::oauth2::TokenStatus> oauth2_token_status(db::DbMutex& db, std::int64_t request_id, dispatch::Now now);
Result<void> oauth2_clear_token(db::DbMutex& db, std::int64_t request_id);

// Obtains a token for the saved request and stores it; answers the request's token status.
boost::asio::awaitable<Result<korvelan::oauth2::TokenStatus>> oauth2_get_token(
    context::AppState& state, FlowContext context, std::int64_t request_id, request_auth::AuthConfig auth,
    std::map<std::string, std::string> env_vars);

void register_oauth2_commands(dispatch::Dispatcher& d, FlowContext context);
void register_oauth2_commands(dispatch::Dispatcher& d);

}  // namespace korvelan::commands::oauth2

namespace korvelan::json {
template <>
struct Decoder<commands::oauth2::AuthArg> : DecodeWith<commands::oauth2::decode_auth_arg> {};
}  // namespace korvelan::json
