// Storing imported trees and environments, and the replace-mode deletes before them.
#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "commands/import/import.hpp"
#include "db/access.hpp"
#include "db/rows.hpp"
#include "db/sync_target.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ids.hpp"
#include "services/environment_rows.hpp"
#include "services/folder_tree.hpp"
#include "services/free_names.hpp"
#include "sync/edit.hpp"
#include "sync/synced_deletes.hpp"
#include "sync/write_workspace.hpp"

namespace korvelan::commands::import {

namespace {

// The log target and edit target of every store step in this file, whichever command runs it.
constexpr std::string_view kImportersTarget = "korvelan_lib::importers";

// New random version-4 uuids for the rows of one import, lower-case 8-4-4-4-12: the random
// bytes come from the program's generator, drawn for 64 uuids at a time rather than row by row.
class ImportRowUuids {
 public:
  // Takes the next 16 bytes of the pool, refilling all 1024 bytes once they are used up, then
  // forces the version-4 and variant bits and formats the bytes as hex.
  std::string next() {
    // The pool holds exactly 64 uuids' bytes and used_ moves in steps of 16, so it lands exactly
    // on the pool's size and equality is enough to detect the end.
    if (used_ == pool_.size()) {
      text::random_bytes(pool_);
      used_ = 0;
    }
    std::uint8_t* b = pool_.data() + used_;
    used_ += 16;
    // Sets the high nibble of byte 6 to 4: for example 0xA7 becomes 0x47.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    // Sets the top two bits of byte 8 to 10: for example 0xC3 becomes 0x83.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    constexpr char kHex[] = "0123456789abcdef";
    // The string is prefilled with dashes, so the loop only skips one position before bytes 4, 6,
    // 8 and 10; 32 hex digits plus 4 dashes make 36 characters.
    std::string out(36, '-');
    std::size_t at = 0;
    for (int i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
      out[at++] = kHex[b[i] >> 4];
      out[at++] = kHex[b[i] & 0x0F];
    }
    return out;
  }

 private:
  std::array<std::uint8_t, 16 * 64> pool_{};
  // used_ starts at the end so the first next() fills the pool; a generator never asked for a uuid
  // draws no random bytes.
  std::size_t used_ = pool_.size();
};

constexpr std::string_view kImportHeaderInsert =
    "INSERT INTO request_headers (request_id, key, value, enabled, position, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kImportParamInsert =
    "INSERT INTO request_params (request_id, key, value, enabled, position, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// The header or parameter rows of a request inserted just before, at positions 0, 1, ... The
// rows a general save of a request's rows would delete first cannot exist: request ids are
// AUTOINCREMENT keys, never given twice.
Result<void> insert_imported_pairs(db::Connection& conn, std::string_view insert, std::int64_t request_id,
                                   const std::vector<importers::KeyValue>& pairs, ImportRowUuids& uuids) {
  // Each row's position is its index in the list, starting at 0.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& kv = pairs[i];
    // enabled is stored as 1 or 0.
    TRY(conn.execute(insert, {request_id, kv.key, kv.value, kv.enabled ? 1 : 0, static_cast<std::int64_t>(i),
                              uuids.next()}));
  }
  return {};
}

// Inserts one request row and then its headers and its params on the caller's connection, and
// returns the new request's row id.
Result<std::int64_t> insert_request_subtree(db::Connection& conn, const importers::ImportRequest& request,
                                            std::int64_t folder_id, std::int64_t position, std::int64_t workspace_id,
                                            ImportRowUuids& uuids) {
  std::optional<std::string> auth;
  // auth is stored as JSON text, or NULL when the request has none.
  if (request.auth) auth = request_auth::auth_config_to_json(*request.auth);
  // An explicit body_type wins; otherwise a present body means "json" and no body "none", so a
  // request with body "{}" and no body_type is stored as json.
  const std::string body_type = request.body_type ? *request.body_type : request.body ? "json" : "none";
  // Request scripts stay optional and may be stored as NULL, whereas folder scripts below fall
  // back to an empty string.
  const auto pre = importers::stored_script(request.script_prefix, request.pre_script);
  const auto post = importers::stored_script(request.script_prefix, request.post_script);
  TRY(conn.execute(
      "INSERT INTO requests (name, method, url, body, body_type, folder_id, position, pre_script, post_script, auth, "
      "workspace_id, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      {request.name, request.method, request.url, request.body, body_type, folder_id, position, pre, post, auth,
       workspace_id, uuids.next()}));
  // Read right after the request insert, before the header and param inserts change the last row
  // id.
  const std::int64_t id = conn.last_insert_rowid();
  TRY(insert_imported_pairs(conn, kImportHeaderInsert, id, request.headers, uuids));
  TRY(insert_imported_pairs(conn, kImportParamInsert, id, request.params, uuids));
  return id;
}

