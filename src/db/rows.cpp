/*
 * Maps stored rows of requests, folders, environments and variables to their records, and records
 * to ordered JSON. A request read goes through select_requests, which places the caller's
 * condition and order after a fixed column list. When asked, it first fetches the header and
 * parameter rows of all matching requests in one query per table and attaches them by request id.
 * to_request_row then turns each StoredRequest into the answer form, and load_requests and
 * read_request chain the two. The folder helpers walk parent links with a recursive query to keep
 * a parent inside one workspace and out of a folder's own subtree.
 */
#include "db/rows.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/json/decode.hpp"

namespace korvelan::db {

namespace {

using Json = nlohmann::ordered_json;

// An absent value is written as JSON null rather than left out, so every object carries all its
// keys.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_int(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The writers append their keys in order without the per-key lookup of operator[] (every key is
// written once), which matters for listings of many thousand rows.
using Entries = Json::object_t::Container;
struct ObjectWriter {
  Json j = Json::object();
  // Binds to the object storage of `j`, so `j` must stay declared before `e`: members initialise
  // in declaration order.
  Entries& e = static_cast<Entries&>(j.get_ref<Json::object_t&>());
  explicit ObjectWriter(std::size_t n) { e.reserve(n); }
  // Appends without checking for an existing key, so putting one key twice gives two entries.
  // Returns itself so that the calls chain.
  ObjectWriter& put(const char* key, Json v) {
    e.emplace_back(key, std::move(v));
    return *this;
  }
};

// Each row becomes a [key, value, enabled] array; an empty list gives [].
Json kv_list(const std::vector<KvRow>& rows) {
  Json a = Json::array();
  auto& v = a.get_ref<Json::array_t&>();
  v.reserve(rows.size());
  for (const auto& r : rows) v.push_back(to_json(r));
  return a;
}

}  // namespace

// ---- JSON writers

Json to_json(const KvRow& r) {
  // `enabled` stays text, so a disabled row {"Auth", "x", "0"} is written as ["Auth", "x", "0"],
  // not as a boolean.
  Json a = Json::array();
  auto& v = a.get_ref<Json::array_t&>();
  v.reserve(3);
  v.emplace_back(r.key);
  v.emplace_back(r.value);
  v.emplace_back(r.enabled);
  return a;
}

// Checks type, then length, then each element, and reports the first failure; ["a", "b"] fails
// with "invalid length 2, expected a tuple of size 3". The third string is kept as given, not
// normalised to "0" or "1".
Result<KvRow> decode_kv_row(const Json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a tuple of size 3"));
  if (v.size() != 3) return fail(fmt::format("invalid length {}, expected a tuple of size 3", v.size()));
  for (const auto& e : v)
    if (!e.is_string()) return fail(json::invalid_type(e, "a string"));
  return KvRow{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>()};
}

Json to_json(const RequestRow& r) {
  // Reserves exactly the 20 keys written below. An empty slug or body_type is written as null.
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

Json to_json(const FolderRow& f) {
  // Eight keys: `doc` and `uuid` are not written. Both a NULL and an empty slug come out as null.
  ObjectWriter w(8);
  w.put("id", f.id)
      .put("slug", !f.slug || f.slug->empty() ? Json(nullptr) : Json(*f.slug))
      .put("name", f.name)
      .put("parent_folder_id", opt_int(f.parent_folder_id))
      .put("position", f.position)
      .put("pre_script", f.pre_script)
      .put("post_script", f.post_script)
      .put("workspace_id", f.workspace_id);
  return std::move(w.j);
}

Json to_json(const EnvironmentRow& e) {
  // operator[] on ordered_json keeps insertion order, so the keys come out in the order they are
  // assigned.
  Json j = Json::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["position"] = e.position;
  j["color"] = e.color ? Json(*e.color) : Json(nullptr);
  j["workspace_id"] = e.workspace_id;
  return j;
}

Json to_json(const EnvVarRow& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["env_id"] = v.env_id;
  j["key"] = v.key;
  j["value"] = v.value;
  j["is_secret"] = v.is_secret;
  j["position"] = v.position;
  j["is_locked"] = v.is_locked;
  return j;
}

// ---- requests

namespace {

// The column order is fixed by read_stored_request's indices. The eleven types of its get_all line
// up with columns 0 to 10, and 11 to 18 are read one by one. Reordering a column means changing
// both.
constexpr std::string_view kRequestColumns =
    "SELECT id, uuid, slug, name, method, url, body, folder_id, position, pre_script, post_script, auth, body_type, "
    "ssl_verify, workspace_id, timeout_ms, COALESCE(auth_locked, 0), protocol, COALESCE(subprotocols, '[]') FROM "
    "requests";

Result<StoredRequest> read_stored_request(const Row& r) {
  StoredRequest q;
  // The auth text and the flag never fail the row.
  if (r.column_type(11) == SQLITE_TEXT)
    if (auto auth = r.get<std::string>(11)) q.auth = std::move(*auth);
  // Set only when the column holds an integer; a failed read of it gives 1.
  if (r.column_type(13) == SQLITE_INTEGER) q.ssl_verify = r.get<std::int64_t>(13).value_or(1);
  auto c = r.get_all<std::int64_t, std::optional<std::string>, std::optional<std::string>, std::string, std::string,
                     std::string, std::optional<std::string>, std::optional<std::int64_t>, std::int64_t,
                     std::optional<std::string>, std::optional<std::string>>();
  TRY(c);
  auto& [id, uuid, slug, name, method, url, body, folder, pos, pre, post] = *c;
  // A NULL body_type stays absent here; to_request_row turns it into "".
  auto body_type = r.get<std::optional<std::string>>(12);
  TRY(body_type);
  auto ws = r.get<std::int64_t>(14);
  TRY(ws);
  auto timeout = r.get<std::optional<std::int64_t>>(15);
  TRY(timeout);
  auto locked = r.get<std::int64_t>(16);
  TRY(locked);
  auto protocol = r.get<std::string>(17);
  TRY(protocol);
  auto subs = r.get<std::string>(18);
  TRY(subs);
  q.id = id;
  q.uuid = std::move(uuid);
  q.slug = std::move(slug);
  q.name = std::move(name);
  q.method = std::move(method);
  q.url = std::move(url);
  q.body = std::move(body);
  q.folder_id = folder;
  q.position = pos;
  q.pre_script = std::move(pre);
  q.post_script = std::move(post);
  q.body_type = std::move(*body_type);
  q.workspace_id = *ws;
  q.timeout_ms = *timeout;
  // Any nonzero stored value counts as locked.
  q.auth_locked = *locked != 0;
  q.protocol = std::move(*protocol);
  q.subprotocols = std::move(*subs);
  return q;
}

using KvMap = std::unordered_map<std::int64_t, std::vector<KvRow>>;

// The header or parameter rows of the requests matching `where`, grouped by request id.
Result<KvMap> load_kv(Connection& conn, std::string_view table, std::string_view where, std::span<const Param> params) {
  // Only the two fixed table names reach the SQL text.
  if (table != "request_headers" && table != "request_params") return fail(fmt::format("load_kv: unknown table {}", table));
  // `where` is placed inside a subquery on `requests`, so the same bound parameters serve this
  // query and the main select. Ordering by request_id and then position gives each request's list
  // in position order.
  auto st = conn.prepare(fmt::format("SELECT request_id, key, value, enabled FROM {} WHERE request_id IN (SELECT id FROM "
                                     "requests WHERE {}) ORDER BY request_id, position",
                                     table, where));
  TRY(st);
  TRY(st->bind(params));
  KvMap out;
  for (;;) {
    auto has = st->step();
    TRY(has);
    if (!*has) break;
    auto c = st->row().get_all<std::int64_t, std::string, std::string, std::optional<std::int64_t>>();
    TRY(c);
    auto& [rid, k, v, en] = *c;
    // Only a stored 0 gives "0"; NULL, 1 or 2 all give "1".
    out[rid].push_back(KvRow{std::move(k), std::move(v), en && *en == 0 ? "0" : "1"});
  }
  return out;
}

}  // namespace

Result<std::vector<StoredRequest>> select_requests(Connection& conn, std::string_view where,
                                                   std::span<const Param> params, std::string_view order,
                                                   bool with_kv) {
  // Both tables are read before the main query, and each request's rows are moved out of the map
  // as that request is read.
  KvMap headers, params_kv;
  if (with_kv) {
    auto h = load_kv(conn, "request_headers", where, params);
    TRY(h);
    headers = std::move(*h);
    auto p = load_kv(conn, "request_params", where, params);
    TRY(p);
    params_kv = std::move(*p);
  }
  // `where` always follows WHERE, so it must be a complete condition.
  auto st = conn.prepare(order.empty() ? fmt::format("{} WHERE {}", kRequestColumns, where)
                                       : fmt::format("{} WHERE {} {}", kRequestColumns, where, order));
  TRY(st);
  TRY(st->bind(params));
  std::vector<StoredRequest> out;
  for (;;) {
    auto has = st->step();
    TRY(has);
    if (!*has) break;
    auto q = read_stored_request(st->row());
    TRY(q);
    if (with_kv) {
      // A request with no stored header or parameter rows keeps empty lists.
      if (auto it = headers.find(q->id); it != headers.end()) q->headers = std::move(it->second);
      if (auto it = params_kv.find(q->id); it != params_kv.end()) q->params = std::move(it->second);
    }
    out.push_back(std::move(*q));
  }
  return out;
}

RequestRow to_request_row(StoredRequest&& q) {
  RequestRow row;
  // Auth text that does not parse leaves `auth` as none rather than failing.
  if (q.auth)
    if (auto a = request_auth::auth_config_from_json(*q.auth)) row.auth = std::move(*a);
  // False only for a stored 0; an absent value, 1 or 2 all give true.
  row.ssl_verify = !(q.ssl_verify && *q.ssl_verify == 0);
  row.id = q.id;
  // A NULL slug becomes "", which to_json writes back as null.
  row.slug = q.slug.value_or("");
  row.name = std::move(q.name);
  row.method = std::move(q.method);
  row.url = std::move(q.url);
  row.headers = std::move(q.headers);
  row.params = std::move(q.params);
  row.body = std::move(q.body);
  row.folder_id = q.folder_id;
  row.position = q.position;
  row.pre_script = std::move(q.pre_script);
  row.post_script = std::move(q.post_script);
  row.body_type = q.body_type.value_or("");
  row.timeout_ms = q.timeout_ms;
  row.workspace_id = q.workspace_id;
  row.auth_locked = q.auth_locked;
  row.protocol = std::move(q.protocol);
  // Parsing does not throw: malformed text is not an array, so it gives an empty list. A mixed
  // array such as ["a", 1] also gives an empty list, not ["a"].
  auto parsed = Json::parse(q.subprotocols, nullptr, false);
  if (parsed.is_array() && std::all_of(parsed.begin(), parsed.end(), [](const Json& e) { return e.is_string(); }))
    for (const auto& e : parsed) row.subprotocols.push_back(e.get<std::string>());
  return row;
}

Result<std::vector<RequestRow>> load_requests(Connection& conn, std::string_view where, Param p) {
  // `p` is bound as ?1. The position ties are broken by creation time, and header and parameter
  // rows are loaded.
  auto stored = select_requests(conn, where, std::span<const Param>(&p, 1), "ORDER BY position ASC, created_at ASC", true);
  TRY(stored);
  std::vector<RequestRow> out;
  out.reserve(stored->size());
  for (auto& q : *stored) out.push_back(to_request_row(std::move(q)));
  return out;
}

// Loads every match with its header and parameter rows, then keeps only the first in list order.
Result<RequestRow> read_request(Connection& conn, std::string_view where, Param p) {
  auto list = load_requests(conn, where, p);
  TRY(list);
  if (list->empty()) return fail(std::string(kNoRows));
  return std::move(list->front());
}

// ---- folders, environments, variables

Result<FolderRow> read_folder_row(const Row& r) {
  // Expects the columns of kFolderColumns in that order; its COALESCEs turn a NULL pre_script,
  // post_script or doc into "".
  auto c = r.get_all<std::int64_t, std::optional<std::string>, std::string, std::optional<std::int64_t>, std::int64_t,
                     std::string, std::string, std::int64_t, std::string, std::optional<std::string>>();
  TRY(c);
  auto& [id, slug, name, parent, pos, pre, post, ws, doc, uuid] = *c;
  return FolderRow{id, std::move(slug), std::move(name), parent, pos, std::move(pre), std::move(post), ws,
                   std::move(doc), std::move(uuid)};
}

Result<EnvironmentRow> read_environment_row(const Row& r) {
  auto c = r.get_all<std::int64_t, std::string, std::int64_t, std::optional<std::string>, std::int64_t>();
  TRY(c);
  auto& [id, name, pos, color, ws] = *c;
  return EnvironmentRow{id, std::move(name), pos, std::move(color), ws};
}

Result<EnvVarRow> read_env_var_row(const Row& r) {
  // Any nonzero is_secret or is_locked counts as true.
  auto c = r.get_all<std::int64_t, std::int64_t, std::string, std::string, std::int64_t, std::int64_t, std::int64_t>();
  TRY(c);
  auto& [id, env, key, value, secret, pos, locked] = *c;
  return EnvVarRow{id, env, std::move(key), std::move(value), secret != 0, pos, locked != 0};
}

Result<KvRow> read_kv_row(const Row& r) {
  auto c = r.get_all<std::string, std::string, std::int64_t>();
  TRY(c);
  auto& [k, v, en] = *c;
  // Only a stored 0 gives "0"; any other integer gives "1".
  return KvRow{std::move(k), std::move(v), en == 0 ? "0" : "1"};
}

// ---- small readers and tree rules

std::string some(std::optional<std::int64_t> v) { return v ? fmt::format("Some({})", *v) : std::string("None"); }

Result<std::int64_t> read_i64(const Row& r) { return r.get<std::int64_t>(0); }
Result<std::optional<std::string>> read_opt_text(const Row& r) { return r.get<std::optional<std::string>>(0); }

std::optional<std::string> folder_uuid(Connection& conn, std::optional<std::int64_t> folder_id) {
  if (!folder_id) return std::nullopt;
  auto u = conn.query_row<std::optional<std::string>>("SELECT uuid FROM folders WHERE id = ?1", {*folder_id},
                                                      read_opt_text);
  // A failed read and a NULL uuid both come out as none.
  return u ? *u : std::nullopt;
}

Result<std::vector<std::int64_t>> folder_subtree(Connection& conn, std::int64_t folder_id) {
  // The seed id is returned even when no such folder exists: with no folder 42 the result is [42].
  // With folder 3, its child 5 and grandchild 9, it holds 3, 5 and 9.
  return conn.query_map<std::int64_t>(
      "WITH RECURSIVE tree(fid) AS (SELECT ?1 UNION SELECT f.id FROM folders f INNER JOIN tree t ON "
      "f.parent_folder_id = t.fid) SELECT fid FROM tree",
      {folder_id}, read_i64);
}

Result<void> check_parent(Connection& conn, std::optional<std::int64_t> parent, std::int64_t workspace_id,
                          bool must_exist) {
  if (!parent) return {};
  // kNoRows tells a missing parent from a failed query; any other error fails whatever
  // `must_exist` says.
  auto ws = conn.query_row<std::int64_t>("SELECT workspace_id FROM folders WHERE id = ?1", {*parent}, read_i64);
  if (!ws) {
    if (ws.error() == kNoRows && !must_exist) return {};
    return fail(std::move(ws.error()));
  }
  // For example, parent 4 lying in workspace 2 with `workspace_id` 1 fails with "folder 4 belongs
  // to another workspace".
  if (*ws != workspace_id) return fail(fmt::format("folder {} belongs to another workspace", *parent));
  return {};
}

// The subtree holds the folder itself, so a parent equal to `folder_id` is refused too; moving to
// the top level always passes.
Result<void> check_not_below(Connection& conn, std::int64_t folder_id, std::optional<std::int64_t> parent) {
  if (!parent) return {};
  auto sub = folder_subtree(conn, folder_id);
  TRY(sub);
  if (std::find(sub->begin(), sub->end(), *parent) != sub->end())
    return fail(fmt::format("cannot move folder {} into itself or one of its subfolders", folder_id));
  return {};
}

}  // namespace korvelan::db
