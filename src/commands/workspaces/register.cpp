/*
 * Binds the six workspace commands to the dispatcher with their argument names; all are
 * synchronous except delete_workspace, which can call the sync server and is bound as a task.
 */
#include "context/supply.hpp"
#include "commands/workspaces/workspaces.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::workspaces {

using dispatch::Mode;

void register_workspace_commands(dispatch::Dispatcher& d) {
  d.bind("list_workspaces", list_workspaces, Mode::sync);
  d.bind("create_workspace", create_workspace, Mode::sync, "name");
  d.bind("rename_workspace", rename_workspace, Mode::sync, "id", "name");
  d.bind("reorder_workspaces", reorder_workspaces, Mode::sync, "ids");
  d.bind("duplicate_workspace", duplicate_workspace, Mode::sync, "id");
  d.bind("delete_workspace", delete_workspace, Mode::task, "id");
}

}  // namespace korvelan::commands::workspaces