// Inserts a folder at the caller's next position, its requests at 0 to n-1, and its sub-folders
// from n on; for example, 3 requests and 2 sub-folders put the sub-folders at positions 3 and 4.
// The recursion is as deep as the tree.
Result<void> insert_folder_subtree(db::Connection& conn, const importers::ImportFolder& folder, std::int64_t parent_id,
                                   std::int64_t& position, std::int64_t workspace_id, ImportRowUuids& uuids) {
  // Post-increment: this folder takes the current value and the caller's next sibling gets the one
  // after it.
  const std::int64_t pos = position++;
  TRY(conn.execute(
      "INSERT INTO folders (name, parent_folder_id, position, doc, pre_script, post_script, workspace_id, uuid) "
      "VALUES (?1, ?2, ?3, '', ?4, ?5, ?6, ?7)",
      {folder.name, parent_id, pos, importers::stored_script(folder.script_prefix, folder.pre_script).value_or(""),
       importers::stored_script(folder.script_prefix, folder.post_script).value_or(""), workspace_id, uuids.next()}));
  const std::int64_t id = conn.last_insert_rowid();
  for (std::size_t i = 0; i < folder.requests.size(); ++i)
    TRY(insert_request_subtree(conn, folder.requests[i], id, static_cast<std::int64_t>(i), workspace_id, uuids));
  // A counter of this folder's own, shared by its sub-folders, so their positions follow its
  // requests.
  std::int64_t counter = static_cast<std::int64_t>(folder.requests.size());
  for (const auto& sub : folder.folders) TRY(insert_folder_subtree(conn, sub, id, counter, workspace_id, uuids));
  return {};
}

// The lock is held only for the lookup and is released when this returns.
Result<db::SyncTarget> sync_target_of(db::DbMutex& db, std::int64_t workspace_id) {
  auto conn = db.lock();
  TRY(conn);
  return db::lookup_sync_target(**conn, workspace_id);
}

// One synced edit of the workspace whose change runs `step` on the connection and then writes
// the workspace's rows into the document.
Result<void> synced_step(db::DbMutex& db, sync::DocRegistry& registry, std::string_view command,
                         std::int64_t workspace_id, const std::function<Result<void>(db::Connection&)>& step) {
  // Reached when the edit finds the workspace no longer synced, although the caller saw it synced;
  // the step then fails instead of writing locally.
  auto local = [&](const sync::Edit& e) -> Result<void> {
    return fail(fmt::format("workspace {} is no longer synced", e.workspace_id()));
  };
  auto synced = [&](const sync::Edit& e) -> Result<void> {
    // The step and the document write run in the same change; a failing step returns before the
    // document is written.
    return e.change([&](db::Connection& conn, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
      TRY(step(conn));
      // TRY_CTX labels a failure of the document write with this name.
      TRY_CTX("upsert_sqlite_rows_to_open_doc", sync::write_workspace_to_doc(conn, doc, tx, e.target.workspace_uuid));
      return {};
    });
  };
  return sync::edit(db, registry, {command, kImportersTarget}, sync::EditTarget::workspace(workspace_id), local, synced);
}

