#pragma once
// The application's managed states as handler parameters: a bound function receives AppState&
// (key "state"), AuthState& (key "authState"; dispatch::State<AuthState, "auth"> where a command
// names it "auth"), or the database itself as db::DbMutex& (taken from AppState, key "state").
#include <memory>

#include "context/state.hpp"
#include "context/server_url.hpp"
#include "sync/api_client.hpp"
#include "dispatch/bind.hpp"

namespace korvelan::dispatch {

template <>
struct Supply<context::AppState> {
  static Result<std::shared_ptr<context::AppState>> get(const Invocation& in) { return in.state<context::AppState>("state"); }
};

template <>
struct Supply<context::AuthState> {
  static Result<std::shared_ptr<context::AuthState>> get(const Invocation& in) {
    return in.state<context::AuthState>("authState");
  }
};

template <>
struct Supply<db::DbMutex> {
  static Result<std::shared_ptr<db::DbMutex>> get(const Invocation& in) {
    auto s = in.state<context::AppState>("state");
    TRY(s);
    if (!(*s)->db) return fail("the database is not open");
    // Shares the state's ownership, so the connection outlives the call.
    return std::shared_ptr<db::DbMutex>(*s, (*s)->db.get());
  }
};

// The open-document registry of AppState.
template <>
struct Supply<sync::DocRegistry> {
  static Result<std::shared_ptr<sync::DocRegistry>> get(const Invocation& in) {
    auto s = in.state<context::AppState>("state");
    TRY(s);
    return (*s)->doc_registry;
  }
};

// The sync server for one call: the signed-in user's access token, copied from AuthState (key
// "auth") when asked, and a client for the API base URL resolved now.
template <>
struct Supply<sync::SyncServerAccess> {
  static Result<std::shared_ptr<sync::SyncServerAccess>> get(const Invocation& in) {
    auto auth = in.state<context::AuthState>("auth");
    TRY(auth);
    auto access = std::make_shared<sync::SyncServerAccess>();
    access->access_token = [auth = *auth]() -> Result<std::string> {
      auto session = auth->session();
      if (!session) return fail(std::string("not_logged_in"));
      return std::move(session->access_token);
    };
    access->client = [] { return sync::new_sync_api_client(context::resolve_server_url()); };
    return access;
  }
};

}  // namespace korvelan::dispatch
