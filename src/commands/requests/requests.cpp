#include "commands/requests/requests.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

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

Json commands::io::to_json(const KvRow& r) { return Json::array({r.key, r.value, r.enabled}); }

Result<commands::io::KvRow> commands::io::decode_kv_row(const Json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "an array of three texts"));
  if (v.size() != 3) return fail(json::invalid_value(v, "an array of three texts"));
  for (const auto& e : v)
    if (!e.is_string()) return fail(json::invalid_type(e, "a string"));
  return KvRow{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>()};
}

Json db::to_json(const RequestRow& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["slug"] = r.slug.empty() ? Json(nullptr) : Json(r.slug);
  j["name"] = r.name;
  j["method"] = r.method;
  j["url"] = r.url;
  Json h = Json::array();
  for (const auto& k : r.headers) h.push_back(commands::io::to_json(k));
  j["headers"] = std::move(h);
  Json p = Json::array();
  for (const auto& k : r.params) p.push_back(commands::io::to_json(k));
  j["params"] = std::move(p);
  j["body"] = opt_text(r.body);
  j["folder_id"] = opt_int(r.folder_id);
  j["position"] = r.position;
  j["pre_script"] = opt_text(r.pre_script);
  j["post_script"] = opt_text(r.post_script);
  j["auth"] = r.auth ? request_auth::auth_config_to_value(*r.auth) : Json(nullptr);
  j["body_type"] = r.body_type.empty() ? Json(nullptr) : Json(r.body_type);
  j["ssl_verify"] = r.ssl_verify;
  j["timeout_ms"] = opt_int(r.timeout_ms);
  j["workspace_id"] = r.workspace_id;
  j["auth_locked"] = r.auth_locked;
  j["protocol"] = r.protocol;
  j["subprotocols"] = r.subprotocols;
  return j;
}

Json db::to_json(const FolderRow& f) {
  Json j = Json::object();
  j["id"] = f.id;
  j["slug"] = f.slug.empty() ? Json(nullptr) : Json(f.slug);
  j["name"] = f.name;
  j["parent_folder_id"] = opt_int(f.parent_folder_id);
  j["position"] = f.position;
  j["pre_script"] = f.pre_script;
  j["post_script"] = f.post_script;
  j["workspace_id"] = f.workspace_id;
  return j;
}