// Top-level folders and top-level requests share one position sequence, and this returns one past
// the highest: folders at 0 and 2 and a request at 5 give 6; an empty top level gives -1 + 1 = 0.
std::int64_t root_position(db::Connection& conn, std::int64_t workspace_id) {
  auto pos = conn.query_row<std::int64_t>(
      "SELECT COALESCE(MAX(pos), -1) + 1 FROM (SELECT position AS pos FROM folders WHERE parent_folder_id IS NULL "
      "AND workspace_id = ?1 UNION ALL SELECT position AS pos FROM requests WHERE folder_id IS NULL AND "
      "workspace_id = ?1)",
      {workspace_id}, db::read_i64);
  // A failed query yields 0 rather than an error.
  return pos ? *pos : 0;
}

struct RootFolder {
  std::int64_t id = 0;
  std::string uuid;
};

// Inserts the top-level folder that holds an import, with a free name derived from the tree's
// name, at the end of the top level; its uuid comes from db::new_uuid, and the uuid is kept so
// that a synced cleanup can delete it.
Result<RootFolder> insert_root_folder(db::Connection& conn, const std::string& base, std::int64_t workspace_id) {
  auto name = services::unique_root_folder_name(conn, base, workspace_id);
  TRY(name);
  const std::int64_t pos = root_position(conn, workspace_id);
  RootFolder root{0, db::new_uuid()};
  TRY(conn.execute(
      "INSERT INTO folders (name, parent_folder_id, position, doc, pre_script, post_script, workspace_id, uuid) "
      "VALUES (?1, NULL, ?2, '', '', '', ?3, ?4)",
      {*name, pos, workspace_id, root.uuid}));
  root.id = conn.last_insert_rowid();
  return root;
}

// The top level of a tree under its root folder: the requests at positions 0, 1, ..., then the
// folders with their subtrees after them. Each of these pieces is an insert that `run_piece` runs
// on a connection: the local store runs them all in its one transaction, the synced store each in
// a synced edit of its own. A piece may run more than once; it computes its position afresh.
template <class RunPiece>
Result<void> insert_top_level(const importers::ImportTree& tree, std::int64_t root_id, std::int64_t workspace_id,
                              ImportRowUuids& uuids, RunPiece&& run_piece) {
  // The request count is also the offset where the folders' positions begin.
  const auto requests = static_cast<std::int64_t>(tree.requests.size());
  for (std::int64_t i = 0; i < requests; ++i)
    TRY(run_piece([&](db::Connection& conn) -> Result<void> {
      TRY(insert_request_subtree(conn, tree.requests[static_cast<std::size_t>(i)], root_id, i, workspace_id, uuids));
      return {};
    }));
  for (std::size_t k = 0; k < tree.folders.size(); ++k)
    TRY(run_piece([&](db::Connection& conn) -> Result<void> {
      // The position is computed inside the piece, so running it again yields the same position;
      // insert_folder_subtree only advances this local copy.
      std::int64_t position = requests + static_cast<std::int64_t>(k);
      return insert_folder_subtree(conn, tree.folders[k], root_id, position, workspace_id, uuids);
    }));
  return {};
}

// Holds the lock for the whole store, so the root folder and every piece are inside the one
// transaction.
Result<void> persist_local(db::DbMutex& db, std::int64_t workspace_id, const importers::ImportTree& tree) {
  auto guard = db.lock();
  TRY(guard);
  return db::with_transaction(**guard, [&](db::Connection& conn) -> Result<void> {
    auto root = insert_root_folder(conn, tree.name, workspace_id);
    TRY(root);
    // A single uuid generator serves the whole import.
    ImportRowUuids uuids;
    // Here run_piece just calls each piece on the transaction's connection.
    return insert_top_level(tree, root->id, workspace_id, uuids, [&](const auto& piece) { return piece(conn); });
  });
}

