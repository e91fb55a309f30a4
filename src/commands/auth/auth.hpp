#pragma once
// The account commands: the stored account, the server's profile, login, logout, the restore of
// the session at start-up and the organisation list; and session start, where both ways of
// signing in end.
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/error.hpp"
#include "auth/refresher.hpp"
#include "context/state.hpp"
#include "dispatch/app_handle.hpp"
#include "dispatch/invocation.hpp"
#include "platform/base/result.hpp"

namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::auth {

using Json = nlohmann::ordered_json;
using AuthAnswer = std::expected<Json, korvelan::auth::IpcError>;

// Makes the session current, puts the key pair into the in-memory keychain, runs the sign-in
// migration and starts the background tasks. Fails only on a poisoned sign-in state.
std::expected<std::pair<std::string, std::string>, korvelan::auth::IpcError> start_session(
    std::shared_ptr<dispatch::AppHandle> app, std::shared_ptr<context::AppState> state,
    std::shared_ptr<context::AuthState> auth, context::AuthSession session);

// The refresher's timing for the tasks started by later sign-ins (tests shorten it).
void set_refresher_timing(korvelan::auth::RefresherTiming timing);

AuthAnswer auth_get_account(context::AppState& state);
AuthAnswer auth_fetch_me(context::AuthState& auth);
AuthAnswer auth_login(const dispatch::Invocation& in, const std::string& email, const std::string& password);
AuthAnswer auth_logout(context::AppState& state, context::AuthState& auth);
AuthAnswer auth_restore(const dispatch::Invocation& in);
Result<Json> list_my_orgs(context::AppState& state);

void register_auth_commands(dispatch::Dispatcher& d);

}  // namespace korvelan::commands::auth
