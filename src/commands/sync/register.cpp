/*
 * Binds the sync commands to the dispatcher. Every one runs in sync mode except
 * push_workspace_to_sync, which is bound as a task, and each quoted string names an argument in
 * parameter order.
 */
#include "context/supply.hpp"
#include "commands/sync/push_to_sync.hpp"
#include "commands/sync/sync_status.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::sync {

using dispatch::Mode;

void register_sync_commands(dispatch::Dispatcher& d) {
  d.bind("get_workspace_sync_status", get_workspace_sync_status, Mode::sync, "workspaceUuid");
  d.bind("list_workspace_sync_states", list_workspace_sync_states, Mode::sync);
  d.bind("make_workspace_local", make_workspace_local, Mode::sync, "workspaceUuid");
  d.bind("trigger_sync_now", trigger_sync_now, Mode::sync);
  d.bind("set_app_focused", set_app_focused, Mode::sync, "focused");
  d.bind("get_workspace_counts", get_workspace_counts, Mode::sync, "workspaceId");
  d.bind("list_my_invitations_count", list_my_invitations_count, Mode::sync);
  // Only workspaceId and orgUuid are named here; the state and auth parameters are not.
  d.bind("push_workspace_to_sync", push_workspace_to_sync, Mode::task, "workspaceId", "orgUuid");
}

}  // namespace korvelan::commands::sync