// Each piece is its own synced edit, and the first failing piece stops the loop; the pieces stored
// before it remain until the caller's cleanup removes them.
Result<void> persist_import_children_synced(db::DbMutex& db, sync::DocRegistry& registry, std::string_view command,
                                            const importers::ImportTree& tree, std::int64_t root_id,
                                            std::int64_t workspace_id) {
  ImportRowUuids uuids;
  return insert_top_level(tree, root_id, workspace_id, uuids, [&](const auto& piece) {
    return synced_step(db, registry, command, workspace_id, piece);
  });
}

}  // namespace

// The public row inserts each create their own uuid generator.
Result<std::int64_t> insert_imported_request(db::Connection& conn, const importers::ImportRequest& request,
                                             std::int64_t folder_id, std::int64_t position, std::int64_t workspace_id) {
  ImportRowUuids uuids;
  return insert_request_subtree(conn, request, folder_id, position, workspace_id, uuids);
}

Result<void> insert_imported_folder(db::Connection& conn, const importers::ImportFolder& folder, std::int64_t parent_id,
                                    std::int64_t& position, std::int64_t workspace_id) {
  ImportRowUuids uuids;
  return insert_folder_subtree(conn, folder, parent_id, position, workspace_id, uuids);
}

// Reads the sync target first; a local workspace stores everything in one transaction, while a
// synced one inserts the root folder in an edit of its own and then the pieces.
Result<void> persist_import_tree_split(db::DbMutex& db, sync::DocRegistry& registry, std::string_view command,
                                       std::int64_t workspace_id, const importers::ImportTree& tree) {
  auto target = sync_target_of(db, workspace_id);
  TRY(target);
  if (!target->synced) return persist_local(db, workspace_id, tree);

  RootFolder root;
  // If the root folder's edit fails, nothing has been stored, so its error returns with no
  // cleanup.
  TRY(synced_step(db, registry, command, workspace_id, [&](db::Connection& conn) -> Result<void> {
    auto r = insert_root_folder(conn, tree.name, workspace_id);
    TRY(r);
    // The id and uuid are copied out for the pieces and for the cleanup.
    root = *r;
    return {};
  }));
  auto children = persist_import_children_synced(db, registry, command, tree, root.id, workspace_id);
  if (children) return {};
  log::warn(kImportersTarget, "[io] persist_import_tree_split: import failed ({}); rolling back partial collection",
            children.error());
  // Deletes the root folder with its subtree: by id when the edit finds the workspace local, by
  // uuid in the document when it is still synced.
  auto cleanup = sync::edit(
      db, registry, {command, kImportersTarget}, sync::EditTarget::workspace(workspace_id),
      [&](const sync::Edit& e) -> Result<void> { return services::delete_folder_tree(e.conn, root.id); },
      [&](const sync::Edit& e) -> Result<void> { return sync::delete_folder_synced(e, root.uuid); });
  // A failed cleanup is only logged; the pieces' error is what the command returns either way.
  if (!cleanup)
    log::error(kImportersTarget, "[io] persist_import_tree_split: compensating cleanup failed: {}", cleanup.error());
  return children;
}

namespace {

// Deletes from a synced workspace's document, one synced edit each, the rows that `select_uuid`
// finds for (name, workspace id); the uuids are read under the lock first (NULL ones left out).
template <class RemoveOne>
Result<void> delete_synced_by_name(db::DbMutex& db, sync::DocRegistry& registry, std::string_view command,
                                   std::int64_t workspace_id, const std::string& select_uuid, const std::string& name,
                                   RemoveOne remove_one) {
  // The uuids are read under one lock, and that lock is released before the edits, each of which
  // is given the mutex.
  std::vector<std::string> uuids;
  {
    auto guard = db.lock();
    TRY(guard);
    auto rows = (**guard).query_map<std::optional<std::string>>(
        select_uuid, {name, workspace_id},
        [](const db::Row& r) -> Result<std::optional<std::string>> { return r.get<std::optional<std::string>>(0); });
    TRY(rows);
    // Rows whose uuid is NULL are left out, so they are not deleted.
    for (auto& u : *rows)
      if (u) uuids.push_back(std::move(*u));
  }
  // Stops at the first failed delete; the deletes that already ran stay done.
  for (const auto& uuid : uuids)
    TRY(sync::edit(
        db, registry, {command, kImportersTarget}, sync::EditTarget::workspace(workspace_id),
        [&](const sync::Edit& e) -> Result<void> {
          return fail(fmt::format("workspace {} is no longer synced", e.workspace_id()));
        },
        [&](const sync::Edit& e) -> Result<void> { return remove_one(e, uuid); }));
  return {};
}

}  // namespace

