#pragma once
// One synced edit: the rows and the workspace's sync document change inside one SQLite
// transaction, the document transaction's version-1 update is queued in `pending_updates`, the
// whole state is stored in `ydoc_state`, the rows are rebuilt from the document, "sync:rebuilt"
// is emitted and the sync engine is woken. Commands do not call it themselves: the edit helper
// (sync::edit, sync/edit.hpp) chooses the local or the synced road under one lock and runs the
// synced body's change through it (Edit::change), with the command's error prefix and log lines.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "dispatch/app_handle.hpp"
#include "platform/base/result.hpp"
#include "platform/crdt/doc.hpp"
#include "platform/runtime/poison.hpp"
#include "platform/runtime/signals.hpp"
#include "sync/doc_registry.hpp"
#include "sync/document.hpp"

namespace korvelan::sync {

// The bytes the update observer captures for one edit.
using UpdateBuffer = runtime::PoisonMutex<std::vector<std::uint8_t>>;

// Registers an observer that appends the v1 update of every committed write transaction of the
// document to `buffer` (nothing when the buffer's lock is poisoned). Dropping the handle ends it.
// Fails with the document library's text while a transaction is open.
Result<crdt::Subscription> subscribe_doc_updates(crdt::Doc& doc, std::shared_ptr<UpdateBuffer> buffer);

// Inside the caller's open SQL transaction: stores the whole state, queues `update`, rebuilds the
// workspace's rows from the document, emits "sync:rebuilt" and raises the wake signal. Returns the
// first database error unchanged (nothing emitted or raised then).
Result<void> commit_synced_edit(db::Connection& conn, std::string_view workspace_uuid, OpenDoc& doc,
                                std::span<const std::uint8_t> update);

// "ROLLBACK"; a failure is only logged ("ROLLBACK failed: {}").
void rollback_synced_edit(db::Connection& conn);

// The process-wide wake-up signal of the sync engine (created on first use; several raises before
// the engine waits count as one).
void init_sync_wake_signal();
runtime::WakeSignal& sync_wake_signal();

// The process-wide application handle through which the sync code broadcasts its events; set once
// when the application has started (a later set is ignored).
void set_sync_app_handle(std::shared_ptr<dispatch::AppHandle> app);

// Tells the windows that the workspace's rows were rebuilt; nothing before the application handle
// is set.
void emit_sync_rebuilt(std::string_view workspace_uuid);

// The change of one synced edit: runs inside the edit's one write transaction of the document and
// may run SQL on the connection.
using SyncedChange = std::function<Result<void>(db::Connection&, crdt::Doc&, crdt::Transaction&)>;

// The synced edit sequence. The caller holds the database lock for the whole call (and made its
// local-or-synced choice under that same lock). Errors: "load state: {}", "build doc: {}",
// "BEGIN: {}", "observe_update_v1: {}", the change's own text, "captured lock: {}", "observer: {}",
// "COMMIT: {}". After any failure the database holds what it held before; once the document may
// have changed it is dropped from the registry. A change that alters nothing in the document is
// rolled back (its SQL too) and succeeds.
Result<void> with_synced_doc(db::Connection& conn, DocRegistry& registry, std::string_view workspace_uuid,
                             const SyncedChange& change);

// A root map of the document that must exist: "doc missing '{name}' top-level map" otherwise.
Result<crdt::MapRef> doc_root(const crdt::Doc& doc, std::string_view name);

}  // namespace korvelan::sync
