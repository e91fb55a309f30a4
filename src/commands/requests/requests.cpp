#include "commands/requests/requests.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "commands/requests/rows.hpp"
#include "db/access.hpp"
#include "db/identity.hpp"
#include "db/sync_target.hpp"
#include "keychain/keychain.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ids.hpp"
#include "sync/document.hpp"
#include "sync/entries.hpp"
#include "sync/with_synced_doc.hpp"

namespace korvelan {
namespace {
using Json = nlohmann::ordered_json;
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_int(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

// The writers append their keys in order without the per-key lookup of operator[] (every key is
// written once), which matters for listings of many thousand rows.
namespace {
using Entries = Json::object_t::Container;
struct ObjectWriter {
  Json j = Json::object();
  Entries& e = static_cast<Entries&>(j.get_ref<Json::object_t&>());
  explicit ObjectWriter(std::size_t n) { e.reserve(n); }
  ObjectWriter& put(const char* key, Json v) {
    e.emplace_back(key, std::move(v));
    return *this;
  }
};
Json kv_list(const std::vector<db::KvRow>& rows) {
  Json a = Json::array();
  auto& v = a.get_ref<Json::array_t&>();
  v.reserve(rows.size());
  for (const auto& r : rows) v.push_back(db::to_json(r));
  return a;
}
}  // namespace

Json db::to_json(const KvRow& r) {
  Json a = Json::array();
  auto& v = a.get_ref<Json::array_t&>();
  v.reserve(3);
  v.emplace_back(r.key);
  v.emplace_back(r.value);
  v.emplace_back(r.enabled);
  return a;
}

Result<db::KvRow> db::decode_kv_row(const Json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a tuple of size 3"));
  if (v.size() != 3) return fail(fmt::format("invalid length {}, expected a tuple of size 3", v.size()));
  for (const auto& e : v)
    if (!e.is_string()) return fail(json::invalid_type(e, "a string"));
  return KvRow{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>()};
}

Json db::to_json(const RequestRow& r) {
  ObjectWriter w(20);
  w.put("id", r.id)
      .put("slug", r.slug.empty() ? Json(nullptr) : Json(r.slug))
      .put("name", r.name)
      .put("method", r.method)
      .put("url", r.url)
      .put("headers", kv_list(r.headers))
      .put("params", kv_list(r.params))
      .put("body", opt_text(r.body))
      .put("folder_id", opt_int(r.folder_id))
      .put("position", r.position)
      .put("pre_script", opt_text(r.pre_script))
      .put("post_script", opt_text(r.post_script))
      .put("auth", r.auth ? request_auth::auth_config_to_value(*r.auth) : Json(nullptr))
      .put("body_type", r.body_type.empty() ? Json(nullptr) : Json(r.body_type))
      .put("ssl_verify", r.ssl_verify)
      .put("timeout_ms", opt_int(r.timeout_ms))
      .put("workspace_id", r.workspace_id)
      .put("auth_locked", r.auth_locked)
      .put("protocol", r.protocol)
      .put("subprotocols", r.subprotocols);
  return std::move(w.j);
}

Json db::to_json(const FolderRow& f) {
  ObjectWriter w(8);
  w.put("id", f.id)
      .put("slug", f.slug.empty() ? Json(nullptr) : Json(f.slug))
      .put("name", f.name)
      .put("parent_folder_id", opt_int(f.parent_folder_id))
      .put("position", f.position)
      .put("pre_script", f.pre_script)
      .put("post_script", f.post_script)
      .put("workspace_id", f.workspace_id);
  return std::move(w.j);
}

namespace commands::requests {

// ---- shared rows and helpers

namespace rows {

std::string some(std::optional<std::int64_t> v) { return v ? fmt::format("Some({})", *v) : std::string("None"); }

Result<std::int64_t> read_i64(const db::Row& r) { return r.get<std::int64_t>(0); }
Result<std::optional<std::string>> read_opt_text(const db::Row& r) { return r.get<std::optional<std::string>>(0); }

Result<RequestRow> read_request_row(const db::Row& r) {
  RequestRow row;
  // The JSON columns and the flags first: an unreadable auth or subprotocols text, and an
  // ssl_verify that is not an integer, never fail the row.
  if (r.column_type(10) == SQLITE_TEXT) {
    auto auth = r.get<std::string>(10);
    if (auth) {
      if (auto a = request_auth::auth_config_from_json(*auth)) row.auth = std::move(*a);
    }
  }
  row.ssl_verify = !(r.column_type(12) == SQLITE_INTEGER && r.get<std::int64_t>(12).value_or(1) == 0);
  auto c = r.get_all<std::int64_t, std::optional<std::string>, std::string, std::string, std::string,
                     std::optional<std::string>, std::optional<std::int64_t>, std::int64_t, std::optional<std::string>,
                     std::optional<std::string>>();
  TRY(c);
  auto& [id, slug, name, method, url, body, folder, pos, pre, post] = *c;
  auto body_type = r.get<std::optional<std::string>>(11);
  TRY(body_type);
  auto ws = r.get<std::int64_t>(13);
  TRY(ws);
  auto timeout = r.get<std::optional<std::int64_t>>(14);
  TRY(timeout);
  auto locked = r.get<std::int64_t>(15);
  TRY(locked);
  auto protocol = r.get<std::string>(16);
  TRY(protocol);
  auto subs = r.get<std::string>(17);
  TRY(subs);
  row.id = id;
  row.slug = slug.value_or("");
  row.name = std::move(name);
  row.method = std::move(method);
  row.url = std::move(url);
  row.body = std::move(body);
  row.folder_id = folder;
  row.position = pos;
  row.pre_script = std::move(pre);
  row.post_script = std::move(post);
  row.body_type = body_type->value_or("");
  row.timeout_ms = *timeout;
  row.workspace_id = *ws;
  row.auth_locked = *locked != 0;
  row.protocol = std::move(*protocol);
  auto parsed = Json::parse(*subs, nullptr, false);
  if (parsed.is_array() && std::all_of(parsed.begin(), parsed.end(), [](const Json& e) { return e.is_string(); }))
    for (const auto& e : parsed) row.subprotocols.push_back(e.get<std::string>());
  return row;
}

Result<FolderRow> read_folder_row(const db::Row& r) {
  auto c = r.get_all<std::int64_t, std::optional<std::string>, std::string, std::optional<std::int64_t>, std::int64_t,
                     std::string, std::string, std::int64_t>();
  TRY(c);
  auto& [id, slug, name, parent, pos, pre, post, ws] = *c;
  return FolderRow{id, slug.value_or(""), std::move(name), parent, pos, std::move(pre), std::move(post), ws};
}

Result<KvRow> read_kv_row(const db::Row& r) {
  auto c = r.get_all<std::string, std::string, std::int64_t>();
  TRY(c);
  auto& [k, v, en] = *c;
  return KvRow{std::move(k), std::move(v), en == 0 ? "0" : "1"};
}

namespace {
using KvMap = std::unordered_map<std::int64_t, std::vector<KvRow>>;

// The header or parameter rows of the requests matching `where`, grouped by request id.
Result<KvMap> load_kv(db::Connection& conn, std::string_view table, std::string_view where, db::Param p) {
  auto rows = conn.query_map<std::pair<std::int64_t, KvRow>>(
      fmt::format("SELECT request_id, key, value, enabled FROM {} WHERE request_id IN (SELECT id FROM requests WHERE "
                  "{}) ORDER BY request_id, position",
                  table, where),
      {p}, [](const db::Row& r) -> Result<std::pair<std::int64_t, KvRow>> {
        auto c = r.get_all<std::int64_t, std::string, std::string, std::optional<std::int64_t>>();
        TRY(c);
        auto& [rid, k, v, en] = *c;
        return std::pair{rid, KvRow{std::move(k), std::move(v), en && *en == 0 ? "0" : "1"}};
      });
  TRY(rows);
  KvMap out;
  for (auto& [rid, kv] : *rows) out[rid].push_back(std::move(kv));
  return out;
}
}  // namespace

Result<std::vector<RequestRow>> load_requests(db::Connection& conn, std::string_view where, db::Param p) {
  auto headers = load_kv(conn, "request_headers", where, p);
  TRY(headers);
  auto params = load_kv(conn, "request_params", where, p);
  TRY(params);
  auto list = conn.query_map<RequestRow>(
      fmt::format("{} WHERE {} ORDER BY position ASC, created_at ASC", kRequestColumns, where), {p}, read_request_row);
  TRY(list);
  for (auto& r : *list) {
    if (auto it = headers->find(r.id); it != headers->end()) r.headers = std::move(it->second);
    if (auto it = params->find(r.id); it != params->end()) r.params = std::move(it->second);
  }
  return list;
}

Result<RequestRow> read_request(db::Connection& conn, std::string_view where, db::Param p) {
  auto list = load_requests(conn, where, p);
  TRY(list);
  if (list->empty()) return fail(std::string(db::kNoRows));
  return std::move(list->front());
}

Result<void> prefixed(Result<void> r, std::string_view command) {
  if (!r) return fail(fmt::format("{} synced: {}", command, r.error()));
  return {};
}

Result<db::EntitySyncTarget> entity_target(db::Connection& conn, std::string_view table, std::int64_t id) {
  auto t = db::resolve_entity_sync_target(conn, table, id);
  TRY(t);
  if (t->synced && !t->entity_uuid) return fail(db::missing_uuid_text(table, id));
  return t;
}

Result<crdt::MapRef> doc_entry(const crdt::Doc& doc, std::string_view root, std::string_view kind,
                               const std::string& uuid) {
  auto m = sync::doc_root(doc, root);
  TRY(m);
  auto v = m->get(uuid);
  auto e = v ? v->as_map() : std::nullopt;
  if (!e) return fail(fmt::format("{} {} not found in synced doc", kind, uuid));
  return *e;
}

std::optional<std::string> folder_uuid(db::Connection& conn, std::optional<std::int64_t> folder_id) {
  if (!folder_id) return std::nullopt;
  auto u = conn.query_row<std::optional<std::string>>("SELECT uuid FROM folders WHERE id = ?1", {*folder_id},
                                                      read_opt_text);
  return u ? *u : std::nullopt;
}

Result<std::int64_t> workspace_of(db::Connection& conn, std::string_view table, std::int64_t id) {
  return conn.query_row<std::int64_t>(table == "folders" ? "SELECT workspace_id FROM folders WHERE id = ?1"
                                                         : "SELECT workspace_id FROM requests WHERE id = ?1",
                                      {id}, read_i64);
}

void put_kv_rows_in_doc(crdt::MapRef list, crdt::Transaction& tx, const std::vector<KvRow>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto e = list.insert_map(tx, db::new_uuid());
    e.set_string(tx, "key", rows[i].key);
    e.set_string(tx, "value", rows[i].value);
    sync::set_doc_number(tx, e, "position", static_cast<std::int64_t>(i));
    sync::set_doc_number(tx, e, "enabled", rows[i].enabled == "0" ? 0 : 1);
  }
}

Result<void> check_parent(db::Connection& conn, std::optional<std::int64_t> parent, std::int64_t workspace_id,
                          bool must_exist) {
  if (!parent) return {};
  auto ws = workspace_of(conn, "folders", *parent);
  if (!ws) {
    if (ws.error() == db::kNoRows && !must_exist) return {};
    return fail(std::move(ws.error()));
  }
  if (*ws != workspace_id) return fail(fmt::format("folder {} belongs to another workspace", *parent));
  return {};
}

Result<void> check_not_below(db::Connection& conn, std::int64_t folder_id, std::optional<std::int64_t> parent) {
  if (!parent) return {};
  auto sub = folder_subtree(conn, folder_id);
  TRY(sub);
  if (std::find(sub->begin(), sub->end(), *parent) != sub->end())
    return fail(fmt::format("cannot move folder {} into itself or one of its subfolders", folder_id));
  return {};
}

}  // namespace rows

using namespace rows;

namespace {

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
  e.set_string(tx, "body", c.body.value_or(""));
  e.set_string(tx, "body_type", c.body_type.value_or("json"));
  if (folder_text) e.set_string(tx, "folder_uuid", std::string(*folder_text));
  if (position) sync::set_doc_number(tx, e, "position", *position);
  e.set_string(tx, "pre_script", c.pre_script.value_or(""));
  e.set_string(tx, "post_script", c.post_script.value_or(""));
  const std::string auth = c.auth ? request_auth::auth_config_to_json(*c.auth) : std::string();
  auto kc = keychain::global_keychain();
  TRY(sync::protect_request_auth(e, tx, ws_key, kc.get(), auth));
  sync::set_doc_number(tx, e, "ssl_verify", c.ssl_verify.value_or(true) ? 1 : 0);
  if (c.timeout_ms)
    sync::set_doc_number(tx, e, "timeout_ms", *c.timeout_ms);
  else
    e.remove(tx, "timeout_ms");
  if (slug) e.set_string(tx, "slug", *slug);
  e.set_string(tx, "protocol", c.protocol.value_or("http"));
  e.set_string(tx, "subprotocols", Json(c.subprotocols.value_or(std::vector<std::string>{})).dump());
  put_kv_rows_in_doc(e.insert_map(tx, "headers"), tx, c.headers);
  put_kv_rows_in_doc(e.insert_map(tx, "params"), tx, c.params);
  return {};
}

Result<keychain::Uuid128> workspace_key(const std::string& workspace_uuid) {
  auto k = text::parse_uuid(workspace_uuid);
  if (!k) return fail(fmt::format("invalid workspace uuid {}", workspace_uuid));
  return *k;
}

// The next position of a moved item: over its own table, same parent, every workspace; 0 on failure.
std::int64_t moved_position(db::Connection& conn, bool folder, std::optional<std::int64_t> parent, std::int64_t id) {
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
  const auto folder = req.folder_id;
  auto row = db::with_transaction(conn, [&](db::Connection& c) -> Result<RequestRow> {
    auto r = db::insert_request_row(c, std::move(req));
    TRY(r);
    log::info(kCrud, "request created id={} method={} folder_id={}", r->id, r->method, some(folder));
    return r;
  });
  TRY(row);
  return read_request(conn, "id = ?1", row->id);
}

// Adds a request entry to a synced workspace's document; the row is read back by its new uuid.
Result<RequestRow> create_request_synced(db::Connection& conn, Registry& registry, const std::string& workspace_uuid,
                                         std::int64_t ws, const std::string& name,
                                         std::optional<std::int64_t> folder_id, const RequestContent& content,
                                         std::string_view command) {
  const std::string uuid = db::new_uuid();
  auto key = workspace_key(workspace_uuid);
  TRY(key);
  auto r = sync::with_synced_doc(conn, registry, workspace_uuid,
                                 [&](db::Connection& c, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                   auto slug = db::unique_slug(c, "requests", name);
                                   TRY(slug);
                                   const std::int64_t pos = db::next_level_position(c, folder_id, ws, true);
                                   const std::string folder_text = folder_uuid(c, folder_id).value_or("");
                                   auto reqs = sync::doc_root(doc, "requests");
                                   TRY(reqs);
                                   auto e = reqs->insert_map(tx, uuid);
                                   e.set_string(tx, "name", name);
                                   return put_request_content(e, tx, *key, content, folder_text, pos, &*slug);
                                 });
  TRY(prefixed(std::move(r), command));
  auto row = read_request(conn, "uuid = ?1", uuid);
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
  n.ssl_verify = c.ssl_verify.value_or(true);
  n.timeout_ms = c.timeout_ms;
  n.workspace_id = ws;
  n.protocol = c.protocol.value_or("http");
  n.subprotocols = c.subprotocols.value_or(std::vector<std::string>{});
  return n;
}

}  // namespace

Result<std::vector<std::int64_t>> folder_subtree(db::Connection& conn, std::int64_t folder_id) {
  return conn.query_map<std::int64_t>(
      "WITH RECURSIVE tree(fid) AS (SELECT ?1 UNION SELECT f.id FROM folders f INNER JOIN tree t ON "
      "f.parent_folder_id = t.fid) SELECT fid FROM tree",
      {folder_id}, read_i64);
}

Result<std::vector<RequestRow>> list_requests(DbMutex& db, std::optional<std::int64_t> workspace_id) {
  auto conn = db.lock();
  TRY(conn);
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
  RequestContent content{method, url, headers, params, body, pre_script, post_script, auth, body_type, ssl_verify,
                         timeout_ms, protocol, subprotocols};
  auto conn = db.lock();
  TRY(conn);
  std::int64_t ws = workspace_id.value_or(1);
  if (folder_id) {
    if (auto f = workspace_of(**conn, "folders", *folder_id)) ws = *f;
  }
  auto target = db::lookup_sync_target(**conn, ws);
  TRY(target);
  if (!target->synced) return create_request_local(**conn, new_request(name, folder_id, ws, std::move(content)));
  return create_request_synced(**conn, registry, target->workspace_uuid, ws, name, folder_id, content, "save_request");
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
  auto conn = db.lock();
  TRY(conn);
  auto target = entity_target(**conn, "requests", id);
  TRY(target);
  if (target->synced) {
    auto key = workspace_key(target->workspace_uuid);
    TRY(key);
    auto r = sync::with_synced_doc(**conn, registry, target->workspace_uuid,
                                   [&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                     auto e = doc_entry(doc, "requests", "request", *target->entity_uuid);
                                     TRY(e);
                                     return put_request_content(*e, tx, *key, c, std::nullopt, std::nullopt, nullptr);
                                   });
    TRY(prefixed(std::move(r), "update_request"));
    log::info(kCrud, "request updated (synced) id={}", id);
    return {};
  }
  return db::with_transaction(**conn, [&](db::Connection& cn) -> Result<void> {
    std::optional<std::string> auth_json;
    if (c.auth) auth_json = request_auth::auth_config_to_json(*c.auth);
    const std::string subs = Json(c.subprotocols.value_or(std::vector<std::string>{})).dump();
    auto up = cn.execute(
        "UPDATE requests SET method = ?1, url = ?2, body = ?3, pre_script = ?4, post_script = ?5, auth = ?6, "
        "body_type = ?7, ssl_verify = ?8, timeout_ms = ?9, protocol = ?10, subprotocols = ?11 WHERE id = ?12",
        {c.method, c.url, c.body, c.pre_script, c.post_script, auth_json, c.body_type.value_or("json"),
         c.ssl_verify.value_or(true) ? 1 : 0, c.timeout_ms, c.protocol.value_or("http"), subs, id});
    TRY(up);
    // A request deleted since the lookup gets no orphaned header rows.
    if (*up == 0) return fail(std::string(db::kNoRows));
    TRY(db::save_kv_rows(cn, "request_headers", id, c.headers));
    TRY(db::save_kv_rows(cn, "request_params", id, c.params));
    log::info(kCrud, "request updated id={} method={}", id, c.method);
    return {};
  });
}

Result<void> rename_request(DbMutex& db, Registry& registry, std::int64_t id, const std::string& name) {
  auto conn = db.lock();
  TRY(conn);
  auto target = entity_target(**conn, "requests", id);
  TRY(target);
  if (target->synced) {
    auto r = sync::with_synced_doc(**conn, registry, target->workspace_uuid,
                                   [&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                     auto e = doc_entry(doc, "requests", "request", *target->entity_uuid);
                                     TRY(e);
                                     e->set_string(tx, "name", name);
                                     return {};
                                   });
    TRY(prefixed(std::move(r), "rename_request"));
    log::info(kCrud, "request renamed (synced) id={}", id);
    return {};
  }
  TRY((*conn)->execute("UPDATE requests SET name = ?1 WHERE id = ?2", {name, id}));
  log::info(kCrud, "request renamed id={}", id);
  return {};
}

Result<void> delete_request(DbMutex& db, Registry& registry, std::int64_t id) {
  auto conn = db.lock();
  TRY(conn);
  auto target = entity_target(**conn, "requests", id);
  TRY(target);
  if (target->synced) {
    auto r = sync::with_synced_doc(**conn, registry, target->workspace_uuid,
                                   [&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                     auto reqs = sync::doc_root(doc, "requests");
                                     TRY(reqs);
                                     if (!reqs->get(*target->entity_uuid))
                                       return fail(fmt::format("request {} not found in synced doc", *target->entity_uuid));
                                     reqs->remove(tx, *target->entity_uuid);
                                     return {};
                                   });
    TRY(prefixed(std::move(r), "delete_request"));
    log::info(kCrud, "request deleted (synced) id={}", id);
    return {};
  }
  return db::with_transaction(**conn, [&](db::Connection& cn) -> Result<void> {
    TRY(cn.execute("DELETE FROM request_headers WHERE request_id = ?1", {id}));
    TRY(cn.execute("DELETE FROM request_params WHERE request_id = ?1", {id}));
    TRY(cn.execute("DELETE FROM requests WHERE id = ?1", {id}));
    log::info(kCrud, "request deleted id={}", id);
    return {};
  });
}

Result<RequestRow> duplicate_request(DbMutex& db, Registry& registry, std::int64_t id) {
  auto conn = db.lock();
  TRY(conn);
  auto src = read_request(**conn, "id = ?1", id);
  TRY(src);
  auto name = db::next_copy_name(**conn, "requests", src->name);
  TRY(name);
  auto target = db::lookup_sync_target(**conn, src->workspace_id);
  TRY(target);
  RequestContent c{src->method, src->url, src->headers, src->params, src->body, src->pre_script, src->post_script,
                   src->auth, src->body_type.empty() ? std::optional<std::string>("json") : std::optional(src->body_type),
                   src->ssl_verify, src->timeout_ms, src->protocol, src->subprotocols};
  if (!target->synced) {
    log::info(kReqDup, "request duplicated source_id={} folder_id={}", id, some(src->folder_id));
    return create_request_local(**conn, new_request(*name, src->folder_id, src->workspace_id, std::move(c)));
  }
  auto row = create_request_synced(**conn, registry, target->workspace_uuid, src->workspace_id, *name, src->folder_id,
                                   c, "duplicate_request");
  if (row) log::info(kReqDup, "request duplicated (synced) source_id={}", id);
  return row;
}

namespace {

// move_request and move_folder: the item goes last among the items of its kind under the new
// parent, which must lie in the item's workspace (and, for a folder, not below it).
Result<void> move_item(DbMutex& db, Registry& registry, bool folder, std::int64_t id, std::optional<std::int64_t> parent) {
  const std::string_view table = folder ? "folders" : "requests";
  auto conn = db.lock();
  TRY(conn);
  auto& cn = **conn;
  auto target = entity_target(cn, table, id);
  TRY(target);
  auto ws = workspace_of(cn, table, id);
  TRY(ws);
  TRY(check_parent(cn, parent, *ws, !target->synced));
  if (folder) {
    TRY(check_not_below(cn, id, parent));
  }
  const std::int64_t position = moved_position(cn, folder, parent, id);
  if (target->synced) {
    const std::string parent_text = folder_uuid(cn, parent).value_or("");
    auto r = sync::with_synced_doc(cn, registry, target->workspace_uuid,
                                   [&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                     auto e = doc_entry(doc, table, folder ? "folder" : "request", *target->entity_uuid);
                                     TRY(e);
                                     e->set_string(tx, folder ? "parent_folder_uuid" : "folder_uuid", parent_text);
                                     sync::set_doc_number(tx, *e, "position", position);
                                     return {};
                                   });
    TRY(prefixed(std::move(r), folder ? "move_folder" : "move_request"));
  } else {
    TRY(cn.execute(folder ? "UPDATE folders SET parent_folder_id = ?1, position = ?2 WHERE id = ?3"
                          : "UPDATE requests SET folder_id = ?1, position = ?2 WHERE id = ?3",
                   {parent, position, id}));
  }
  const char* synced = target->synced ? " (synced)" : "";
  if (folder)
    log::info(kFolderMove, "folder moved{} id={} parent_id={}", synced, id, some(parent));
  else
    log::info(kReqMove, "request moved{} id={} folder_id={}", synced, id, some(parent));
  return {};
}

struct Item {
  bool folder = false;
  std::int64_t id = 0;
  std::int64_t index = 0;  // its position
};

// The reorder of one level: each item takes the parent and its index as position. Every item
// must lie in `ws` and no listed folder may become its own ancestor.
Result<void> reorder(db::Connection& cn, Registry& registry, std::int64_t ws, const db::SyncTarget& target,
                     std::optional<std::int64_t> parent, const std::vector<Item>& items, std::string_view command) {
  TRY(check_parent(cn, parent, ws, !target.synced));
  for (const auto& it : items) {
    auto w = workspace_of(cn, it.folder ? "folders" : "requests", it.id);
    if (w && *w != ws) return fail(fmt::format("{} {} belongs to another workspace", it.folder ? "folder" : "request", it.id));
    if (!w && (target.synced || w.error() != db::kNoRows)) return fail(std::move(w.error()));
    if (it.folder && w) {
      TRY(check_not_below(cn, it.id, parent));
    }
  }
  if (!target.synced) {
    return db::with_transaction(cn, [&](db::Connection& c) -> Result<void> {
      for (const auto& it : items)
        TRY(c.execute(it.folder ? "UPDATE folders SET parent_folder_id = ?1, position = ?2 WHERE id = ?3"
                                : "UPDATE requests SET folder_id = ?1, position = ?2 WHERE id = ?3",
                      {parent, it.index, it.id}));
      return {};
    });
  }
  const std::string parent_text = folder_uuid(cn, parent).value_or("");
  std::vector<std::string> uuids;
  for (const auto& it : items) {
    auto u = cn.query_row<std::optional<std::string>>(
        it.folder ? "SELECT uuid FROM folders WHERE id = ?1" : "SELECT uuid FROM requests WHERE id = ?1", {it.id},
        read_opt_text);
    TRY(u);
    if (!*u) return fail(db::missing_uuid_text(it.folder ? "folders" : "requests", it.id));
    uuids.push_back(std::move(**u));
  }
  const bool mixed = command == "reorder_level";
  auto r = sync::with_synced_doc(
      cn, registry, target.workspace_uuid, [&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
        std::optional<crdt::MapRef> folders, requests;
        for (const bool f : {true, false}) {
          auto m = sync::doc_root(doc, f ? "folders" : "requests");
          const bool wanted = std::any_of(items.begin(), items.end(), [&](const Item& i) { return i.folder == f; });
          if (!m && wanted && !mixed) return fail(m.error());
          if (m) (f ? folders : requests) = *m;
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
          auto& root = items[i].folder ? folders : requests;
          if (!root) continue;
          auto v = root->get(uuids[i]);
          auto e = v ? v->as_map() : std::nullopt;
          if (!e) continue;
          e->set_string(tx, items[i].folder ? "parent_folder_uuid" : "folder_uuid", parent_text);
          sync::set_doc_number(tx, *e, "position", items[i].index);
        }
        return {};
      });
  return prefixed(std::move(r), command);
}

Result<void> reorder_items(DbMutex& db, Registry& registry, bool folder, std::optional<std::int64_t> parent,
                           std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  auto conn = db.lock();
  TRY(conn);
  auto& cn = **conn;
  auto ws = workspace_of(cn, folder ? "folders" : "requests", ids[0]);
  TRY(ws);
  auto target = db::lookup_sync_target(cn, *ws);
  TRY(target);
  std::vector<Item> items;
  for (std::size_t i = 0; i < ids.size(); ++i) items.push_back({folder, ids[i], static_cast<std::int64_t>(i)});
  return reorder(cn, registry, *ws, *target, parent, items, folder ? "reorder_folders" : "reorder_requests");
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
  TRY(json::Record("LevelItem").field("itemType", item.item_type).field("id", item.id).decode(v));
  return item;
}

Result<void> reorder_level(DbMutex& db, Registry& registry, std::optional<std::int64_t> parent,
                           const std::vector<LevelItem>& items) {
  if (items.empty()) return {};
  auto conn = db.lock();
  TRY(conn);
  auto& cn = **conn;
  // Items of another type keep their index locally and are left out of the synced list.
  auto known = [](const LevelItem& i) { return i.item_type == "folder" || i.item_type == "request"; };
  const auto first = std::find_if(items.begin(), items.end(), known);
  std::vector<Item> local, synced;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!known(items[i])) continue;
    const bool f = items[i].item_type == "folder";
    local.push_back({f, items[i].id, static_cast<std::int64_t>(i)});
    synced.push_back({f, items[i].id, static_cast<std::int64_t>(synced.size())});
  }
  if (first == items.end()) return {};
  // The first item whose type is known decides the workspace.
  auto ws = workspace_of(cn, first->item_type == "folder" ? "folders" : "requests", first->id);
  TRY(ws);
  auto target = db::lookup_sync_target(cn, *ws);
  TRY(target);
  return reorder(cn, registry, *ws, *target, parent, target->synced ? synced : local, "reorder_level");
}

}  // namespace commands::requests
}  // namespace korvelan
