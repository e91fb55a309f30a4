#include "context/supply.hpp"
#include "commands/workspaces/workspaces.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::workspaces {

void register_workspace_commands(dispatch::Dispatcher& d) {
  d.bind("list_workspaces", list_workspaces);
  d.bind("create_workspace", create_workspace, "name");
  d.bind("rename_workspace", rename_workspace, "id", "name");
  d.bind("reorder_workspaces", reorder_workspaces, "ids");
  d.bind("duplicate_workspace", duplicate_workspace, "id");
  d.bind("delete_workspace", delete_workspace, "id");
}

}  // namespace korvelan::commands::workspaces
