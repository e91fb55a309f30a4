/*
 * Binds the five cookie commands to the dispatcher in sync mode, naming for each the argument keys
 * that fill its request parameters in order.
 */
#include "context/supply.hpp"
#include "commands/cookies/cookies.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::cookies {

using dispatch::Mode;

void register_cookie_commands(dispatch::Dispatcher& d) {
  d.bind("list_cookies", list_cookies, Mode::sync, "workspaceId");
  d.bind("upsert_cookie", upsert_cookie, Mode::sync, "input");
  d.bind("delete_cookie", delete_cookie, Mode::sync, "id");
  d.bind("delete_cookie_by_name", delete_cookie_by_name, Mode::sync, "workspaceId", "domain", "name");
  d.bind("clear_cookies", clear_cookies, Mode::sync, "workspaceId", "domain");
}

}  // namespace korvelan::commands::cookies
