#include "sync/with_synced_doc.hpp"

#include <fmt/format.h>

#include <mutex>

#include "platform/log/log.hpp"
#include "sync/rebuild.hpp"

namespace korvelan::sync {

namespace {
constexpr std::string_view kTarget = "korvelan_lib::sync::with_synced_doc";
constexpr std::string_view kObserverTarget = "korvelan_lib::sync::observer";
}  // namespace

Result<crdt::Subscription> subscribe_doc_updates(crdt::Doc& doc, std::shared_ptr<UpdateBuffer> buffer) {
  return doc.observe_update_v1([buffer = std::move(buffer)](std::span<const std::uint8_t> update) {
    auto g = buffer->lock();
    if (!g) return;
    (*g)->insert((*g)->end(), update.begin(), update.end());
  });
}

void init_sync_wake_signal() { (void)sync_wake_signal(); }

runtime::WakeSignal& sync_wake_signal() {
  static runtime::WakeSignal signal;
  return signal;
}

namespace {
std::mutex g_app_mutex;
std::shared_ptr<dispatch::AppHandle> g_app;
}  // namespace

void set_sync_app_handle(std::shared_ptr<dispatch::AppHandle> app) {
  std::lock_guard lk(g_app_mutex);
  if (!g_app) g_app = std::move(app);
}

void emit_sync_rebuilt(std::string_view workspace_uuid) {
  std::shared_ptr<dispatch::AppHandle> app;
  {
    std::lock_guard lk(g_app_mutex);
    app = g_app;
  }
  if (!app) return;
  try {
    app->emit("sync:rebuilt", nlohmann::ordered_json(std::string(workspace_uuid)));
  } catch (const std::exception& e) {
    log::warn(kObserverTarget, "failed to emit sync:rebuilt for {}: {}", workspace_uuid, e.what());
  }
}

Result<void> commit_synced_edit(db::Connection& conn, std::string_view workspace_uuid, OpenDoc& doc,
                                std::span<const std::uint8_t> update) {
  TRY(save_doc_state(conn, workspace_uuid, doc));
  if (auto q = conn.execute("INSERT INTO pending_updates (workspace_uuid, payload) VALUES (?1, ?2)",
                            {workspace_uuid, db::Param(update)});
      !q)
    return fail(std::move(q.error()));
  // Rows that are in step with the document need only the tables the update touches.
  std::optional<crdt::Doc::TouchedEntries> touched;
  if (doc.rows_in_step)
    if (auto t = doc.doc.touched_entries(update)) touched = std::move(*t);
  auto rebuilt = touched ? rebuild_touched_rows(conn, doc.doc, workspace_uuid, *touched)
                         : rebuild_rows_from_doc(conn, doc.doc, workspace_uuid);
  TRY(rebuilt);
  emit_sync_rebuilt(workspace_uuid);
  sync_wake_signal().notify();
  return {};
}

void rollback_synced_edit(db::Connection& conn) {
  if (auto r = conn.execute("ROLLBACK"); !r) log::warn(kTarget, "ROLLBACK failed: {}", r.error());
}

Result<crdt::MapRef> doc_root(const crdt::Doc& doc, std::string_view name) {
  auto m = doc.root_map(name);
  if (!m || !m->is_map()) return fail(fmt::format("doc missing '{}' top-level map", name));
  return *m;
}

Result<void> with_synced_doc(db::Connection& conn, DocRegistry& registry, std::string_view workspace_uuid,
                             const SyncedChange& change) {
  // 1. The open document: the registry, else the stored state, else built from the rows.
  DocHandle handle;
  if (auto open = doc_registry_get(registry, workspace_uuid)) {
    handle = std::move(*open);
  } else {
    auto loaded = load_doc_state(conn, workspace_uuid);
    TRY_CTX("load state", loaded);
    if (*loaded) {
      handle = std::move(**loaded);
    } else {
      auto built = build_doc_from_sqlite(conn, workspace_uuid);
      TRY_CTX("build doc", built);
      handle = std::move(*built);
      // Nobody observed the build: its content reaches the server with the first stored edit.
      handle->build_unqueued = true;
    }
    doc_registry_insert(registry, std::string(workspace_uuid), handle);
  }

  // 2-4. Capture buffer, SQL transaction, observer.
  auto buffer = std::make_shared<UpdateBuffer>();
  TRY_CTX("BEGIN", conn.execute("BEGIN"));
  auto sub = subscribe_doc_updates(handle->doc, buffer);
  if (!sub) {
    rollback_synced_edit(conn);
    return fail("observe_update_v1: " + sub.error());
  }

  // 5. The change, in one write transaction of the document.
  Result<void> changed;
  {
    auto tx = handle->doc.transact();
    if (!tx) {
      changed = fail(tx.error());
    } else {
      try {
        changed = change(conn, handle->doc, *tx);
      } catch (const std::exception& e) {
        changed = fail(std::string(e.what()));
      }
      tx->commit();
    }
  }
  // 6. The observer goes.
  sub->reset();

  // 7. The captured bytes.
  std::vector<std::uint8_t> captured;
  {
    auto g = buffer->lock();
    if (!g) {
      rollback_synced_edit(conn);
      doc_registry_remove(registry, workspace_uuid);
      return fail("captured lock: " + g.error());
    }
    captured = std::move(**g);
  }
  // 8. A failed change: nothing of it stays, and the document is reloaded next time.
  if (!changed) {
    rollback_synced_edit(conn);
    doc_registry_remove(registry, workspace_uuid);
    return fail(std::move(changed.error()));
  }
  // 9. Nothing changed in the document: its SQL goes too.
  if (captured.empty()) {
    rollback_synced_edit(conn);
    return {};
  }
  // The first stored edit of a document built from rows sends the whole state (build and edit),
  // which applied to the server's (empty) state gives the same document.
  if (handle->build_unqueued) {
    auto full = handle->doc.encode_state_as_update();
    if (!full) {
      rollback_synced_edit(conn);
      doc_registry_remove(registry, workspace_uuid);
      return fail("observer: " + full.error());
    }
    captured = std::move(*full);
  }
  // 10. Store, queue, rebuild, announce, wake.
  if (auto c = commit_synced_edit(conn, workspace_uuid, *handle, captured); !c) {
    rollback_synced_edit(conn);
    doc_registry_remove(registry, workspace_uuid);
    return fail("observer: " + c.error());
  }
  // 11. COMMIT.
  if (auto c = conn.execute("COMMIT"); !c) {
    rollback_synced_edit(conn);
    doc_registry_remove(registry, workspace_uuid);
    return fail("COMMIT: " + c.error());
  }
  handle->build_unqueued = false;
  handle->rows_in_step = true;
  return {};
}

}  // namespace korvelan::sync
