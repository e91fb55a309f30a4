#pragma once
// Where an edit belongs: the rows alone (local workspace) or the workspace's sync document too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/poison.hpp"

namespace korvelan::db {

struct SyncTarget {
  std::string workspace_uuid;
  bool synced = false;
};

// "SELECT uuid, (org_uuid IS NOT NULL) FROM workspaces WHERE id = ?1": the workspace's uuid (must
// not be NULL) and whether it is synced. No row: "Query returned no rows".
Result<SyncTarget> lookup_sync_target(Connection& conn, std::int64_t workspace_id);

struct EntitySyncTarget {
  std::int64_t workspace_id = 0;
  std::string workspace_uuid;
  bool synced = false;
  std::optional<std::string> entity_uuid;  // absent when the item's uuid column is NULL
};

// The sync target of one folder, request or environment. `table` must be exactly "folders",
// "requests" or "environments", else "resolve_entity_sync_target: invalid table {}" and no
// statement runs. Writes nothing.
Result<EntitySyncTarget> resolve_entity_sync_target(Connection& conn, std::string_view table, std::int64_t id);

// The workspace of one folder, request or environment (the same three table names; any other
// fails as above). No row: "Query returned no rows".
Result<std::int64_t> workspace_of(Connection& conn, std::string_view table, std::int64_t id);

// "{kind} {id} in synced workspace has no uuid" for the table's item kind.
std::string missing_uuid_text(std::string_view table, std::int64_t id);

}  // namespace korvelan::db
