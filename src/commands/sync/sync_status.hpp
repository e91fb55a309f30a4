#pragma once
// The sync status commands: the status of one or all workspaces, detaching a workspace from its
// organisation, waking the engine, the window focus, item counts and the invitation count. None
// calls the server.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/poison.hpp"
#include "sync/doc_registry.hpp"

namespace korvelan::context {
class AppState;
}
namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::sync {

struct WorkspaceSyncState {
  std::string workspace_uuid;
  std::string state;  // "local-only", "synced-error", "synced-pending" or "synced-ok"
  std::int64_t last_synced_seq = 0;
  std::int64_t pending_count = 0;
  std::optional<std::string> last_error;
};
nlohmann::ordered_json to_json(const WorkspaceSyncState& s);

struct WorkspaceCounts {
  std::int64_t requests = 0, folders = 0, environments = 0, vars = 0;
};
nlohmann::ordered_json to_json(const WorkspaceCounts& c);

Result<std::vector<WorkspaceSyncState>> compute_sync_status(context::AppState& state);
Result<WorkspaceSyncState> get_workspace_sync_status(context::AppState& state, const std::string& workspace_uuid);
Result<std::vector<WorkspaceSyncState>> list_workspace_sync_states(context::AppState& state);
// Deletes the queued updates and clears the organisation in one transaction.
Result<void> make_workspace_local(context::AppState& state, const std::string& workspace_uuid);
void trigger_sync_now();
void set_app_focused(context::AppState& state, bool focused);
Result<WorkspaceCounts> get_workspace_counts(context::AppState& state, std::int64_t workspace_id);
std::uint32_t list_my_invitations_count(context::AppState& state);

void register_sync_commands(dispatch::Dispatcher& dispatcher);

}  // namespace korvelan::commands::sync