namespace commands::requests {
namespace {

constexpr std::string_view kCrud = "korvelan_lib::commands::requests::crud";
constexpr std::string_view kReqMove = "korvelan_lib::commands::requests::movement";
constexpr std::string_view kReqDup = "korvelan_lib::commands::requests::duplicate";
constexpr std::string_view kFolders = "korvelan_lib::commands::folders::crud";
constexpr std::string_view kFolderMove = "korvelan_lib::commands::folders::movement";

constexpr std::string_view kRequestColumns =
    "SELECT id, slug, name, method, url, body, folder_id, position, pre_script, post_script, auth, body_type, "
    "ssl_verify, workspace_id, timeout_ms, COALESCE(auth_locked, 0), protocol, COALESCE(subprotocols, '[]') FROM "
    "requests";
constexpr std::string_view kFolderColumns =
    "SELECT id, slug, name, parent_folder_id, position, COALESCE(pre_script, ''), COALESCE(post_script, ''), "
    "workspace_id FROM folders";

std::string some(std::optional<std::int64_t> v) { return v ? fmt::format("Some({})", *v) : std::string("None"); }

Result<std::int64_t> read_i64(const db::Row& r) { return r.get<std::int64_t>(0); }

Result<RequestRow> read_request_row(const db::Row& r) {
  auto c = r.get_all<std::int64_t, std::optional<std::string>, std::string, std::string, std::string,
                     std::optional<std::string>, std::optional<std::int64_t>, std::int64_t, std::optional<std::string>,
                     std::optional<std::string>, std::optional<std::string>, std::optional<std::string>, std::int64_t,
                     std::int64_t, std::optional<std::int64_t>, std::int64_t, std::string, std::string>();
  if (!c) return fail(std::move(c.error()));
  auto& [id, slug, name, method, url, body, folder, pos, pre, post, auth, body_type, ssl, ws, timeout, locked, protocol,
         subs] = *c;
  RequestRow row;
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
  if (auth) {
    if (auto a = request_auth::auth_config_from_json(*auth)) row.auth = std::move(*a);
  }
  row.body_type = body_type.value_or("");
  row.ssl_verify = ssl != 0;
  row.timeout_ms = timeout;
  row.workspace_id = ws;
  row.auth_locked = locked != 0;
  row.protocol = std::move(protocol);
  auto parsed = Json::parse(subs, nullptr, false);
  if (parsed.is_array() && std::all_of(parsed.begin(), parsed.end(), [](const Json& e) { return e.is_string(); }))
    for (const auto& e : parsed) row.subprotocols.push_back(e.get<std::string>());
  return row;
}

Result<FolderRow> read_folder_row(const db::Row& r) {
  auto c = r.get_all<std::int64_t, std::optional<std::string>, std::string, std::optional<std::int64_t>, std::int64_t,
                     std::string, std::string, std::int64_t>();
  if (!c) return fail(std::move(c.error()));
  auto& [id, slug, name, parent, pos, pre, post, ws] = *c;
  return FolderRow{id, slug.value_or(""), std::move(name), parent, pos, std::move(pre), std::move(post), ws};
}

using KvMap = std::unordered_map<std::int64_t, std::vector<KvRow>>;

Result<KvMap> load_kv(db::Connection& conn, std::string_view table, std::string_view where, db::Param p) {
  KvMap out;
  auto rows = conn.query_map<std::pair<std::int64_t, KvRow>>(
      fmt::format("SELECT request_id, key, value, enabled FROM {} WHERE request_id IN (SELECT id FROM requests WHERE {}) "
                  "ORDER BY request_id, position",
                  table, where),
      {p}, [](const db::Row& r) -> Result<std::pair<std::int64_t, KvRow>> {
        auto c = r.get_all<std::int64_t, std::string, std::string, std::optional<std::int64_t>>();
        if (!c) return fail(std::move(c.error()));
        auto& [rid, k, v, en] = *c;
        return std::pair{rid, KvRow{std::move(k), std::move(v), en && *en == 0 ? "0" : "1"}};
      });
  if (!rows) return fail(std::move(rows.error()));
  for (auto& [rid, kv] : *rows) out[rid].push_back(std::move(kv));
  return out;
}

// Requests matching `where` (?1 = p) with their header and parameter rows.
Result<std::vector<RequestRow>> load_requests(db::Connection& conn, std::string_view where, db::Param p) {
  auto headers = load_kv(conn, "request_headers", where, p);
  if (!headers) return fail(std::move(headers.error()));
  auto params = load_kv(conn, "request_params", where, p);
  if (!params) return fail(std::move(params.error()));
  auto rows = conn.query_map<RequestRow>(
      fmt::format("{} WHERE {} ORDER BY position ASC, created_at ASC", kRequestColumns, where), {p}, read_request_row);
  if (!rows) return fail(std::move(rows.error()));
  for (auto& r : *rows) {
    if (auto it = headers->find(r.id); it != headers->end()) r.headers = std::move(it->second);
    if (auto it = params->find(r.id); it != params->end()) r.params = std::move(it->second);
  }
  return rows;
}

Result<RequestRow> read_request(db::Connection& conn, std::string_view where, db::Param p) {
  auto rows = load_requests(conn, where, p);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return fail(std::string(db::kNoRows));
  return std::move(rows->front());
}

Result<void> prefixed(Result<void> r, std::string_view command) {
  if (!r) return fail(fmt::format("{} synced: {}", command, r.error()));
  return {};
}

Result<db::EntitySyncTarget> entity_target(db::Connection& conn, std::string_view table, std::int64_t id) {
  auto t = db::resolve_entity_sync_target(conn, table, id);
  if (!t) return fail(std::move(t.error()));
  if (t->synced && !t->entity_uuid) return fail(db::missing_uuid_text(table, id));
  return t;
}

Result<crdt::MapRef> doc_entry(const crdt::Doc& doc, std::string_view root, std::string_view kind,
                               const std::string& uuid) {
  auto m = sync::doc_root(doc, root);
  if (!m) return fail(std::move(m.error()));
  auto v = m->get(uuid);
  auto e = v ? v->as_map() : std::nullopt;
  if (!e) return fail(fmt::format("{} {} not found in synced doc", kind, uuid));
  return *e;
}

std::optional<std::string> folder_uuid(db::Connection& conn, std::optional<std::int64_t> folder_id) {
  if (!folder_id) return std::nullopt;
  auto u = conn.query_row<std::optional<std::string>>("SELECT uuid FROM folders WHERE id = ?1", {*folder_id},
                                                      [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
  return u ? *u : std::nullopt;
}

void put_kv_rows_in_doc(crdt::MapRef entry, crdt::Transaction& tx, std::string_view key, const std::vector<KvRow>& rows) {
  auto list = entry.insert_map(tx, key);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto e = list.insert_map(tx, db::new_uuid());
    e.set_string(tx, "key", rows[i].key);
    e.set_string(tx, "value", rows[i].value);
    sync::set_doc_number(tx, e, "position", static_cast<std::int64_t>(i));
    sync::set_doc_number(tx, e, "enabled", rows[i].enabled == "0" ? 0 : 1);
  }
}

// Writes the content fields of a request entry (auth sealed under the workspace's data key).
Result<void> put_request_content(crdt::MapRef e, crdt::Transaction& tx, const std::string& workspace_uuid,
                                 const RequestContent& c) {
  e.set_string(tx, "method", c.method);
  e.set_string(tx, "url", c.url);
  e.set_string(tx, "body", c.body.value_or(""));
  e.set_string(tx, "body_type", c.body_type.value_or("json"));
  e.set_string(tx, "pre_script", c.pre_script.value_or(""));
  e.set_string(tx, "post_script", c.post_script.value_or(""));
  const std::string auth = c.auth ? request_auth::auth_config_to_json(*c.auth) : std::string();
  auto kc = keychain::global_keychain();
  const auto ws_key = text::parse_uuid(workspace_uuid);
  if (!auth.empty() && !ws_key) return fail("no data_key for ws " + workspace_uuid);
  if (auto a = sync::protect_request_auth(e, tx, ws_key.value_or(keychain::Uuid128{}), kc.get(), auth); !a)
    return fail(a.error());
  sync::set_doc_number(tx, e, "ssl_verify", c.ssl_verify.value_or(true) ? 1 : 0);
  if (c.timeout_ms)
    sync::set_doc_number(tx, e, "timeout_ms", *c.timeout_ms);
  else
    e.remove(tx, "timeout_ms");
  e.set_string(tx, "protocol", c.protocol.value_or("http"));
  e.set_string(tx, "subprotocols", Json(c.subprotocols.value_or(std::vector<std::string>{})).dump());
  put_kv_rows_in_doc(e, tx, "headers", c.headers);
  put_kv_rows_in_doc(e, tx, "params", c.params);
  return {};
}

// The next position of a moved item: over its own table, same parent, every workspace; 0 on failure.
std::int64_t moved_position(db::Connection& conn, bool folder, std::optional<std::int64_t> parent, std::int64_t id) {
  auto p = conn.query_row<std::int64_t>(
      folder ? "SELECT COALESCE(MAX(position), -1) + 1 FROM folders WHERE parent_folder_id IS ?1 AND id != ?2"
             : "SELECT COALESCE(MAX(position), -1) + 1 FROM requests WHERE folder_id IS ?1 AND id != ?2",
      {parent, id}, read_i64);
  return p ? *p : 0;
}

// A target folder must exist and lie in `workspace_id`.
Result<void> check_target_folder(db::Connection& conn, std::optional<std::int64_t> folder, std::int64_t workspace_id) {
  if (!folder) return {};
  auto ws = conn.query_row<std::int64_t>("SELECT workspace_id FROM folders WHERE id = ?1", {*folder}, read_i64);
  if (!ws) return fail(std::move(ws.error()));
  if (*ws != workspace_id) return fail(fmt::format("folder {} belongs to another workspace", *folder));
  return {};
}

Result<std::int64_t> workspace_of(db::Connection& conn, std::string_view table, std::int64_t id) {
  return conn.query_row<std::int64_t>(fmt::format("SELECT workspace_id FROM {} WHERE id = ?1", table), {id}, read_i64);
}

Result<RequestRow> create_request_local(db::Connection& conn, db::NewRequest req) {
  if (req.folder_id) {
    if (auto f = workspace_of(conn, "folders", *req.folder_id); !f) return fail(std::move(f.error()));
  }
  if (auto b = conn.execute("BEGIN"); !b) return fail(std::move(b.error()));
  const auto folder = req.folder_id;
  auto row = db::insert_request_row(conn, std::move(req));
  if (!row) {
    (void)conn.execute("ROLLBACK");
    return fail(std::move(row.error()));
  }
  log::info(kCrud, "request created id={} method={} folder_id={}", row->id, row->method, some(folder));
  if (auto c = conn.execute("COMMIT"); !c) return fail(std::move(c.error()));
  auto full = read_request(conn, "id = ?1", row->id);
  if (!full) return fail(std::move(full.error()));
  return full;
}

// Adds a request entry to a synced workspace's document; the row is read back by its new uuid.
Result<RequestRow> create_request_synced(db::Connection& conn, Registry& registry, const std::string& workspace_uuid,
                                         std::int64_t ws, const std::string& name,
                                         std::optional<std::int64_t> folder_id, const RequestContent& content,
                                         std::string_view command) {
  const std::string uuid = db::new_uuid();
  auto r = sync::with_synced_doc(conn, registry, workspace_uuid,
                                 [&](db::Connection& c, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                   auto reqs = sync::doc_root(doc, "requests");
                                   if (!reqs) return fail(reqs.error());
                                   auto slug = db::unique_slug(c, "requests", name);
                                   if (!slug) return fail(slug.error());
                                   const std::int64_t pos = db::next_level_position(c, folder_id, ws, true);
                                   auto e = reqs->insert_map(tx, uuid);
                                   e.set_string(tx, "name", name);
                                   e.set_string(tx, "slug", *slug);
                                   e.set_string(tx, "folder_uuid", folder_uuid(c, folder_id).value_or(""));
                                   sync::set_doc_number(tx, e, "position", pos);
                                   return put_request_content(e, tx, workspace_uuid, content);
                                 });
  if (auto p = prefixed(std::move(r), command); !p) return fail(std::move(p.error()));
  auto row = read_request(conn, "uuid = ?1", uuid);
  if (!row) {
    if (row.error() == db::kNoRows) return fail(fmt::format("request {} not found after sync rebuild", uuid));
    return fail(std::move(row.error()));
  }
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
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT f.id FROM folders f JOIN sub ON f.parent_folder_id = sub.id) "
      "SELECT id FROM sub",
      {folder_id}, read_i64);
}

Result<std::vector<RequestRow>> list_requests(DbMutex& db, std::optional<std::int64_t> workspace_id) {
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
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
  if (!conn) return fail(std::move(conn.error()));
  std::int64_t ws = workspace_id.value_or(1);
  if (folder_id) {
    if (auto f = workspace_of(**conn, "folders", *folder_id)) ws = *f;
  }
  auto target = db::lookup_sync_target(**conn, ws);
  if (!target) return fail(std::move(target.error()));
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
  if (!conn) return fail(std::move(conn.error()));
  auto target = entity_target(**conn, "requests", id);
  if (!target) return fail(std::move(target.error()));
  if (target->synced) {
    auto r = sync::with_synced_doc(**conn, registry, target->workspace_uuid,
                                   [&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                     auto e = doc_entry(doc, "requests", "request", *target->entity_uuid);
                                     if (!e) return fail(e.error());
                                     return put_request_content(*e, tx, target->workspace_uuid, c);
                                   });
    if (auto p = prefixed(std::move(r), "update_request"); !p) return p;
    log::info(kCrud, "request updated (synced) id={}", id);
    return {};
  }
  auto& cn = **conn;
  if (auto b = cn.execute("BEGIN"); !b) return fail(std::move(b.error()));
  auto run = [&]() -> Result<void> {
    std::optional<std::string> auth_json;
    if (c.auth) auth_json = request_auth::auth_config_to_json(*c.auth);
    const std::string subs = Json(c.subprotocols.value_or(std::vector<std::string>{})).dump();
    auto up = cn.execute(
        "UPDATE requests SET method = ?1, url = ?2, body = ?3, pre_script = ?4, post_script = ?5, auth = ?6, "
        "body_type = ?7, ssl_verify = ?8, timeout_ms = ?9, protocol = ?10, subprotocols = ?11 WHERE id = ?12",
        {c.method, c.url, c.body, c.pre_script, c.post_script, auth_json, c.body_type.value_or("json"),
         c.ssl_verify.value_or(true) ? 1 : 0, c.timeout_ms, c.protocol.value_or("http"), subs, id});
    if (!up) return fail(std::move(up.error()));
    if (*up == 0) return fail(std::string(db::kNoRows));
    if (auto h = io::save_kv_rows(cn, "request_headers", id, c.headers); !h) return h;
    return io::save_kv_rows(cn, "request_params", id, c.params);
  };
  if (auto r = run(); !r) {
    (void)cn.execute("ROLLBACK");
    return r;
  }
  log::info(kCrud, "request updated id={} method={}", id, c.method);
  if (auto cm = cn.execute("COMMIT"); !cm) return fail(std::move(cm.error()));
  return {};
}

Result<void> rename_request(DbMutex& db, Registry& registry, std::int64_t id, const std::string& name) {
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto target = entity_target(**conn, "requests", id);
  if (!target) return fail(std::move(target.error()));
  if (target->synced) {
    auto r = sync::with_synced_doc(**conn, registry, target->workspace_uuid,
                                   [&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                     auto e = doc_entry(doc, "requests", "request", *target->entity_uuid);
                                     if (!e) return fail(e.error());
                                     e->set_string(tx, "name", name);
                                     return {};
                                   });
    if (auto p = prefixed(std::move(r), "rename_request"); !p) return p;
    log::info(kCrud, "request renamed (synced) id={}", id);
    return {};
  }
  if (auto up = (*conn)->execute("UPDATE requests SET name = ?1 WHERE id = ?2", {name, id}); !up)
    return fail(std::move(up.error()));
  log::info(kCrud, "request renamed id={}", id);
  return {};
}

Result<void> delete_request(DbMutex& db, Registry& registry, std::int64_t id) {
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto target = entity_target(**conn, "requests", id);
  if (!target) return fail(std::move(target.error()));
  if (target->synced) {
    auto r = sync::with_synced_doc(**conn, registry, target->workspace_uuid,
                                   [&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                     auto reqs = sync::doc_root(doc, "requests");
                                     if (!reqs) return fail(reqs.error());
                                     if (!reqs->get(*target->entity_uuid))
                                       return fail(fmt::format("request {} not found in synced doc", *target->entity_uuid));
                                     reqs->remove(tx, *target->entity_uuid);
                                     return {};
                                   });
    if (auto p = prefixed(std::move(r), "delete_request"); !p) return p;
    log::info(kCrud, "request deleted (synced) id={}", id);
    return {};
  }
  auto& cn = **conn;
  if (auto b = cn.execute("BEGIN"); !b) return fail(std::move(b.error()));
  for (auto sql : {"DELETE FROM request_headers WHERE request_id = ?1", "DELETE FROM request_params WHERE request_id = ?1",
                   "DELETE FROM requests WHERE id = ?1"}) {
    if (auto d = cn.execute(sql, {id}); !d) {
      (void)cn.execute("ROLLBACK");
      return fail(std::move(d.error()));
    }
  }
  log::info(kCrud, "request deleted id={}", id);
  if (auto cm = cn.execute("COMMIT"); !cm) return fail(std::move(cm.error()));
  return {};
}

Result<RequestRow> duplicate_request(DbMutex& db, Registry& registry, std::int64_t id) {
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto src = read_request(**conn, "id = ?1", id);
  if (!src) return fail(std::move(src.error()));
  auto target = db::lookup_sync_target(**conn, src->workspace_id);
  if (!target) return fail(std::move(target.error()));
  auto name = db::next_copy_name(**conn, "requests", src->name);
  if (!name) return fail(std::move(name.error()));
  RequestContent c{src->method, src->url, src->headers, src->params, src->body, src->pre_script, src->post_script,
                   src->auth, src->body_type.empty() ? std::nullopt : std::optional<std::string>(src->body_type),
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

// move_request and move_folder: the item goes last among the items of its kind under the new parent.
Result<void> move_item(DbMutex& db, Registry& registry, bool folder, std::int64_t id, std::optional<std::int64_t> parent) {
  const std::string_view table = folder ? "folders" : "requests";
  const std::string_view command = folder ? "move_folder" : "move_request";
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto& cn = **conn;
  auto target = entity_target(cn, table, id);
  if (!target) return fail(std::move(target.error()));
  auto ws = workspace_of(cn, table, id);
  if (!ws) return fail(std::move(ws.error()));
  if (auto chk = check_target_folder(cn, parent, *ws); !chk) return chk;
  if (folder && parent) {
    auto sub = folder_subtree(cn, id);
    if (!sub) return fail(std::move(sub.error()));
    if (std::find(sub->begin(), sub->end(), *parent) != sub->end())
      return fail(fmt::format("cannot move folder {} into itself or one of its subfolders", id));
  }
  const std::int64_t position = moved_position(cn, folder, parent, id);
  const std::string parent_text = target->synced ? folder_uuid(cn, parent).value_or("") : std::string();
  if (target->synced) {
    auto r = sync::with_synced_doc(cn, registry, target->workspace_uuid,
                                   [&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                     auto e = doc_entry(doc, table, folder ? "folder" : "request", *target->entity_uuid);
                                     if (!e) return fail(e.error());
                                     e->set_string(tx, folder ? "parent_folder_uuid" : "folder_uuid", parent_text);
                                     sync::set_doc_number(tx, *e, "position", position);
                                     return {};
                                   });
    if (auto p = prefixed(std::move(r), command); !p) return p;
  } else {
    auto up = cn.execute(folder ? "UPDATE folders SET parent_folder_id = ?1, position = ?2 WHERE id = ?3"
                                : "UPDATE requests SET folder_id = ?1, position = ?2 WHERE id = ?3",
                         {parent, position, id});
    if (!up) return fail(std::move(up.error()));
  }
  const char* synced = target->synced ? " (synced)" : "";
  if (folder)
    log::info(kFolderMove, "folder moved{} id={} parent_id={}", synced, id, some(parent));
  else
    log::info(kReqMove, "request moved{} id={} folder_id={}", synced, id, some(parent));
  return {};
}

// reorder_requests and reorder_folders: position = index in `ids`. Every id must lie in the
// workspace of the first one; a synced workspace changes its document.
Result<void> reorder_items(DbMutex& db, Registry& registry, bool folder, std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  const std::string_view table = folder ? "folders" : "requests";
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto& cn = **conn;
  auto ws = workspace_of(cn, table, ids[0]);
  if (!ws) return fail(std::move(ws.error()));
  auto target = db::lookup_sync_target(cn, *ws);
  if (!target) return fail(std::move(target.error()));
  std::vector<std::optional<std::string>> uuids;
  for (auto id : ids) {
    auto w = workspace_of(cn, table, id);
    if (w && *w != *ws) return fail(fmt::format("{} {} belongs to another workspace", folder ? "folder" : "request", id));
    auto u = cn.query_row<std::optional<std::string>>(fmt::format("SELECT uuid FROM {} WHERE id = ?1", table), {id},
                                                      [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
    uuids.push_back(u ? *u : std::nullopt);
  }
  if (target->synced) {
    auto r = sync::with_synced_doc(cn, registry, target->workspace_uuid,
                                   [&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                     auto m = sync::doc_root(doc, table);
                                     if (!m) return fail(m.error());
                                     for (std::size_t i = 0; i < uuids.size(); ++i) {
                                       if (!uuids[i]) continue;
                                       auto v = m->get(*uuids[i]);
                                       auto e = v ? v->as_map() : std::nullopt;
                                       if (e) sync::set_doc_number(tx, *e, "position", static_cast<std::int64_t>(i));
                                     }
                                     return {};
                                   });
    return prefixed(std::move(r), folder ? "reorder_folders" : "reorder_requests");
  }
  if (auto b = cn.execute("BEGIN"); !b) return fail(std::move(b.error()));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto up = cn.execute(fmt::format("UPDATE {} SET position = ?1 WHERE id = ?2", table),
                         {static_cast<std::int64_t>(i), ids[i]});
    if (!up) {
      (void)cn.execute("ROLLBACK");
      return fail(std::move(up.error()));
    }
  }
  if (auto cm = cn.execute("COMMIT"); !cm) return fail(std::move(cm.error()));
  return {};
}

}  // namespace

Result<void> move_request(DbMutex& db, Registry& registry, std::int64_t id, std::optional<std::int64_t> folder_id) {
  return move_item(db, registry, false, id, folder_id);
}
Result<void> move_folder(DbMutex& db, Registry& registry, std::int64_t id, std::optional<std::int64_t> parent) {
  return move_item(db, registry, true, id, parent);
}
Result<void> reorder_requests(DbMutex& db, Registry& registry, std::optional<std::int64_t>,
                              std::span<const std::int64_t> ids) {
  return reorder_items(db, registry, false, ids);
}
Result<void> reorder_folders(DbMutex& db, Registry& registry, std::optional<std::int64_t>,
                             std::span<const std::int64_t> ids) {
  return reorder_items(db, registry, true, ids);
}

Result<std::vector<FolderRow>> list_folders(DbMutex& db, std::optional<std::int64_t> workspace_id) {
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  return (*conn)->query_map<FolderRow>(fmt::format("{} WHERE workspace_id = ?1 ORDER BY position ASC", kFolderColumns),
                                       {workspace_id.value_or(1)}, read_folder_row);
}

Result<FolderRow> create_folder(DbMutex& db, Registry& registry, const std::string& name,
                                std::optional<std::int64_t> parent, std::optional<std::int64_t> workspace_id) {
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto& cn = **conn;
  std::int64_t ws = workspace_id.value_or(1);
  if (parent) {
    auto pw = workspace_of(cn, "folders", *parent);
    if (!pw) return fail(std::move(pw.error()));
    ws = *pw;
  }
  auto target = db::lookup_sync_target(cn, ws);
  if (!target) return fail(std::move(target.error()));
  if (!target->synced) return db::create_folder_row(cn, name, parent, ws);
  const std::string uuid = db::new_uuid();
  auto r = sync::with_synced_doc(cn, registry, target->workspace_uuid,
                                 [&](db::Connection& c, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                   auto folders = sync::doc_root(doc, "folders");
                                   if (!folders) return fail(folders.error());
                                   auto slug = db::unique_slug(c, "folders", name);
                                   if (!slug) return fail(slug.error());
                                   auto e = folders->insert_map(tx, uuid);
                                   e.set_string(tx, "name", name);
                                   e.set_string(tx, "slug", *slug);
                                   e.set_string(tx, "parent_folder_uuid", folder_uuid(c, parent).value_or(""));
                                   sync::set_doc_number(tx, e, "position", db::next_level_position(c, parent, ws, false));
                                   return {};
                                 });
  if (auto p = prefixed(std::move(r), "create_folder"); !p) return fail(std::move(p.error()));
  auto row = cn.query_row<FolderRow>(fmt::format("{} WHERE uuid = ?1", kFolderColumns), {uuid}, read_folder_row);
  if (!row) return fail(std::move(row.error()));
  log::info(kFolders, "folder created (synced) id={}", row->id);
  return row;
}

Result<void> rename_folder(DbMutex& db, Registry& registry, std::int64_t id, const std::string& name) {
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto target = entity_target(**conn, "folders", id);
  if (!target) return fail(std::move(target.error()));
  if (target->synced) {
    auto r = sync::with_synced_doc(**conn, registry, target->workspace_uuid,
                                   [&](db::Connection&, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                     auto e = doc_entry(doc, "folders", "folder", *target->entity_uuid);
                                     if (!e) return fail(e.error());
                                     e->set_string(tx, "name", name);
                                     return {};
                                   });
    if (auto p = prefixed(std::move(r), "rename_folder"); !p) return p;
    log::info(kFolders, "folder renamed (synced) id={}", id);
    return {};
  }
  if (auto up = (*conn)->execute("UPDATE folders SET name = ?1 WHERE id = ?2", {name, id}); !up)
    return fail(std::move(up.error()));
  log::info(kFolders, "folder renamed id={}", id);
  return {};
}

Result<void> delete_folder(DbMutex& db, Registry& registry, std::int64_t id) {
  auto conn = db.lock();
  if (!conn) return fail(std::move(conn.error()));
  auto& cn = **conn;
  auto target = entity_target(cn, "folders", id);
  if (!target) return fail(std::move(target.error()));
  auto sub = folder_subtree(cn, id);
  if (!sub) return fail(std::move(sub.error()));
  if (target->synced) {
    // The subtree's folders and requests leave the document; the rebuild removes their rows.
    std::vector<std::string> folder_uuids, request_uuids;
    for (auto f : *sub) {
      if (auto u = folder_uuid(cn, f)) folder_uuids.push_back(*u);
      auto rq = cn.query_map<std::optional<std::string>>("SELECT uuid FROM requests WHERE folder_id = ?1", {f},
                                                         [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
      if (!rq) return fail(std::move(rq.error()));
      for (auto& u : *rq)
        if (u) request_uuids.push_back(*u);
    }
    auto r = sync::with_synced_doc(cn, registry, target->workspace_uuid,
                                   [&](db::Connection& c, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                     auto folders = sync::doc_root(doc, "folders");
                                     if (!folders) return fail(folders.error());
                                     auto reqs = sync::doc_root(doc, "requests");
                                     if (!reqs) return fail(reqs.error());
                                     if (!folders->get(*target->entity_uuid))
                                       return fail(fmt::format("folder {} not found in synced doc", *target->entity_uuid));
                                     for (const auto& u : request_uuids)
                                       if (reqs->get(u)) reqs->remove(tx, u);
                                     for (const auto& u : folder_uuids)
                                       if (folders->get(u)) folders->remove(tx, u);
                                     // Folder variable values live in rows only.
                                     for (auto f : *sub)
                                       if (auto d = c.execute("DELETE FROM folder_vars WHERE folder_id = ?1", {f}); !d)
                                         return fail(d.error());
                                     return {};
                                   });
    if (auto p = prefixed(std::move(r), "delete_folder"); !p) return p;
    log::info(kFolders, "folder deleted (synced) id={}", id);
    return {};
  }
  if (auto b = cn.execute("BEGIN"); !b) return fail(std::move(b.error()));
  auto run = [&]() -> Result<void> {
    for (auto f : *sub) {
      for (auto sql : {"DELETE FROM request_headers WHERE request_id IN (SELECT id FROM requests WHERE folder_id = ?1)",
                       "DELETE FROM request_params WHERE request_id IN (SELECT id FROM requests WHERE folder_id = ?1)",
                       "DELETE FROM oauth_tokens WHERE request_id IN (SELECT id FROM requests WHERE folder_id = ?1)",
                       "DELETE FROM requests WHERE folder_id = ?1", "DELETE FROM folder_vars WHERE folder_id = ?1"}) {
        if (auto d = cn.execute(sql, {f}); !d) return fail(std::move(d.error()));
      }
    }
    for (auto it = sub->rbegin(); it != sub->rend(); ++it)
      if (auto d = cn.execute("DELETE FROM folders WHERE id = ?1", {*it}); !d) return fail(std::move(d.error()));
    return {};
  };
  if (auto r = run(); !r) {
    (void)cn.execute("ROLLBACK");
    return r;
  }
  log::info(kFolders, "folder deleted id={}", id);
  if (auto cm = cn.execute("COMMIT"); !cm) return fail(std::move(cm.error()));
  return {};
}

}  // namespace commands::requests
}  // namespace korvelan
