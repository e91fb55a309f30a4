/*
 * Turns a workspace's SQLite rows into a CRDT document, and moves whole document states between
 * memory and the workspaces table. build_doc_from_sqlite defines the six root maps and opens one
 * write transaction. build_into then fills the maps, each entry keyed by its row uuid, in this
 * order: the workspace row, folders, folder variables, requests with nested headers and params,
 * environments and environment variables. save_doc_state stores the state as one encoded update,
 * and load_doc_state reads it back through apply_update_bytes. The registry helpers hold the
 * registry mutex only for a single find, insert or erase.
 */
#include "sync/document.hpp"

#include <fmt/format.h>

#include "db/rows.hpp"
#include "db/schema.hpp"
#include "db/sync_target.hpp"
#include "platform/text/ids.hpp"
#include "sync/entries.hpp"

namespace korvelan::sync {

// Every integer field of the document goes through here, so rows and entries store numbers in one
// form.
void set_doc_number(crdt::Transaction& tx, crdt::MapRef map, std::string_view key, std::int64_t v) {
  map.set(tx, key, crdt::integer_value(v));
}

namespace {

// Every row of one query, each handed to `each`; the first error ends it.
template <class F>
Result<void> for_rows(db::Connection& conn, std::string_view sql, db::Params params, F&& each) {
  // Prepares and binds, then steps one row at a time. The statement is only released when the
  // function returns, so `each` runs while it is still open.
  auto st = conn.prepare(sql);
  TRY(st);
  TRY(st->bind(params));
  for (;;) {
    auto has = st->step();
    TRY(has);
    // A false step means the rows are exhausted. With no rows at all, `each` never runs and the
    // result is success.
    if (!*has) return {};
    TRY(each(st->row()));
  }
}

Result<void> write_kv_rows(db::Connection& conn, crdt::Transaction& tx, crdt::MapRef list, std::string_view sql,
                           std::int64_t request_id) {
  return for_rows(conn, sql, {request_id}, [&](const db::Row& row) -> Result<void> {
    // Headers and params share this column shape: uuid, key, value, position, enabled. The SQL
    // passed in must select them in that order.
    auto cols = row.get_all<std::string, std::string, std::string, std::int64_t, std::int64_t>();
    TRY(cols);
    auto& [uuid, key, value, position, enabled] = *cols;
    // Each row becomes a map under `list` keyed by its uuid, so a repeated uuid writes into the
    // same key.
    auto e = list.insert_map(tx, uuid);
    e.set_string(tx, "key", key);
    e.set_string(tx, "value", value);
    set_doc_number(tx, e, "position", position);
    set_doc_number(tx, e, "enabled", enabled);
    return {};
  });
}

Result<void> build_into(db::Connection& conn, crdt::Doc& doc, crdt::Transaction& tx, std::int64_t ws_id,
                        const std::optional<keychain::Uuid128>& ws_key_id, std::string_view workspace_uuid,
                        keychain::Keychain* kc) {
  auto meta = *doc.root_map("workspace_metadata");
  auto folders = *doc.root_map("folders");
  auto requests = *doc.root_map("requests");
  auto environments = *doc.root_map("environments");
  auto env_vars = *doc.root_map("env_vars");
  auto folder_vars = *doc.root_map("folder_vars");

  // A failed lookup ends the build before any entry is written.
  auto ws = conn.query_row<std::pair<std::string, std::int64_t>>(
      "SELECT name, position FROM workspaces WHERE id = ?1", {ws_id}, [](const db::Row& row) -> Result<std::pair<std::string, std::int64_t>> {
        auto cols = row.get_all<std::string, std::int64_t>();
        TRY(cols);
        auto& [name, position] = *cols;
        return std::pair{name, position};
      });
  TRY(ws);
  meta.set_string(tx, "name", ws->first);
  set_doc_number(tx, meta, "position", ws->second);

  // Folders: rows are collected before the per-row parent lookups run.
  auto folder_rows = conn.query_map<db::FolderRow>(fmt::format("{} WHERE workspace_id = ?1", db::kFolderColumns),
                                                   {ws_id}, db::read_folder_row);
  TRY(folder_rows);
  auto folder_uuid_of = [&](std::int64_t id) {
    return conn.query_row<std::string>("SELECT uuid FROM folders WHERE id = ?1", {id},
                                       [](const db::Row& row) { return row.get<std::string>(0); });
  };
  for (const auto& f : *folder_rows) {
    // A folder without a uuid fails the whole build, because the uuid is its key in the folders
    // map.
    if (!f.uuid) return fail(fmt::format("folder {} has no uuid", f.id));
    // Stays empty for a top-level folder, so a root folder stores "" as its parent.
    std::string parent_uuid;
    if (f.parent_folder_id) {
      auto p = folder_uuid_of(*f.parent_folder_id);
      TRY(p);
      parent_uuid = *p;
    }
    auto e = folders.insert_map(tx, *f.uuid);
    e.set_string(tx, "name", f.name);
    e.set_string(tx, "parent_folder_uuid", parent_uuid);
    set_doc_number(tx, e, "position", f.position);
    e.set_string(tx, "slug", f.slug.value_or(""));
    e.set_string(tx, "doc", f.doc);
    e.set_string(tx, "pre_script", f.pre_script);
    e.set_string(tx, "post_script", f.post_script);
  }

  auto fv = for_rows(conn,
                     "SELECT v.uuid, f.uuid, COALESCE(v.key,''), COALESCE(v.value,''), v.position, COALESCE(v.is_secret, 0) "
                     "FROM folder_vars v JOIN folders f ON f.id = v.folder_id WHERE f.workspace_id = ?1",
                     {ws_id}, [&](const db::Row& row) -> Result<void> {
                       auto cols = row.get_all<std::string, std::string, std::string, std::string, std::int64_t, std::int64_t>();
                       TRY(cols);
                       auto& [uuid, owner, key, value, position, secret] = *cols;
                       auto e = folder_vars.insert_map(tx, uuid);
                       e.set_string(tx, "folder_uuid", owner);
                       e.set_string(tx, "key", key);
                       // A secret variable keeps its key, position and is_secret flag but no
                       // value. For example, a row with is_secret 1 and value "abc" gives an entry
                       // with no "value" field.
                       if (secret == 0) e.set_string(tx, "value", value);
                       set_doc_number(tx, e, "position", position);
                       set_doc_number(tx, e, "is_secret", secret);
                       return {};
                     });
  TRY(fv);

  // The rows are read first: no statement stays open across the per-row lookups.
  auto request_rows = db::select_requests(conn, "workspace_id = ?1", {ws_id});
  TRY(request_rows);
  for (const auto& q : *request_rows) {
    if (!q.uuid) return fail(db::missing_uuid_text("requests", q.id));
    std::string folder_uuid;
    if (q.folder_id) {
      // A missing folder row is no error here: the request is written as if at the root.
      if (auto f = folder_uuid_of(*q.folder_id)) folder_uuid = *f;
    }
    auto e = requests.insert_map(tx, *q.uuid);
    e.set_string(tx, "name", q.name);
    e.set_string(tx, "method", q.method);
    e.set_string(tx, "url", q.url);
    e.set_string(tx, "body", q.body.value_or(""));
    // A NULL body type is written as "json"; a NULL ssl_verify below is written as 1.
    e.set_string(tx, "body_type", q.body_type.value_or("json"));
    e.set_string(tx, "folder_uuid", folder_uuid);
    set_doc_number(tx, e, "position", q.position);
    e.set_string(tx, "pre_script", q.pre_script.value_or(""));
    e.set_string(tx, "post_script", q.post_script.value_or(""));
    const std::string auth = q.auth.value_or("");
    // The key id is the workspace uuid parsed as a 128-bit id. If it does not parse, a request
    // with non-empty auth fails the build, while a request without auth still goes on.
    if (!auth.empty() && !ws_key_id) return fail("no data_key for ws " + std::string(workspace_uuid));
    TRY(protect_request_auth(e, tx, ws_key_id.value_or(keychain::Uuid128{}), kc, auth));
    set_doc_number(tx, e, "ssl_verify", q.ssl_verify.value_or(1));
    // timeout_ms is set only when the row has one, so the field is absent rather than zero.
    if (q.timeout_ms) set_doc_number(tx, e, "timeout_ms", *q.timeout_ms);
    e.set_string(tx, "slug", q.slug.value_or(""));
    e.set_string(tx, "protocol", q.protocol);
    e.set_string(tx, "subprotocols", q.subprotocols);
    // Headers and params are nested maps inside the request entry and are queried per request id.
    // The enabled column falls back to 1 when NULL.
    TRY(write_kv_rows(conn, tx, e.insert_map(tx, "headers"),
                      "SELECT uuid, COALESCE(key,''), COALESCE(value,''), position, COALESCE(enabled, 1) FROM "
                      "request_headers WHERE request_id = ?1",
                      q.id));
    TRY(write_kv_rows(conn, tx, e.insert_map(tx, "params"),
                      "SELECT uuid, COALESCE(key,''), COALESCE(value,''), position, COALESCE(enabled, 1) FROM "
                      "request_params WHERE request_id = ?1",
                      q.id));
  }

  auto er = for_rows(conn, "SELECT uuid, name, position, color FROM environments WHERE workspace_id = ?1", {ws_id},
                     [&](const db::Row& row) -> Result<void> {
                       auto cols = row.get_all<std::string, std::string, std::int64_t, std::optional<std::string>>();
                       TRY(cols);
                       auto& [uuid, name, position, color] = *cols;
                       auto e = environments.insert_map(tx, uuid);
                       e.set_string(tx, "name", name);
                       set_doc_number(tx, e, "position", position);
                       // color is nullable and is left out of the entry when NULL.
                       if (color) e.set_string(tx, "color", *color);
                       return {};
                     });
  TRY(er);

  // The last table's result is the build's result, so an error here also reaches
  // build_doc_from_sqlite's TRY.
  return for_rows(conn,
                  "SELECT v.uuid, e.uuid, COALESCE(v.key,''), COALESCE(v.value,''), v.is_secret, v.position FROM "
                  "env_vars v JOIN environments e ON e.id = v.env_id WHERE e.workspace_id = ?1",
                  {ws_id}, [&](const db::Row& row) -> Result<void> {
                    auto cols = row.get_all<std::string, std::string, std::string, std::string, std::int64_t, std::int64_t>();
                    TRY(cols);
                    auto& [uuid, owner, key, value, secret, position] = *cols;
                    auto e = env_vars.insert_map(tx, uuid);
                    e.set_string(tx, "env_uuid", owner);
                    e.set_string(tx, "key", key);
                    if (secret == 0) e.set_string(tx, "value", value);
                    set_doc_number(tx, e, "is_secret", secret);
                    set_doc_number(tx, e, "position", position);
                    return {};
                  });
}

}  // namespace

Result<DocHandle> build_doc_from_sqlite(db::Connection& conn, std::string_view workspace_uuid, keychain::Keychain* kc) {
  auto handle = std::make_shared<OpenDoc>();
  // Runs before any row is read, so a failure here returns before a document is touched.
  TRY(db::backfill_uuids(conn));
  auto ws_id = conn.query_row<std::int64_t>("SELECT id FROM workspaces WHERE uuid = ?1", {workspace_uuid},
                                            [](const db::Row& row) { return row.get<std::int64_t>(0); });
  TRY(ws_id);
  // Defines the root maps outside the write transaction, in the same kRootMaps order that
  // load_doc_state uses.
  for (auto name : kRootMaps) handle->doc.get_or_insert_map(name);
  auto tx = handle->doc.transact();
  TRY(tx);
  // `kc` is passed through unchanged; a null keychain is handled inside protect_request_auth.
  auto built = build_into(conn, handle->doc, *tx, *ws_id, text::parse_uuid(workspace_uuid), workspace_uuid, kc);
  // The transaction is committed even when the build failed, but the handle is then dropped
  // without being returned.
  tx->commit();
  TRY(built);  // the partly written document is dropped
  return handle;
}

Result<std::size_t> save_doc_state(db::Connection& conn, std::string_view workspace_uuid, const OpenDoc& doc) {
  // Encodes the entire state rather than a delta, so the stored blob alone rebuilds the document.
  auto state = doc.doc.encode_state_as_update();
  TRY(state);
  // An unknown workspace uuid updates no row, and the result is 0 rather than an error.
  return conn.execute("UPDATE workspaces SET ydoc_state = ?1 WHERE uuid = ?2",
                      {std::span<const std::uint8_t>(*state), workspace_uuid});
}

Result<void> apply_update_bytes(OpenDoc& doc, std::span<const std::uint8_t> bytes) {
  // Decoding completes before a transaction opens, so bad bytes never open a write on the
  // document.
  auto update = crdt::Update::decode_v1(bytes);
  TRY_CTX("decode", update);
  auto tx = doc.doc.transact();
  TRY_CTX("apply", tx);
  TRY_CTX("apply", tx->apply_update(std::move(*update)));
  return {};
}

Result<std::optional<DocHandle>> load_doc_state(db::Connection& conn, std::string_view workspace_uuid) {
  auto state = conn.query_row<std::optional<db::Blob>>("SELECT ydoc_state FROM workspaces WHERE uuid = ?1",
                                                       {workspace_uuid},
                                                       [](const db::Row& row) { return row.get<std::optional<db::Blob>>(0); });
  TRY(state);
  // Both NULL and an empty blob count as "no stored state", and the caller gets an empty optional.
  if (!*state || (*state)->empty()) return std::optional<DocHandle>();
  auto handle = std::make_shared<OpenDoc>();
  TRY(apply_update_bytes(*handle, **state));
  // Defined after the update is applied, so a stored state that lacks some root map still has all
  // six.
  for (auto name : kRootMaps) handle->doc.get_or_insert_map(name);
  return std::optional<DocHandle>(std::move(handle));
}

// A poisoned lock answers none, the same as a missing workspace.
std::optional<DocHandle> doc_registry_get(DocRegistry& registry, std::string_view workspace_uuid) {
  auto g = registry.lock();
  if (!g) return std::nullopt;
  auto it = (*g)->find(std::string(workspace_uuid));
  if (it == (*g)->end()) return std::nullopt;
  // Returns a copy of the shared pointer, so the caller keeps the document alive even if the entry
  // is removed later.
  return it->second;
}

// operator[] replaces any document already held under the same uuid.
void doc_registry_insert(DocRegistry& registry, std::string workspace_uuid, DocHandle doc) {
  auto g = registry.lock();
  if (!g) return;
  (**g)[std::move(workspace_uuid)] = std::move(doc);
}

// Erasing a uuid that is not present does nothing.
void doc_registry_remove(DocRegistry& registry, std::string_view workspace_uuid) {
  auto g = registry.lock();
  if (!g) return;
  (*g)->erase(std::string(workspace_uuid));
}

}  // namespace korvelan::sync
