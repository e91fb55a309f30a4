#pragma once
// One edit of a workspace's rows, local or synced: the database lock is taken once, the edit's
// workspace is found under it, and the same lock scope then runs either the local body (plain SQL
// on the rows) or the synced body (a change of the sync document through with_synced_doc, whose
// rebuild writes the rows). A workspace that becomes synced in between can never take a local
// change.
//
//   return sync::edit(db, registry, {"rename_environment", kTarget},
//       sync::EditTarget::entity("environments", id),
//       [&](const sync::Edit& e) -> Result<void> {            // local workspace
//         TRY(e.conn.execute("UPDATE environments SET name = ?1 WHERE id = ?2", {name, id}));
//         e.info("environment renamed id={}", id);
//         return {};
//       },
//       [&](const sync::Edit& e) -> Result<void> {            // synced workspace
//         TRY(e.change([&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
//           ...                                               // errors: "rename_environment synced: {}"
//         }));
//         e.info("environment renamed (synced) id={}", id);
//         return {};
//       });
//
// Code that already holds the lock (an import inside its own scope, say) calls edit_locked with
// the connection. Both bodies return the same Result type; the synced body may read rows before
// and after its change (under the same lock).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/sync_target.hpp"
#include "platform/base/result.hpp"
#include "platform/log/log.hpp"
#include "sync/doc_registry.hpp"
#include "sync/with_synced_doc.hpp"

namespace korvelan::sync {

// The command's name (it starts every error of the synced road: "{command} synced: {error}") and
// the module path its log lines go to.
struct EditSpec {
  std::string_view command;
  std::string_view log_target;
};

// How an edit finds its workspace, run under the lock.
struct EditTarget {
  std::function<Result<db::EntitySyncTarget>(db::Connection&)> resolve;

  // The workspace itself: "Query returned no rows" when it does not exist.
  static EditTarget workspace(std::int64_t workspace_id);
  // One folder, request or environment (`table` "folders", "requests" or "environments"): its
  // workspace, and its uuid, which a synced item must have ("{kind} {id} in synced workspace has
  // no uuid" otherwise).
  static EditTarget entity(std::string_view table, std::int64_t id);
  // The workspace an item of `table` lies in; the item's uuid is not needed.
  static EditTarget workspace_of(std::string_view table, std::int64_t id);
  // The workspace of `folder` when it names a folder, else `workspace_id` (a new item whose
  // folder decides where it goes).
  static EditTarget folder_or_workspace(std::optional<std::int64_t> folder, std::int64_t workspace_id);
};

// What the bodies see: the locked connection and where the edit goes.
struct Edit {
  db::Connection& conn;
  DocRegistry& registry;
  const db::EntitySyncTarget& target;
  EditSpec spec;

  // The synced change (with_synced_doc on the target's workspace); a failure comes back as
  // "{command} synced: {error}".
  Result<void> change(const SyncedChange& change) const;
  // "{command} synced", for errors of the synced road outside the change (TRY_CTX).
  std::string context() const { return fmt::format("{} synced", spec.command); }
  // The uuid of the edited entity (set on the synced road of an entity target).
  const std::string& entity_uuid() const { return *target.entity_uuid; }
  std::int64_t workspace_id() const { return target.workspace_id; }

  // An INFO line under the command's log target.
  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    log::info(spec.log_target, f, std::forward<Args>(args)...);
  }
};

// The edit with the lock already held by the caller.
template <class Local, class Synced>
auto edit_locked(db::Connection& conn, DocRegistry& registry, EditSpec spec, const EditTarget& where, Local&& local,
                 Synced&& synced) -> std::invoke_result_t<Local&, const Edit&> {
  auto target = where.resolve(conn);
  TRY(target);
  const Edit e{conn, registry, *target, spec};
  if (!target->synced) return local(e);
  return synced(e);
}

// The edit: lock, find the workspace, then the local or the synced body under that one lock.
template <class Local, class Synced>
auto edit(db::DbMutex& db, DocRegistry& registry, EditSpec spec, const EditTarget& where, Local&& local,
          Synced&& synced) -> std::invoke_result_t<Local&, const Edit&> {
  auto conn = db.lock();
  TRY(conn);
  return edit_locked(**conn, registry, spec, where, std::forward<Local>(local), std::forward<Synced>(synced));
}

}  // namespace korvelan::sync
