/*
 * Registers the three OAuth2 commands. Token status and clear run synchronously, while
 * oauth2_get_token runs as a task with a FlowContext copied into it at registration. That context
 * is the default one unless the caller passes its own.
 */
#include "context/supply.hpp"
#include "commands/oauth2/oauth2.hpp"
#include "dispatch/coroutine.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::oauth2 {

using dispatch::Mode;

void register_oauth2_commands(dispatch::Dispatcher& d, FlowContext context) {
  d.bind("oauth2_token_status", oauth2_token_status, Mode::sync, "requestId");
  d.bind("oauth2_clear_token", oauth2_clear_token, Mode::sync, "requestId");
  d.bind(
      "oauth2_get_token",
      [context](context::AppState& state, std::int64_t request_id, AuthArg auth, std::map<std::string, std::string> env) {
        return oauth2_get_token(state, context, request_id, std::move(auth.auth), std::move(env));
      },
      Mode::task, "requestId", "auth", "envVars");
}

void register_oauth2_commands(dispatch::Dispatcher& d) { register_oauth2_commands(d, default_flow_context()); }

}  // namespace korvelan::commands::oauth2
