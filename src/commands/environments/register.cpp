#include "context/supply.hpp"
#include "commands/environments/environments.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::environments {

void register_environment_commands(dispatch::Dispatcher& d) {
  d.bind("list_environments", list_environments, "workspaceId");
  d.bind("create_environment", create_environment, "name", "workspaceId");
  d.bind("rename_environment", rename_environment, "id", "name");
  d.bind("reorder_environments", reorder_environments, "ids");
  d.bind("delete_environment", delete_environment, "id");
  d.bind("set_env_color", set_env_color, "id", "color");
  d.bind("duplicate_environment", duplicate_environment, "id");
  d.bind("list_env_vars", list_env_vars, "envId");
  d.bind("list_all_env_vars", list_all_env_vars, "workspaceId");
  d.bind("save_env_vars", save_env_vars, "envId", "vars");
}

}  // namespace korvelan::commands::environments
