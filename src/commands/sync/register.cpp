#include "context/supply.hpp"
#include "commands/sync/sync_status.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::sync {

void register_sync_commands(dispatch::Dispatcher& d) {
  d.bind("get_workspace_sync_status", get_workspace_sync_status, "workspaceUuid");
  d.bind("list_workspace_sync_states", list_workspace_sync_states);
  d.bind("make_workspace_local", make_workspace_local, "workspaceUuid");
  d.bind("trigger_sync_now", trigger_sync_now);
  d.bind("set_app_focused", set_app_focused, "focused");
  d.bind("get_workspace_counts", get_workspace_counts, "workspaceId");
  d.bind("list_my_invitations_count", list_my_invitations_count);
}

}  // namespace korvelan::commands::sync
