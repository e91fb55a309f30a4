/*
 * Builds the resolvers that edit() and edit_locked() run under the database lock. Each lambda
 * captures its arguments by value, copying the table name into a std::string, so the resolver
 * stays usable after the caller's arguments are gone.
 */
#include "sync/edit.hpp"

namespace korvelan::sync {

EditTarget EditTarget::workspace(std::int64_t workspace_id) {
  return {[workspace_id](db::Connection& conn) -> Result<db::EntitySyncTarget> {
    auto t = db::lookup_sync_target(conn, workspace_id);
    TRY(t);
    return db::EntitySyncTarget{workspace_id, std::move(t->workspace_uuid), t->synced, std::nullopt};
  }};
}

EditTarget EditTarget::entity(std::string_view table, std::int64_t id) {
  // The table name is copied because the string_view may not outlive the returned EditTarget.
  return {[table = std::string(table), id](db::Connection& conn) -> Result<db::EntitySyncTarget> {
    auto t = db::resolve_entity_sync_target(conn, table, id);
    TRY(t);
    // Only synced workspaces need the entity uuid; a local edit works through row ids.
    if (t->synced && !t->entity_uuid) return fail(db::missing_uuid_text(table, id));
    return t;
  }};
}

EditTarget EditTarget::workspace_of(std::string_view table, std::int64_t id) {
  return {[table = std::string(table), id](db::Connection& conn) -> Result<db::EntitySyncTarget> {
    auto t = db::resolve_entity_sync_target(conn, table, id);
    TRY(t);
    // Drops the entity uuid, so a synced edit never fails for an item that has none.
    t->entity_uuid.reset();
    return t;
  }};
}

EditTarget EditTarget::folder_or_workspace(std::optional<std::int64_t> folder, std::int64_t workspace_id) {
  return {[folder, workspace_id](db::Connection& conn) -> Result<db::EntitySyncTarget> {
    std::int64_t ws = workspace_id;
    if (folder)
      if (auto f = db::workspace_of(conn, "folders", *folder)) ws = *f;
    return workspace(ws).resolve(conn);
  }};
}

Result<void> Edit::change(const SyncedChange& c) const {
  // Adds the "{command} synced" context to any error from with_synced_doc.
  TRY_CTX(context(), with_synced_doc(conn, registry, target.workspace_uuid, c));
  return {};
}

}  // namespace korvelan::sync
