#pragma once
// Workspace commands: list, create, rename, reorder, duplicate and delete. A synced workspace's
// rename goes through the synced edit sequence; its delete first deletes it on the sync server.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "platform/base/result.hpp"
#include "sync/api_client.hpp"
#include "sync/doc_registry.hpp"
#include <functional>

namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::workspaces {

using db::DbMutex;

struct WorkspaceRow {
  std::int64_t id = 0;
  std::string name;
  std::int64_t position = 0;
  std::optional<std::string> git_repo_path;
  std::string uuid;
  std::optional<std::string> org_uuid;
  bool sync_locked = false;
};

// The seven keys in declaration order.
nlohmann::ordered_json to_json(const WorkspaceRow& row);
// The same, taking the texts over (a large name is not copied into the answer).
nlohmann::ordered_json to_json(WorkspaceRow&& row);

Result<std::vector<WorkspaceRow>> list_workspaces(DbMutex& db);
// The name is taken by value: the answer holds it without a copy.
Result<WorkspaceRow> create_workspace(DbMutex& db, std::string name);
Result<void> rename_workspace(DbMutex& db, ::korvelan::sync::DocRegistry& registry, std::int64_t id, const std::string& name);
Result<void> reorder_workspaces(DbMutex& db, std::span<const std::int64_t> ids);

// The whole local copy inside one transaction, with the lock held by the caller.
Result<WorkspaceRow> duplicate_workspace_body(db::Connection& conn, std::int64_t source_id);
Result<WorkspaceRow> duplicate_workspace(DbMutex& db, std::int64_t source_id);

using ServerAccess = ::korvelan::sync::SyncServerAccess;

// Removes the workspace with its tree, environments, cookies, history and the OAuth2 tokens of its
// requests in one transaction. A synced workspace is first deleted on the server (404 counts as
// already gone), its open document dropped and its queued updates deleted.
Result<void> delete_workspace(DbMutex& db, ::korvelan::sync::DocRegistry& registry, const ServerAccess& server,
                              std::int64_t id);

// Registers list_workspaces, create_workspace, rename_workspace, reorder_workspaces,
// duplicate_workspace and delete_workspace.
void register_workspace_commands(dispatch::Dispatcher& dispatcher);

}  // namespace korvelan::commands::workspaces
