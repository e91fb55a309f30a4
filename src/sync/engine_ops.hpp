#pragma once
// The steps of the sync engine: a cycle (reconciliation of the server's workspace list, push of
// the outbox, pull of the server's updates), applying one remote update, the workspace metadata
// and its back-fill, and the tick work (pending key shares, data-key hydration, the organisation
// and invitation caches). Every step takes the database lock per statement group and never holds
// it across a server request.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "sync/api_client.hpp"
#include "sync/engine.hpp"

namespace korvelan::sync {

inline constexpr std::size_t kMaxPushBatch = 100;
inline constexpr std::size_t kMaxPushBatchBytes = 184320;
inline constexpr int kMaxPullPages = 100;
inline constexpr std::string_view kBackfillFlagKey = "sync_metadata_backfill_done_v1";

struct WorkspaceDisappeared {
  std::string uuid, name, org_uuid;
};

struct SyncReport {
  std::vector<WorkspaceDisappeared> disappeared;
  std::uint64_t appeared = 0;
  std::vector<std::string> synced;
  std::map<std::string, std::string> errors;
  std::uint64_t pushed = 0;
  std::uint64_t pulled = 0;
};

// Broadcasts one event through the engine's application handle; a failure is dropped.
void engine_emit(const EngineInputs& in, std::string_view event, const nlohmann::ordered_json& payload);

// One server update into the workspace's document, its stored state and rows, and its cursor, in
// one SQL transaction. The caller must not hold the database lock.
Result<void> apply_remote_update(const EngineInputs& in, std::string_view workspace_uuid,
                                 std::span<const std::uint8_t> update, bool emit_rebuilt, std::int64_t anchor_seq);

Result<WorkspaceMetadata> load_workspace_metadata(db::DbMutex& db, std::string_view workspace_uuid);
// The name rules of the metadata: control characters except tab removed, at most 200 scalar
// values, "Workspace" when nothing is left.
std::string metadata_name(std::string_view stored);
Result<void> backfill_workspace_metadata(const EngineInputs& in, std::string_view token);

Result<SyncReport> reconcile_server_workspaces(const EngineInputs& in, std::string_view token);
Result<SyncReport> sync_workspaces(const EngineInputs& in, std::string_view token);
// One cycle with its events and error store; true when it changed anything.
bool run_sync_cycle(const EngineInputs& in, std::string_view token);

void process_pending_shares(const EngineInputs& in, std::string_view token);
void hydrate_missing_data_keys(const EngineInputs& in, std::string_view token);
void refresh_orgs_cache_into_sqlite(const EngineInputs& in, std::string_view token);
// "2026-12-14T06:22:39+00:00", with .mmm/.uuuuuu/.nnnnnnnnn only for a non-zero fraction.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace korvelan::sync
