/*
 * Reports each workspace's sync status from the local database and the in-memory error map, and
 * also detaches workspaces, wakes the sync engine and serves simple counters. compute_sync_status
 * reads every workspace row in display order, then runs one pending-update count per workspace on
 * the same locked connection and derives the state label from the organisation, error and count.
 * The single-workspace and list commands both go through it. make_workspace_local removes the
 * workspace from the document registry before taking the database lock, then clears its queue and
 * organisation in one transaction. The focus setter and the explicit trigger notify the same
 * shared wake signal.
 */
#include "commands/sync/sync_status.hpp"

#include "db/access.hpp"
#include "context/state.hpp"
#include "platform/log/log.hpp"
#include "sync/document.hpp"
#include "sync/with_synced_doc.hpp"

namespace korvelan::commands::sync {
namespace {
constexpr std::string_view kTarget = "korvelan_lib::commands::sync";
using Json = nlohmann::ordered_json;
}  // namespace

Json to_json(const WorkspaceSyncState& s) {
  Json j = Json::object();
  j["workspace_uuid"] = s.workspace_uuid;
  j["state"] = s.state;
  j["last_synced_seq"] = s.last_synced_seq;
  j["pending_count"] = s.pending_count;
  // A missing error becomes JSON null rather than an absent key, so every object has the same five
  // members.
  j["last_error"] = s.last_error ? Json(*s.last_error) : Json(nullptr);
  return j;
}

Json to_json(const WorkspaceCounts& c) {
  Json j = Json::object();
  j["requests"] = c.requests;
  j["folders"] = c.folders;
  j["environments"] = c.environments;
  j["vars"] = c.vars;
  return j;
}

Result<std::vector<WorkspaceSyncState>> compute_sync_status(context::AppState& state) {
  auto conn = state.db->lock();
  TRY_CTX("db lock", conn);
  std::map<std::string, std::string> errors;
  // The map is copied so its lock is released before any query runs. If the lock cannot be taken,
  // the copy is skipped and no workspace reports an error.
  if (auto g = state.sync_errors->lock()) errors = **g;
  // Ties in position fall back to id, so the order is stable between calls.
  auto st = (*conn)->prepare("SELECT uuid, org_uuid, last_synced_seq FROM workspaces ORDER BY position ASC, id ASC");
  TRY(st);
  TRY(st->bind({}));
  // Every row is stepped through before the per-workspace count queries reuse the connection.
  std::vector<std::tuple<std::string, std::optional<std::string>, std::int64_t>> rows;
  for (;;) {
    auto has = st->step();
    TRY(has);
    if (!*has) break;
    // A row that does not read this way is left out.
    if (auto r = st->row().get_all<std::string, std::optional<std::string>, std::int64_t>()) rows.push_back(std::move(*r));
  }
  std::vector<WorkspaceSyncState> out;
  for (auto& [uuid, org, seq] : rows) {
    WorkspaceSyncState s;
    s.workspace_uuid = uuid;
    s.last_synced_seq = seq;
    auto n = (*conn)->query_row<std::int64_t>("SELECT COUNT(*) FROM pending_updates WHERE workspace_uuid = ?1", {uuid},
                                              [](const db::Row& r) { return r.get<std::int64_t>(0); });
    // A failing count reads as 0 instead of failing the whole status.
    s.pending_count = n ? *n : 0;
    if (auto e = errors.find(uuid); e != errors.end()) s.last_error = e->second;
    // The checks run in this order. No organisation means "local-only" even with an error or
    // queued updates. An organisation with a recorded error is "synced-error" whatever the count.
    // For example, an organisation, no error and 3 pending updates give "synced-pending".
    s.state = !org ? "local-only" : s.last_error ? "synced-error" : s.pending_count != 0 ? "synced-pending" : "synced-ok";
    out.push_back(std::move(s));
  }
  return out;
}

Result<WorkspaceSyncState> get_workspace_sync_status(context::AppState& state, const std::string& workspace_uuid) {
  // This builds the status of every workspace, one count query each, just to return one of them.
  // An unknown uuid gives the error text "not_found".
  auto all = compute_sync_status(state);
  TRY(all);
  for (auto& s : *all)
    if (s.workspace_uuid == workspace_uuid) return std::move(s);
  return fail(std::string("not_found"));
}

Result<std::vector<WorkspaceSyncState>> list_workspace_sync_states(context::AppState& state) { return compute_sync_status(state); }

Result<void> make_workspace_local(context::AppState& state, const std::string& workspace_uuid) {
  // This runs before the database lock and is not undone if the transaction below fails.
  korvelan::sync::doc_registry_remove(*state.doc_registry, workspace_uuid);
  auto conn = state.db->lock();
  TRY_CTX("db lock", conn);
  // Both statements or neither: a workspace never stays synced with its queued updates gone.
  auto r = db::with_transaction(**conn, [&](db::Connection& c) -> Result<void> {
    TRY(c.execute("DELETE FROM pending_updates WHERE workspace_uuid = ?1", {workspace_uuid}));
    // Clearing org_uuid is what makes compute_sync_status report the workspace as "local-only";
    // the sequence and pause flag go back to 0.
    if (auto u = c.execute("UPDATE workspaces SET org_uuid = NULL, last_synced_seq = 0, sync_paused = 0 WHERE uuid = ?1",
                           {workspace_uuid});
        !u)
      return fail(std::move(u.error()));
    return {};
  });
  // On failure the transaction's error is returned and nothing is logged.
  if (!r) return r;
  log::info(kTarget, "workspace detached from org (made local) uuid={}", workspace_uuid);
  return {};
}

void trigger_sync_now() { korvelan::sync::sync_wake_signal().notify(); }

void set_app_focused(context::AppState& state, bool focused) {
  state.app_focused->store(focused);
  // Only gaining focus wakes the sync; losing it just stores the flag.
  if (focused) korvelan::sync::sync_wake_signal().notify();
}

Result<WorkspaceCounts> get_workspace_counts(context::AppState& state, std::int64_t workspace_id) {
  auto conn = state.db->lock();
  TRY_CTX("db lock", conn);
  WorkspaceCounts c;
  // Each query is paired with the field it fills. Variables are counted through their environment,
  // because env_vars rows carry env_id, not workspace_id.
  std::pair<const char*, std::int64_t*> queries[] = {
      {"SELECT COUNT(*) FROM requests WHERE workspace_id = ?1", &c.requests},
      {"SELECT COUNT(*) FROM folders WHERE workspace_id = ?1", &c.folders},
      {"SELECT COUNT(*) FROM environments WHERE workspace_id = ?1", &c.environments},
      {"SELECT COUNT(*) FROM env_vars ev JOIN environments e ON e.id = ev.env_id WHERE e.workspace_id = ?1", &c.vars}};
  for (auto& [sql, out] : queries) {
    auto n = (*conn)->query_row<std::int64_t>(sql, {workspace_id}, [](const db::Row& r) { return r.get<std::int64_t>(0); });
    // Any failing count fails the whole result, unlike the pending count in compute_sync_status.
    TRY(n);
    *out = *n;
  }
  return c;
}

// Reads the stored counter only; no database or network access.
std::uint32_t list_my_invitations_count(context::AppState& state) { return state.invitations_count->load(); }

}  // namespace korvelan::commands::sync
