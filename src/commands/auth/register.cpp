/*
 * Binds each account command to its dispatch name; only auth_get_account runs synchronously, the
 * others run as tasks, and auth_login takes arguments named email and password.
 */
#include "commands/auth/auth.hpp"
#include "context/supply.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::auth {

using dispatch::Mode;

void register_auth_commands(dispatch::Dispatcher& d) {
  d.bind("auth_get_account", auth_get_account, Mode::sync);
  d.bind("auth_fetch_me", auth_fetch_me, Mode::task);
  d.bind("auth_login", auth_login, Mode::task, "email", "password");
  d.bind("auth_logout", auth_logout, Mode::task);
  d.bind("auth_restore", auth_restore, Mode::task);
  d.bind("list_my_orgs", list_my_orgs, Mode::task);
}

}  // namespace korvelan::commands::auth