Result<void> replace_existing_root_folder(db::DbMutex& db, sync::DocRegistry& registry, std::string_view command,
                                          std::int64_t workspace_id, const std::string& name) {
  auto target = sync_target_of(db, workspace_id);
  TRY(target);
  // The {} is filled with the column: id for a local workspace, uuid for a synced one.
  constexpr std::string_view kSelect =
      "SELECT {} FROM folders WHERE name = ?1 AND parent_folder_id IS NULL AND workspace_id = ?2";
  if (!target->synced) {
    auto guard = db.lock();
    TRY(guard);
    db::Connection& conn = **guard;
    auto ids = conn.query_map<std::int64_t>(fmt::format(kSelect, "id"), {name, workspace_id}, db::read_i64);
    TRY(ids);
    // There is no transaction around these deletes: a failure stops the loop, and the folders
    // deleted before it stay deleted.
    for (auto id : *ids) TRY(services::delete_folder_tree(conn, id));
    return {};
  }
  return delete_synced_by_name(db, registry, command, workspace_id, fmt::format(kSelect, "uuid"), name,
                               sync::delete_folder_synced);
}

Result<void> delete_same_named_environments(db::DbMutex& db, sync::DocRegistry& registry, std::string_view command,
                                            std::int64_t workspace_id, const std::string& name) {
  auto target = sync_target_of(db, workspace_id);
  TRY(target);
  if (!target->synced) {
    auto guard = db.lock();
    TRY(guard);
    db::Connection& conn = **guard;
    auto ids = conn.query_map<std::int64_t>("SELECT id FROM environments WHERE name = ?1 AND workspace_id = ?2",
                                            {name, workspace_id}, db::read_i64);
    TRY(ids);
    // As with folders, no transaction spans these deletes, and the first failure stops the loop.
    for (auto id : *ids) TRY(services::delete_environment_rows(conn, id));
    return {};
  }
  return delete_synced_by_name(db, registry, command, workspace_id,
                               "SELECT uuid FROM environments WHERE name = ?1 AND workspace_id = ?2", name,
                               sync::delete_environment_synced);
}

Result<void> upsert_environment_rows_to_open_doc(db::DbMutex& db, sync::DocRegistry& registry,
                                                 std::string_view command, std::int64_t workspace_id,
                                                 const std::vector<importers::ImportEnvironment>& envs) {
  // Converts the imported environments into service rows (name and each variable's key, value and
  // secret flag) before any lock is taken.
  std::vector<services::ImportedEnvironment> rows;
  rows.reserve(envs.size());
  for (const auto& env : envs) {
    services::ImportedEnvironment r{env.name, {}};
    for (const auto& v : env.vars) r.vars.push_back({v.key, v.value, v.is_secret});
    rows.push_back(std::move(r));
  }
  auto target = sync_target_of(db, workspace_id);
  TRY(target);
  // Synced: all environments in one synced edit, which also writes the workspace's rows into the
  // document.
  if (target->synced)
    return synced_step(db, registry, command, workspace_id, [&](db::Connection& conn) {
      return services::insert_environment_with_vars(conn, rows, workspace_id);
    });
  auto guard = db.lock();
  TRY(guard);
  // Local: all environments in one transaction under the lock.
  return db::with_transaction(**guard, [&](db::Connection& conn) {
    return services::insert_environment_with_vars(conn, rows, workspace_id);
  });
}

}  // namespace korvelan::commands::import
