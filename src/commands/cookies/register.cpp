#include "context/supply.hpp"
#include "commands/cookies/cookies.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::cookies {

void register_cookie_commands(dispatch::Dispatcher& d) {
  d.bind("list_cookies", list_cookies, "workspaceId");
  d.bind("upsert_cookie", upsert_cookie, "input");
  d.bind("delete_cookie", delete_cookie, "id");
  d.bind("delete_cookie_by_name", delete_cookie_by_name, "workspaceId", "domain", "name");
  d.bind("clear_cookies", clear_cookies, "workspaceId", "domain");
}

}  // namespace korvelan::commands::cookies
