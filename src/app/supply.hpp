#pragma once
// The application's managed states as handler parameters: a bound function receives AppState&
// (key "state"), AuthState& (key "authState"; dispatch::State<AuthState, "auth"> where a command
// names it "auth"), or the database itself as db::DbMutex& (taken from AppState, key "state").
#include <memory>

#include "app/state.hpp"
#include "dispatch/bind.hpp"

namespace korvelan::dispatch {

template <>
struct Supply<app::AppState> {
  static Result<std::shared_ptr<app::AppState>> get(const Invocation& in) { return in.state<app::AppState>("state"); }
};

template <>
struct Supply<app::AuthState> {
  static Result<std::shared_ptr<app::AuthState>> get(const Invocation& in) {
    return in.state<app::AuthState>("authState");
  }
};

template <>
struct Supply<db::DbMutex> {
  static Result<std::shared_ptr<db::DbMutex>> get(const Invocation& in) {
    auto s = in.state<app::AppState>("state");
    if (!s) return fail(std::move(s.error()));
    if (!(*s)->db) return fail("the database is not open");
    // Shares the state's ownership, so the connection outlives the call.
    return std::shared_ptr<db::DbMutex>(*s, (*s)->db.get());
  }
};

}  // namespace korvelan::dispatch
