/*
 * Implements the request commands: create, update, rename, delete, duplicate, move and reorder,
 * plus folder move and reorder. Each public command calls sync::edit with a target and two
 * handlers. The first writes SQL rows for a local workspace. The second changes the workspace's
 * CRDT document through e.change, and the rows are then read back from the database.
 * put_request_content is the single writer of a synced request entry, used by create, duplicate
 * and update. move_item and the reorder helpers share the parent, workspace and ancestry checks so
 * that both paths reject the same inputs.
 */
#include "commands/requests/requests.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "db/access.hpp"
#include "db/identity.hpp"
#include "db/sync_target.hpp"
#include "keychain/keychain.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ids.hpp"
#include "sync/document.hpp"
#include "sync/edit.hpp"
#include "sync/entries.hpp"

namespace korvelan::commands::requests {

using db::check_not_below;
using db::check_parent;
using db::folder_uuid;
using db::read_i64;
using db::read_opt_text;
using db::read_request;
using db::some;
using db::workspace_of;
using sync::doc_entry;
using sync::put_kv_rows_in_doc;
using Json = nlohmann::ordered_json;


namespace {

// These are log targets. Each is paired with a command name in an edit's spec, and kCrud is also
// passed straight to log::info.
constexpr std::string_view kCrud = "korvelan_lib::commands::requests::crud";
constexpr std::string_view kReqMove = "korvelan_lib::commands::requests::movement";
constexpr std::string_view kReqDup = "korvelan_lib::commands::requests::duplicate";
constexpr std::string_view kFolderMove = "korvelan_lib::commands::folders::movement";

// The content fields of a request entry, in the entry's key order after "url"; the auth is
// sealed under the workspace's data key.
Result<void> put_request_content(crdt::MapRef e, crdt::Transaction& tx, const keychain::Uuid128& ws_key,
                                 const RequestContent& c, std::optional<std::string_view> folder_text,
                                 std::optional<std::int64_t> position, const std::string* slug) {
  e.set_string(tx, "method", c.method);
  e.set_string(tx, "url", c.url);
  // Absent optional fields are stored with their defaults: an empty body and scripts, body type
  // "json", ssl_verify on, protocol "http", and no subprotocols.
  e.set_string(tx, "body", c.body.value_or(""));
  e.set_string(tx, "body_type", c.body_type.value_or("json"));
  // Folder and position are written only when given. update_request passes neither, so an update
  // keeps the entry's place in the tree.
  if (folder_text) e.set_string(tx, "folder_uuid", std::string(*folder_text));
  if (position) sync::set_doc_number(tx, e, "position", *position);
  e.set_string(tx, "pre_script", c.pre_script.value_or(""));
  e.set_string(tx, "post_script", c.post_script.value_or(""));
  // With no auth an empty string is sealed. A sealing failure returns the error at once, after the
  // earlier keys were already set in this transaction.
  const std::string auth = c.auth ? request_auth::auth_config_to_json(*c.auth) : std::string();
  auto kc = keychain::global_keychain();
  TRY(sync::protect_request_auth(e, tx, ws_key, kc.get(), auth));
  sync::set_doc_number(tx, e, "ssl_verify", c.ssl_verify.value_or(true) ? 1 : 0);
  // The key is removed rather than left alone when no timeout is given. An update that clears the
  // timeout therefore leaves no stale value in the entry.
  if (c.timeout_ms)
    sync::set_doc_number(tx, e, "timeout_ms", *c.timeout_ms);
  else
    e.remove(tx, "timeout_ms");
  if (slug) e.set_string(tx, "slug", *slug);
  e.set_string(tx, "protocol", c.protocol.value_or("http"));
  // Subprotocols are stored as JSON text, for example {"graphql-ws"} becomes ["graphql-ws"] and an
  // absent list becomes [].
  e.set_string(tx, "subprotocols", json::dump(Json(c.subprotocols.value_or(std::vector<std::string>{}))));
  put_kv_rows_in_doc(e.insert_map(tx, "headers"), tx, c.headers);
  put_kv_rows_in_doc(e.insert_map(tx, "params"), tx, c.params);
  return {};
}

// Parses the workspace uuid text into the 128-bit key used to seal request auth. Unparsable text
// fails with the offending value in the message.
Result<keychain::Uuid128> workspace_key(const std::string& workspace_uuid) {
  auto k = text::parse_uuid(workspace_uuid);
  if (!k) return fail(fmt::format("invalid workspace uuid {}", workspace_uuid));
  return *k;
}

// The next position of a moved item: over its own table, same parent, every workspace; 0 on failure.
std::int64_t moved_position(db::Connection& conn, bool folder, std::optional<std::int64_t> parent, std::int64_t id) {
  // "IS ?1" also matches a NULL parent, so root items count as siblings of each other. The item
  // itself is excluded, so re-moving it into its current parent does not count its old slot. For
  // siblings at positions 0, 3 and 4 the result is 5. With no siblings, MAX is NULL and the result
  // is 0.
  auto p = conn.query_row<std::int64_t>(
      folder ? "SELECT COALESCE(MAX(position), -1) + 1 FROM folders WHERE parent_folder_id IS ?1 AND id != ?2"
             : "SELECT COALESCE(MAX(position), -1) + 1 FROM requests WHERE folder_id IS ?1 AND id != ?2",
      {parent, id}, read_i64);
  return p ? *p : 0;
}

Result<RequestRow> create_request_local(db::Connection& conn, db::NewRequest req) {
  // A folder id that names no folder would leave the request outside every tree.
  if (req.folder_id) {
    TRY(workspace_of(conn, "folders", *req.folder_id));
  }
  // The folder id is copied here because req is moved into insert_request_row below, and the log
  // line still needs the id.
  const auto folder = req.folder_id;
  auto row = db::with_transaction(conn, [&](db::Connection& c) -> Result<RequestRow> {
    auto r = db::insert_request_row(c, std::move(req));
    TRY(r);
    log::info(kCrud, "request created id={} method={} folder_id={}", r->id, r->method, some(folder));
    return r;
  });
  TRY(row);
  // The row is re-read after the transaction so the caller gets the stored request with its child
  // rows, not just the insert's result.
  return read_request(conn, "id = ?1", row->id);
}

// Adds a request entry to the edit's synced workspace; the row is read back by its new uuid.
Result<RequestRow> create_request_synced(const sync::Edit& e, const std::string& name,
                                         std::optional<std::int64_t> folder_id, const RequestContent& content) {
  // The uuid is made before the document change, since it is the only handle for finding the
  // rebuilt row afterwards.
  const std::string uuid = db::new_uuid();
  auto key = workspace_key(e.target.workspace_uuid);
  TRY(key);
  const std::int64_t ws = e.workspace_id();
  TRY(e.change([&](db::Connection& c, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
    auto slug = db::unique_slug(c, "requests", name);
    TRY(slug);
    // The position is the next free one at this folder's level in the workspace, computed from the
    // rows inside the change.
    const std::int64_t pos = db::next_level_position(c, folder_id, ws, true);
    // A request with no folder gets an empty folder_uuid, which marks the workspace root in the
    // document.
    const std::string folder_text = folder_uuid(c, folder_id).value_or("");
    auto reqs = sync::doc_root(doc, "requests");
    TRY(reqs);
    auto entry = reqs->insert_map(tx, uuid);
    entry.set_string(tx, "name", name);
    return put_request_content(entry, tx, *key, content, folder_text, pos, &*slug);
  }));
  auto row = read_request(e.conn, "uuid = ?1", uuid);
  // A missing row becomes a message naming the uuid. Any other read error is returned unchanged.
  if (!row && row.error() == db::kNoRows) return fail(fmt::format("request {} not found after sync rebuild", uuid));
  return row;
}

db::NewRequest new_request(const std::string& name, std::optional<std::int64_t> folder_id, std::int64_t ws,
                           RequestContent c) {
  db::NewRequest n;
  n.name = name;
  n.method = std::move(c.method);
  n.url = std::move(c.url);
  n.headers = std::move(c.headers);
  n.params = std::move(c.params);
  n.body = std::move(c.body);
  n.folder_id = folder_id;
  n.pre_script = std::move(c.pre_script);
  n.post_script = std::move(c.post_script);
  n.auth = std::move(c.auth);
  n.body_type = std::move(c.body_type);
  // The same defaults as put_request_content apply, except body_type, which is passed on as given,
  // even when absent.
  n.ssl_verify = c.ssl_verify.value_or(true);
  n.timeout_ms = c.timeout_ms;
  n.workspace_id = ws;
  n.protocol = c.protocol.value_or("http");
  n.subprotocols = c.subprotocols.value_or(std::vector<std::string>{});
  return n;
}

}  // namespace

Result<std::vector<RequestRow>> list_requests(DbMutex& db, std::optional<std::int64_t> workspace_id) {
  auto conn = db.lock();
  TRY(conn);
  // With no workspace id the requests of workspace 1 are listed.
  return load_requests(**conn, "workspace_id = ?1", workspace_id.value_or(1));
}

Result<RequestRow> save_request(DbMutex& db, Registry& registry, const std::string& name, const std::string& method,
                                const std::string& url, const std::vector<KvRow>& headers,
                                const std::vector<KvRow>& params, const std::optional<std::string>& body,
                                std::optional<std::int64_t> folder_id, const std::optional<std::string>& pre_script,
                                const std::optional<std::string>& post_script, const std::optional<AuthConfig>& auth,
                                const std::optional<std::string>& body_type, std::optional<bool> ssl_verify,
                                std::optional<std::int64_t> timeout_ms, std::optional<std::int64_t> workspace_id,
                                const std::optional<std::string>& protocol,
                                const std::optional<std::vector<std::string>>& subprotocols) {
  // The content is built once for both handlers. The local handler moves it into the new row.
  RequestContent content{method, url, headers, params, body, pre_script, post_script, auth, body_type, ssl_verify,
                         timeout_ms, protocol, subprotocols};
  return sync::edit(
      db, registry, {"save_request", kCrud}, sync::EditTarget::folder_or_workspace(folder_id, workspace_id.value_or(1)),
      [&](const sync::Edit& e) {
        return create_request_local(e.conn, new_request(name, folder_id, e.workspace_id(), std::move(content)));
      },
      [&](const sync::Edit& e) { return create_request_synced(e, name, folder_id, content); });
}

Result<void> update_request(DbMutex& db, Registry& registry, std::int64_t id, const std::string& method,
                            const std::string& url, const std::vector<KvRow>& headers, const std::vector<KvRow>& params,
                            const std::optional<std::string>& body, const std::optional<std::string>& pre_script,
                            const std::optional<std::string>& post_script, const std::optional<AuthConfig>& auth,
                            const std::optional<std::string>& body_type, std::optional<bool> ssl_verify,
                            std::optional<std::int64_t> timeout_ms, const std::optional<std::string>& protocol,
                            const std::optional<std::vector<std::string>>& subprotocols) {
  RequestContent c{method, url, headers, params, body, pre_script, post_script, auth, body_type, ssl_verify,
                   timeout_ms, protocol, subprotocols};
  return sync::edit(
      db, registry, {"update_request", kCrud}, sync::EditTarget::entity("requests", id),
      [&](const sync::Edit& e) {
        return db::with_transaction(e.conn, [&](db::Connection& cn) -> Result<void> {
          std::optional<std::string> auth_json;
          // With no auth, auth_json stays empty and the column is set to NULL, as are an absent
          // body and absent scripts.
          if (c.auth) auth_json = request_auth::auth_config_to_json(*c.auth);
          const std::string subs = json::dump(Json(c.subprotocols.value_or(std::vector<std::string>{})));
          auto up = cn.execute(
              "UPDATE requests SET method = ?1, url = ?2, body = ?3, pre_script = ?4, post_script = ?5, auth = ?6, "
              "body_type = ?7, ssl_verify = ?8, timeout_ms = ?9, protocol = ?10, subprotocols = ?11 WHERE id = ?12",
              {c.method, c.url, c.body, c.pre_script, c.post_script, auth_json, c.body_type.value_or("json"),
               c.ssl_verify.value_or(true) ? 1 : 0, c.timeout_ms, c.protocol.value_or("http"), subs, id});
          TRY(up);
          // A request deleted since the lookup gets no orphaned header rows.
          if (*up == 0) return fail(std::string(db::kNoRows));
          // Headers and params are saved in the same transaction as the row, so a failure here
          // also undoes the column update.
          TRY(db::save_kv_rows(cn, "request_headers", id, c.headers));
          TRY(db::save_kv_rows(cn, "request_params", id, c.params));
          e.info("request updated id={} method={}", id, c.method);
          return {};
        });
      },
      [&](const sync::Edit& e) -> Result<void> {
        auto key = workspace_key(e.target.workspace_uuid);
        TRY(key);
        TRY(e.change([&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
          auto entry = doc_entry(doc, "requests", "request", e.entity_uuid());
          TRY(entry);
          // No folder, position or slug is passed, so the entry keeps its name, place and slug,
          // and only its content is replaced.
          return put_request_content(*entry, tx, *key, c, std::nullopt, std::nullopt, nullptr);
        }));
        e.info("request updated (synced) id={}", id);
        return {};
      });
}

Result<void> rename_request(DbMutex& db, Registry& registry, std::int64_t id, const std::string& name) {
  return sync::edit(
      db, registry, {"rename_request", kCrud}, sync::EditTarget::entity("requests", id),
      [&](const sync::Edit& e) -> Result<void> {
        // Only the name changes. The slug set at creation stays as it was.
        TRY(e.conn.execute("UPDATE requests SET name = ?1 WHERE id = ?2", {name, id}));
        e.info("request renamed id={}", id);
        return {};
      },
      [&](const sync::Edit& e) -> Result<void> {
        TRY(e.change([&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
          auto entry = doc_entry(doc, "requests", "request", e.entity_uuid());
          TRY(entry);
          entry->set_string(tx, "name", name);
          return {};
        }));
        e.info("request renamed (synced) id={}", id);
        return {};
      });
}

Result<void> delete_request(DbMutex& db, Registry& registry, std::int64_t id) {
  return sync::edit(
      db, registry, {"delete_request", kCrud}, sync::EditTarget::entity("requests", id),
      [&](const sync::Edit& e) {
        return db::with_transaction(e.conn, [&](db::Connection& cn) -> Result<void> {
          // Header and param rows are deleted before the request in one transaction, so no child
          // row outlives its request.
          TRY(cn.execute("DELETE FROM request_headers WHERE request_id = ?1", {id}));
          TRY(cn.execute("DELETE FROM request_params WHERE request_id = ?1", {id}));
          TRY(cn.execute("DELETE FROM requests WHERE id = ?1", {id}));
          e.info("request deleted id={}", id);
          return {};
        });
      },
      [&](const sync::Edit& e) -> Result<void> {
        TRY(e.change([&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
          auto reqs = sync::doc_root(doc, "requests");
          TRY(reqs);
          // An entry absent from the document is reported as an error rather than treated as
          // already deleted.
          if (!reqs->get(e.entity_uuid())) return fail(fmt::format("request {} not found in synced doc", e.entity_uuid()));
          reqs->remove(tx, e.entity_uuid());
          return {};
        }));
        e.info("request deleted (synced) id={}", id);
        return {};
      });
}

namespace {

// The source of duplicate_request: its row, the copy's name and the copy's content.
struct RequestSource {
  RequestRow row;
  std::string name;
  RequestContent content;
};

Result<RequestSource> read_request_source(db::Connection& conn, std::int64_t id) {
  auto src = read_request(conn, "id = ?1", id);
  TRY(src);
  // The copy's name comes from next_copy_name over the requests table, so it differs from the
  // source's name.
  auto name = db::next_copy_name(conn, "requests", src->name);
  TRY(name);
  RequestContent c{src->method, src->url, src->headers, src->params, src->body, src->pre_script, src->post_script,
                   src->auth, src->body_type.empty() ? std::optional<std::string>("json") : std::optional(src->body_type),
                   src->ssl_verify, src->timeout_ms, src->protocol, src->subprotocols};
  return RequestSource{std::move(*src), std::move(*name), std::move(c)};
}

}  // namespace

Result<RequestRow> duplicate_request(DbMutex& db, Registry& registry, std::int64_t id) {
  // The edit is aimed at the source's workspace, and the copy lands in the same folder and
  // workspace as the source.
  return sync::edit(
      db, registry, {"duplicate_request", kReqDup}, sync::EditTarget::workspace_of("requests", id),
      [&](const sync::Edit& e) -> Result<RequestRow> {
        auto src = read_request_source(e.conn, id);
        TRY(src);
        e.info("request duplicated source_id={} folder_id={}", id, some(src->row.folder_id));
        return create_request_local(e.conn,
                                    new_request(src->name, src->row.folder_id, src->row.workspace_id, std::move(src->content)));
      },
      [&](const sync::Edit& e) -> Result<RequestRow> {
        auto src = read_request_source(e.conn, id);
        TRY(src);
        auto row = create_request_synced(e, src->name, src->row.folder_id, src->content);
        // The synced path logs only when the copy was read back.
        if (row) e.info("request duplicated (synced) source_id={}", id);
        return row;
      });
}

namespace {

// move_request and move_folder: the item goes last among the items of its kind under the new
// parent, which must lie in the item's workspace (and, for a folder, not below it).
Result<void> move_item(DbMutex& db, Registry& registry, bool folder, std::int64_t id, std::optional<std::int64_t> parent) {
  const std::string_view table = folder ? "folders" : "requests";
  auto logged = [&](const sync::Edit& e) {
    const char* synced = e.target.synced ? " (synced)" : "";
    if (folder)
      e.info("folder moved{} id={} parent_id={}", synced, id, some(parent));
    else
      e.info("request moved{} id={} folder_id={}", synced, id, some(parent));
  };
  // The checks and the new position, the same on both roads.
  auto prepare = [&](const sync::Edit& e) -> Result<std::int64_t> {
    // The parent must be in the edit's workspace. The last argument is true only for a local
    // workspace.
    TRY(check_parent(e.conn, parent, e.workspace_id(), !e.target.synced));
    if (folder) {
      // Only folders are checked against their own subtree. A request has no children to be moved
      // below.
      TRY(check_not_below(e.conn, id, parent));
    }
    // The same checks and position run on both paths, so a local and a synced move accept the same
    // inputs.
    return moved_position(e.conn, folder, parent, id);
  };
  return sync::edit(
      db, registry, {folder ? "move_folder" : "move_request", folder ? kFolderMove : kReqMove},
      sync::EditTarget::entity(table, id),
      [&](const sync::Edit& e) -> Result<void> {
        auto position = prepare(e);
        TRY(position);
        TRY(e.conn.execute(folder ? "UPDATE folders SET parent_folder_id = ?1, position = ?2 WHERE id = ?3"
                                  : "UPDATE requests SET folder_id = ?1, position = ?2 WHERE id = ?3",
                           {parent, *position, id}));
        logged(e);
        return {};
      },
      [&](const sync::Edit& e) -> Result<void> {
        auto position = prepare(e);
        TRY(position);
        // An empty uuid stands for the workspace root.
        const std::string parent_text = folder_uuid(e.conn, parent).value_or("");
        TRY(e.change([&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
          auto entry = doc_entry(doc, table, folder ? "folder" : "request", e.entity_uuid());
          TRY(entry);
          // Folders and requests name their parent key differently in the document,
          // "parent_folder_uuid" and "folder_uuid".
          entry->set_string(tx, folder ? "parent_folder_uuid" : "folder_uuid", parent_text);
          sync::set_doc_number(tx, *entry, "position", *position);
          return {};
        }));
        logged(e);
        return {};
      });
}

// An item to reorder: the kind of row, its id, and the position it will get.
struct Item {
  bool folder = false;
  std::int64_t id = 0;
  std::int64_t index = 0;  // its position
};

// The checks of a reorder of one level: every item must lie in the edit's workspace and no listed
// folder may become its own ancestor.
Result<void> check_reorder(const sync::Edit& e, std::optional<std::int64_t> parent, const std::vector<Item>& items) {
  const std::int64_t ws = e.workspace_id();
  TRY(check_parent(e.conn, parent, ws, !e.target.synced));
  for (const auto& it : items) {
    auto w = workspace_of(e.conn, it.folder ? "folders" : "requests", it.id);
    // An item found in another workspace always fails.
    if (w && *w != ws) return fail(fmt::format("{} {} belongs to another workspace", it.folder ? "folder" : "request", it.id));
    // A row that is not found is skipped in a local workspace, where its UPDATE later touches
    // nothing. In a synced workspace it is an error, as is any other read failure.
    if (!w && (e.target.synced || w.error() != db::kNoRows)) return fail(std::move(w.error()));
    // The ancestry check runs only for folders that were found, so a missing folder id is never
    // checked.
    if (it.folder && w) {
      TRY(check_not_below(e.conn, it.id, parent));
    }
  }
  return {};
}

// The reorder of one level in a local workspace: each item takes the parent and its index as
// position.
Result<void> reorder_local(const sync::Edit& e, std::optional<std::int64_t> parent, const std::vector<Item>& items) {
  TRY(check_reorder(e, parent, items));
  // All updates share one transaction, so a failing update leaves the whole level unchanged. Ids
  // [7, 3, 9] get positions 0, 1 and 2.
  return db::with_transaction(e.conn, [&](db::Connection& c) -> Result<void> {
    for (const auto& it : items)
      TRY(c.execute(it.folder ? "UPDATE folders SET parent_folder_id = ?1, position = ?2 WHERE id = ?3"
                              : "UPDATE requests SET folder_id = ?1, position = ?2 WHERE id = ?3",
                    {parent, it.index, it.id}));
    return {};
  });
}

// The same in a synced workspace. reorder_level passes over items its document does not hold.
Result<void> reorder_synced(const sync::Edit& e, std::optional<std::int64_t> parent, const std::vector<Item>& items) {
  TRY(check_reorder(e, parent, items));
  const std::string parent_text = folder_uuid(e.conn, parent).value_or("");
  // The uuids are collected before the change, in item order, so uuids[i] belongs to items[i]. An
  // item without a uuid fails the whole reorder.
  std::vector<std::string> uuids;
  for (const auto& it : items) {
    auto u = e.conn.query_row<std::optional<std::string>>(
        it.folder ? "SELECT uuid FROM folders WHERE id = ?1" : "SELECT uuid FROM requests WHERE id = ?1", {it.id},
        read_opt_text);
    TRY(u);
    if (!*u) return fail(db::missing_uuid_text(it.folder ? "folders" : "requests", it.id));
    uuids.push_back(std::move(**u));
  }
  // reorder_level tolerates a missing document root. Other reorders fail only when they hold items
  // of that root's kind.
  const bool mixed = e.spec.command == "reorder_level";
  return e.change([&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
    std::optional<crdt::MapRef> folders, requests;
    for (const bool f : {true, false}) {
      auto m = sync::doc_root(doc, f ? "folders" : "requests");
      const bool wanted = std::any_of(items.begin(), items.end(), [&](const Item& i) { return i.folder == f; });
      if (!m && wanted && !mixed) return fail(m.error());
      if (m) (f ? folders : requests) = *m;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto& root = items[i].folder ? folders : requests;
      // Items whose root or entry the document lacks are skipped silently. The positions of the
      // other items are still written.
      if (!root) continue;
      auto v = root->get(uuids[i]);
      auto entry = v ? v->as_map() : std::nullopt;
      if (!entry) continue;
      entry->set_string(tx, items[i].folder ? "parent_folder_uuid" : "folder_uuid", parent_text);
      sync::set_doc_number(tx, *entry, "position", items[i].index);
    }
    return {};
  });
}

Result<void> reorder_items(DbMutex& db, Registry& registry, bool folder, std::optional<std::int64_t> parent,
                           std::span<const std::int64_t> ids) {
  // An empty list is a no-op and opens no edit.
  if (ids.empty()) return {};
  std::vector<Item> items;
  // Each id's index in the list becomes its position.
  for (std::size_t i = 0; i < ids.size(); ++i) items.push_back({folder, ids[i], static_cast<std::int64_t>(i)});
  // The first item decides the workspace.
  return sync::edit(
      db, registry, {folder ? "reorder_folders" : "reorder_requests", kCrud},
      sync::EditTarget::workspace_of(folder ? "folders" : "requests", ids[0]),
      [&](const sync::Edit& e) { return reorder_local(e, parent, items); },
      [&](const sync::Edit& e) { return reorder_synced(e, parent, items); });
}

}  // namespace

Result<void> move_request(DbMutex& db, Registry& registry, std::int64_t id, std::optional<std::int64_t> folder_id) {
  return move_item(db, registry, false, id, folder_id);
}
Result<void> move_folder(DbMutex& db, Registry& registry, std::int64_t id, std::optional<std::int64_t> parent) {
  return move_item(db, registry, true, id, parent);
}
Result<void> reorder_requests(DbMutex& db, Registry& registry, std::optional<std::int64_t> folder_id,
                              std::span<const std::int64_t> ids) {
  return reorder_items(db, registry, false, folder_id, ids);
}
Result<void> reorder_folders(DbMutex& db, Registry& registry, std::optional<std::int64_t> parent,
                             std::span<const std::int64_t> ids) {
  return reorder_items(db, registry, true, parent, ids);
}

Result<LevelItem> decode_level_item(const Json& v) {
  LevelItem item;
  // Decodes the itemType and id fields of one level item. A decoding failure is returned as is.
  TRY(json::Record("LevelItem").field("itemType", item.item_type).field("id", item.id).decode(v));
  return item;
}

Result<void> reorder_level(DbMutex& db, Registry& registry, std::optional<std::int64_t> parent,
                           const std::vector<LevelItem>& items) {
  if (items.empty()) return {};
  // Items of another type keep their index locally and are left out of the synced list.
  auto known = [](const LevelItem& i) { return i.item_type == "folder" || i.item_type == "request"; };
  const auto first = std::find_if(items.begin(), items.end(), known);
  std::vector<Item> local, synced;
  // The two lists number the items differently. Locally an item keeps its index in the full list,
  // while in the synced list it is numbered among known items only. For [folder 4, "note" 8,
  // request 2], the local positions are 0 and 2 and the synced ones are 0 and 1.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!known(items[i])) continue;
    const bool f = items[i].item_type == "folder";
    local.push_back({f, items[i].id, static_cast<std::int64_t>(i)});
    synced.push_back({f, items[i].id, static_cast<std::int64_t>(synced.size())});
  }
  // A list with no folder or request is a no-op, checked only after the lists are built.
  if (first == items.end()) return {};
  // The first item whose type is known decides the workspace.
  return sync::edit(
      db, registry, {"reorder_level", kCrud},
      sync::EditTarget::workspace_of(first->item_type == "folder" ? "folders" : "requests", first->id),
      [&](const sync::Edit& e) { return reorder_local(e, parent, local); },
      [&](const sync::Edit& e) { return reorder_synced(e, parent, synced); });
}

}  // namespace korvelan::commands::requests
