// The sync cycle: reconciliation of the server's workspace list, then push and pull of every
// synced workspace, applying each server update in a transaction of its own.
#include <fmt/format.h>

#include <exception>
#include <set>

#include "platform/log/log.hpp"
#include "platform/text/base64.hpp"
#include "sync/document.hpp"
#include "sync/engine_ops.hpp"
#include "sync/rebuild.hpp"
#include "sync/with_synced_doc.hpp"

namespace korvelan::sync {

namespace {
constexpr std::string_view kCycleTarget = "korvelan_lib::sync::engine";
constexpr std::string_view kCycleOpsTarget = "korvelan_lib::sync::engine::sync_ops";
constexpr std::string_view kCycleObserverTarget = "korvelan_lib::sync::observer";

// Adds without wrapping: when a + b would pass UINT64_MAX the result stays at UINT64_MAX, so
// UINT64_MAX - 1 plus 5 gives UINT64_MAX rather than 3.
std::uint64_t cycle_saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Copies each char of the decoded base64 text into a byte vector so it can be handed to
// apply_remote_update as a span of bytes.
std::vector<std::uint8_t> decoded_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The name of the workspace row, or none (no row, NULL, unreadable).
std::optional<std::string> cycle_row_name(db::Connection& conn, std::string_view uuid) {
  // Any query failure, a missing row included, collapses to nullopt below; a NULL name gives
  // nullopt through the inner optional.
  auto n = conn.query_row<std::optional<std::string>>("SELECT name FROM workspaces WHERE uuid = ?1", {uuid},
                                                     [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
  if (!n) return std::nullopt;
  return *n;
}

// The document to apply an update to: the registry's, else the stored state, else an empty one.
// A registry document built from rows whose content was never queued is not used: its items
// exist on this machine only, and the stored state (or nothing) is what the server agreed to.
Result<DocHandle> open_doc_for_remote(db::Connection& conn, DocRegistry& registry, std::string_view uuid) {
  // A registry document is reused only when its content was queued; otherwise the stored state is
  // reloaded and replaces it in the registry below.
  if (auto open = doc_registry_get(registry, uuid); open && !(*open)->build_unqueued) return *open;
  auto loaded = load_doc_state(conn, uuid);
  TRY_CTX("load state", loaded);
  DocHandle handle;
  if (*loaded) {
    handle = std::move(**loaded);
  } else {
    // With no stored state the document starts empty but with every root map from kRootMaps
    // created, so the update and the row rebuild find them.
    handle = std::make_shared<OpenDoc>();
    for (auto name : kRootMaps) handle->doc.get_or_insert_map(name);
  }
  // Registering the handle lets the following updates of the same pull reuse it instead of loading
  // the stored state again.
  doc_registry_insert(registry, std::string(uuid), handle);
  return handle;
}
}  // namespace

void engine_emit(const EngineInputs& in, std::string_view event, const nlohmann::ordered_json& payload) {
  if (!in.app) return;
  try {
    in.app->emit(event, payload);
  } catch (const std::exception&) {
  }
}

Result<void> apply_remote_update(const EngineInputs& in, std::string_view uuid, std::span<const std::uint8_t> update,
                                 bool emit_rebuilt, std::int64_t anchor_seq) {
  // The lock is held for the whole apply, transaction included, so no other statement interleaves
  // with the document, state and row writes.
  auto guard = in.db->lock();
  TRY_CTX("db lock", guard);
  db::Connection& conn = **guard;
  DocRegistry& registry = *in.doc_registry;
  auto opened = open_doc_for_remote(conn, registry, uuid);
  TRY(opened);
  DocHandle handle = std::move(*opened);

  // From here the stored state, rows and cursor commit or roll back together; the document was
  // opened before BEGIN, outside the transaction.
  TRY_CTX("BEGIN", conn.execute("BEGIN"));
  // Undo rolls back SQL and also drops the registry document, whose memory may already hold part
  // of the update; the next open reloads it from stored state.
  auto undo = [&](std::string text) -> Result<void> {
    rollback_synced_edit(conn);
    doc_registry_remove(registry, uuid);
    return fail(std::move(text));
  };
  Result<void> applied;
  // Any exception from applying is caught and turned into an error, so a bad payload fails this
  // one update instead of unwinding the engine loop.
  try {
    applied = apply_update_bytes(*handle, update);
  } catch (...) {
    return undo("apply_update_bytes panicked — payload quarantined");
  }
  if (!applied) return undo(std::move(applied.error()));

  // The name is read before and after the rebuild so a rename carried by the update can be
  // announced with workspaces:changed.
  const auto old_name = cycle_row_name(conn, uuid);
  if (auto s = save_doc_state(conn, uuid, *handle); !s) return undo("observer: " + s.error());
  // Rows in step with the document need only the tables the update touched.
  std::optional<crdt::Doc::TouchedEntries> touched;
  // Only a document whose rows already match it may rebuild just the touched tables; otherwise, or
  // when touched_entries yields nothing, an incremental rebuild from the whole document runs.
  if (handle->rows_in_step)
    if (auto t = handle->doc.touched_entries(update)) touched = std::move(*t);
  auto rebuilt = touched ? rebuild_touched_rows(conn, handle->doc, uuid, *touched, in.keychain.get())
                         : rebuild_rows_from_doc(conn, handle->doc, uuid, RebuildMode::Incremental, in.keychain.get());
  if (!rebuilt) return undo("observer: " + rebuilt.error());
  const auto new_name = cycle_row_name(conn, uuid);

  // Only the snapshot path passes true; pull_workspace passes false and announces one sync:rebuilt
  // after all its pages.
  if (emit_rebuilt) {
    if (in.app)
      engine_emit(in, "sync:rebuilt", nlohmann::ordered_json(std::string(uuid)));
    else
      emit_sync_rebuilt(uuid);
  }
  if (old_name != new_name && in.app) {
    try {
      in.app->emit("workspaces:changed", nullptr);
    } catch (const std::exception& e) {
      log::warn(kCycleObserverTarget, "failed to emit workspaces:changed: {}", e.what());
    }
  }
  // The `last_synced_seq < ?1` test keeps the cursor from moving backwards: with 40 stored, an
  // anchor of 35 leaves 40 and an anchor of 42 stores 42.
  if (auto a = conn.execute("UPDATE workspaces SET last_synced_seq = ?1 WHERE uuid = ?2 AND last_synced_seq < ?1",
                            {anchor_seq, uuid});
      !a)
    return undo("anchor seq: " + a.error());
  if (auto c = conn.execute("COMMIT"); !c) return undo("COMMIT: " + c.error());
  // Set only after COMMIT, so the next update on this handle may rebuild just the tables it
  // touches.
  handle->rows_in_step = true;
  return {};
}

Result<SyncReport> reconcile_server_workspaces(const EngineInputs& in, std::string_view token) {
  // The server list is fetched before taking the lock, which is never held across a request.
  auto list = in.client->list_server_workspaces(token);
  if (!list) return fail("list_workspaces: " + list.error().display());
  SyncReport report;
  {
    auto guard = in.db->lock();
    TRY_CTX("db lock", guard);
    // Only rows bound to an organisation can disappear; local-only workspaces are never compared
    // with the server list.
    auto st = (*guard)->prepare("SELECT uuid, name, org_uuid FROM workspaces WHERE org_uuid IS NOT NULL");
    TRY_CTX("disappeared prepare", st);
    std::set<std::string, std::less<>> on_server;
    for (const auto& w : *list) on_server.insert(w.uuid);
    for (;;) {
      auto has = st->step();
      TRY_CTX("disappeared query", has);
      if (!*has) break;
      auto row = st->row().get_all<std::string, std::string, std::string>();
      // Rows that cannot be read as three strings, such as one with a NULL name, are skipped
      // rather than failing the reconciliation.
      if (!row) continue;
      auto& [uuid, name, org] = *row;
      if (!on_server.contains(uuid)) report.disappeared.push_back({uuid, name, org});
    }
  }
  for (const auto& item : *list) {
    bool exists = false;
    {
      auto guard = in.db->lock();
      TRY_CTX("db lock", guard);
      // No row means the workspace is new to this machine; any other lookup error aborts the whole
      // reconciliation.
      auto found = (*guard)->query_row<int>("SELECT 1 FROM workspaces WHERE uuid = ?1", {item.uuid},
                                            [](const db::Row& r) { return r.get<int>(0); });
      if (found)
        exists = true;
      else if (found.error() != db::kNoRows)
        return fail("workspace lookup: " + found.error());
    }
    const int locked = item.locked ? 1 : 0;
    {
      auto guard = in.db->lock();
      TRY_CTX("db lock", guard);
      // Known workspaces only get their lock flag refreshed here; their content arrives through
      // the pull of the same cycle.
      if (exists) {
        TRY_CTX("update sync_locked",
                (*guard)->execute("UPDATE workspaces SET sync_locked = ?1 WHERE uuid = ?2", {locked, item.uuid}));
        continue;
      }
      // A new workspace goes after the highest position; an empty table yields 1, and a failed
      // query also falls back to 1.
      auto pos = (*guard)->query_row<std::int64_t>("SELECT COALESCE(MAX(position), 0) + 1 FROM workspaces", {},
                                                   [](const db::Row& r) { return r.get<std::int64_t>(0); });
      const std::int64_t position = pos ? *pos : 1;
      // Stored at once: a failed snapshot leaves the row, whose updates the next cycle pulls from 0.
      TRY_CTX("insert placeholder",
              (*guard)->execute("INSERT INTO workspaces (uuid, org_uuid, name, position, last_synced_seq, sync_paused, "
                                "sync_locked) VALUES (?1, ?2, ?3, ?4, 0, 0, ?5)",
                                {item.uuid, item.org_uuid, item.name, position, locked}));
    }
    // The snapshot is requested after the lock is released, since the guard's scope ended above.
    auto snap = in.client->get_snapshot(token, item.uuid);
    if (!snap) return fail("snapshot: " + snap.error().display());
    auto bytes = text::base64_decode(snap->snapshot_b64);
    TRY_CTX("b64 snapshot", bytes);
    // Anchoring at base_seq means the pull in this cycle reads that cursor and asks only for
    // updates after the snapshot.
    TRY(apply_remote_update(in, item.uuid, decoded_bytes(*bytes), true, snap->base_seq));
    ++report.appeared;
  }
  return report;
}

namespace {

struct WorkspaceTotals {
  std::uint64_t pushed = 0, pulled = 0;
};

Result<std::uint64_t> push_workspace(const EngineInputs& in, std::string_view token, const std::string& uuid) {
  std::vector<std::int64_t> seqs;
  std::vector<std::vector<std::uint8_t>> payloads;
  {
    auto guard = in.db->lock();
    TRY_CTX("db lock", guard);
    // Oldest first, at most kMaxPushBatch (100) rows per push.
    auto st = (*guard)->prepare("SELECT seq, payload FROM pending_updates WHERE workspace_uuid = ?1 ORDER BY seq ASC LIMIT ?2");
    TRY_CTX("fetch_pending", st);
    TRY_CTX("fetch_pending", st->bind({uuid, static_cast<std::int64_t>(kMaxPushBatch)}));
    std::size_t bytes = 0;
    for (;;) {
      auto has = st->step();
      TRY_CTX("fetch_pending", has);
      if (!*has) break;
      auto row = st->row().get_all<std::int64_t, db::Blob>();
      TRY_CTX("fetch_pending", row);
      auto& [seq, payload] = *row;
      // The first row is always taken; later rows stop at the byte cap: rows of 100000 and 90000
      // bytes give 190000 > 184320, so only the first is sent.
      if (!seqs.empty() && bytes + payload.size() > kMaxPushBatchBytes) break;
      bytes += payload.size();
      seqs.push_back(seq);
      payloads.push_back(std::move(payload));
    }
  }
  if (seqs.empty()) return 0;
  std::optional<WorkspaceMetadata> meta;
  // Metadata that cannot be loaded is simply left out of the push.
  if (auto m = load_workspace_metadata(*in.db, uuid)) meta = std::move(*m);
  auto posted = in.client->post_updates(token, uuid, payloads, meta);
  if (!posted) return fail("post_updates: " + posted.error().display());
  const std::size_t n = seqs.size();
  // Only the count of applied_seqs is used: the first k local seqs in send order are deleted, so 3
  // applied of 5 sent deletes 3 and leaves 2 for the next tick.
  const std::size_t k = std::min(posted->applied_seqs.size(), n);
  if (n > posted->applied_seqs.size())
    log::warn(kCycleOpsTarget, "[sync] push {}: server applied {}/{} updates; retrying the rest next tick", uuid, k, n);
  if (k == 0) return 0;
  std::string sql = "DELETE FROM pending_updates WHERE seq IN (";
  // One placeholder per applied row, e.g. "?,?,?" for k = 3, bound to the first k seqs below.
  for (std::size_t i = 0; i < k; ++i) sql += i ? ",?" : "?";
  sql += ")";
  std::vector<db::Param> params(seqs.begin(), seqs.begin() + static_cast<std::ptrdiff_t>(k));
  auto guard = in.db->lock();
  TRY_CTX("db lock", guard);
  auto st = (*guard)->prepare(sql);
  TRY_CTX("delete_pending", st);
  TRY_CTX("delete_pending", st->execute(std::span<const db::Param>(params)));
  return k;
}

Result<std::uint64_t> pull_workspace(const EngineInputs& in, std::string_view token, const std::string& uuid,
                                     std::int64_t since) {
  int pages = 0;
  std::uint64_t pulled = 0;
  for (;;) {
    // Each row is applied in its own transaction, so a failure midway leaves earlier rows
    // committed and the stored cursor at the last applied seq.
    auto page = in.client->get_updates(token, uuid, since);
    if (!page) return fail("get_updates: " + page.error().display());
    for (const auto& row : page->updates) {
      auto bytes = text::base64_decode(row.payload_b64);
      TRY_CTX("b64 update", bytes);
      TRY(apply_remote_update(in, uuid, decoded_bytes(*bytes), false, row.seq));
    }
    ++pages;
    pulled = cycle_saturating_add(pulled, page->updates.size());
    if (!page->has_more) break;
    // After kMaxPullPages (100) pages the pull stops; the next tick resumes from the cursor the
    // applied rows stored.
    if (pages >= kMaxPullPages) {
      log::warn(kCycleOpsTarget,
                "[sync] pull {}: reached MAX_PULL_PAGES ({}) with has_more still true; remaining updates will be "
                "fetched on the next tick",
                uuid, kMaxPullPages);
      break;
    }
    since = page->next_since;
  }
  // One sync:rebuilt per workspace, and only when something was pulled.
  if (pulled > 0) {
    if (in.app)
      engine_emit(in, "sync:rebuilt", nlohmann::ordered_json(uuid));
    else
      emit_sync_rebuilt(uuid);
  }
  return pulled;
}

Result<WorkspaceTotals> sync_one_workspace(const EngineInputs& in, std::string_view token, const std::string& uuid,
                                           std::int64_t since) {
  bool locked = false;
  {
    auto guard = in.db->lock();
    TRY_CTX("db lock", guard);
    auto v = (*guard)->query_row<std::int64_t>("SELECT sync_locked FROM workspaces WHERE uuid = ?1", {uuid},
                                               [](const db::Row& r) { return r.get<std::int64_t>(0); });
    // A missing row counts as unlocked; other query errors fail this workspace.
    if (v)
      locked = *v != 0;
    else if (v.error() != db::kNoRows)
      return fail("lock check: " + v.error());
  }
  WorkspaceTotals t;
  // A locked workspace keeps its outbox untouched and is only pulled.
  if (!locked) {
    auto pushed = push_workspace(in, token, uuid);
    TRY(pushed);
    t.pushed = *pushed;
  }
  auto pulled = pull_workspace(in, token, uuid, since);
  TRY(pulled);
  t.pulled = *pulled;
  return t;
}

}  // namespace

Result<SyncReport> sync_workspaces(const EngineInputs& in, std::string_view token) {
  // Reconciliation runs first so newly inserted workspaces appear in the list below with their
  // snapshot cursor.
  auto report = reconcile_server_workspaces(in, token);
  TRY(report);
  std::vector<std::pair<std::string, std::int64_t>> list;
  {
    auto guard = in.db->lock();
    TRY_CTX("db lock", guard);
    auto st = (*guard)->prepare("SELECT uuid, last_synced_seq FROM workspaces WHERE org_uuid IS NOT NULL");
    TRY_CTX("list", st);
    for (;;) {
      auto has = st->step();
      TRY_CTX("list", has);
      if (!*has) break;
      auto row = st->row().get_all<std::string, std::int64_t>();
      // Rows that cannot be read are left out of the cycle without an error.
      if (row) list.emplace_back(std::move(std::get<0>(*row)), std::get<1>(*row));
    }
  }
  for (const auto& [uuid, since] : list) {
    bool gone = false;
    // Workspaces gone from the server are not pushed or pulled; their rows stay in the table.
    for (const auto& d : report->disappeared) gone = gone || d.uuid == uuid;
    if (gone) continue;
    // A failure is recorded for this workspace only and the loop carries on with the others.
    auto done = sync_one_workspace(in, token, uuid, since);
    if (done) {
      report->pushed = cycle_saturating_add(report->pushed, done->pushed);
      report->pulled = cycle_saturating_add(report->pulled, done->pulled);
      report->synced.push_back(uuid);
    } else {
      log::warn(kCycleTarget, "sync tick: workspace {} failed: {}", uuid, done.error());
      report->errors[uuid] = done.error();
    }
  }
  return report;
}

bool run_sync_cycle(const EngineInputs& in, std::string_view token) {
  auto report = sync_workspaces(in, token);
  if (!report) {
    log::warn(kCycleTarget, "sync tick failed: {}", report.error());
    return false;
  }
  // The document is dropped from the registry and the UI told; the workspace row itself is not
  // deleted here.
  for (const auto& d : report->disappeared) {
    log::info(kCycleTarget, "workspace disappeared from server uuid={} name={}", d.uuid, d.name);
    doc_registry_remove(*in.doc_registry, d.uuid);
    nlohmann::ordered_json payload;
    payload["uuid"] = d.uuid;
    payload["name"] = d.name;
    payload["org_uuid"] = d.org_uuid;
    engine_emit(in, "workspace-disappeared", payload);
  }
  if (report->appeared > 0 || !report->disappeared.empty()) {
    log::info(kCycleTarget, "workspaces list changed (appeared={}, disappeared={})", report->appeared,
              report->disappeared.empty() ? 0 : 1);
    engine_emit(in, "workspaces:changed", nullptr);
  }
  // Workspaces that synced lose their stored error, failed ones get the new text, and workspaces
  // not in this cycle keep theirs.
  if (in.sync_errors) {
    if (auto g = in.sync_errors->lock()) {
      for (const auto& uuid : report->synced) (*g)->erase(uuid);
      for (const auto& [uuid, text] : report->errors) (**g)[uuid] = text;
    }
  }
  // Sent after every successful cycle, whether or not anything changed.
  engine_emit(in, "sync:state-changed", nullptr);
  return !report->disappeared.empty() || report->appeared > 0 || report->pushed > 0 || report->pulled > 0;
}

}  // namespace korvelan::sync
