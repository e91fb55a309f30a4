/*
 * Maps each environment command name to its function in environments.hpp, all ten in sync mode,
 * and lists the argument names each call reads.
 */
#include "context/supply.hpp"
#include "commands/environments/environments.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::environments {

using dispatch::Mode;

void register_environment_commands(dispatch::Dispatcher& d) {
  // The argument names follow the function's parameters in order, leaving out DbMutex and
  // Registry; a parameter that is added or reordered in the header needs the same change here.
  d.bind("list_environments", list_environments, Mode::sync, "workspaceId");
  d.bind("create_environment", create_environment, Mode::sync, "name", "workspaceId");
  d.bind("rename_environment", rename_environment, Mode::sync, "id", "name");
  d.bind("reorder_environments", reorder_environments, Mode::sync, "ids");
  d.bind("delete_environment", delete_environment, Mode::sync, "id");
  d.bind("set_env_color", set_env_color, Mode::sync, "id", "color");
  d.bind("duplicate_environment", duplicate_environment, Mode::sync, "id");
  d.bind("list_env_vars", list_env_vars, Mode::sync, "envId");
  d.bind("list_all_env_vars", list_all_env_vars, Mode::sync, "workspaceId");
  d.bind("save_env_vars", save_env_vars, Mode::sync, "envId", "vars");
}

}  // namespace korvelan::commands::environments
