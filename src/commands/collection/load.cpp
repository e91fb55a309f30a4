/*
 * Builds the in-memory requests of a collection run from the database. load_collection_tree first
 * reads the workspace's folders and requests, and all folder variables, into maps. Then, for each
 * requested id, it walks the folder chain to merge variables and collect scripts, and queries that
 * request's enabled headers and params. Helpers parse the stored auth text and the form-data JSON,
 * turning a malformed value into none or an empty list rather than an error.
 */
#include "commands/collection/load.hpp"

#include <deque>
#include <set>

#include "platform/json/reader.hpp"
#include "platform/text/utf8.hpp"

namespace korvelan::commands::collection {
namespace {

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Columns of one requests row, kept until the run order is known.
struct StoredRequest {
  std::string name, method, url;
  std::optional<std::string> body;
  std::optional<std::int64_t> folder_id;
  std::optional<std::string> pre_script, post_script, auth, body_type;
  std::int64_t ssl_verify = 1;
  std::optional<std::int64_t> timeout_ms;
};

// One form-data row: an object {key, value, enabled?} or an array [key, value, enabled?].
std::optional<std::pair<std::string, std::string>> legacy_row(const json::Value& v, bool& ok) {
  // ok is cleared on a malformed row, which makes the caller drop the whole body; a null result
  // with ok still true is a row that is merely skipped.
  std::optional<std::string> key, value;
  bool enabled = true;
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      if (k == "key") {
        if (!e.is_string()) return ok = false, std::nullopt;
        key = e.get<std::string>();
      } else if (k == "value") {
        if (!e.is_string()) return ok = false, std::nullopt;
        value = e.get<std::string>();
      } else if (k == "enabled") {
        if (!e.is_boolean()) return ok = false, std::nullopt;
        enabled = e.get<bool>();
      }
    }
  } else if (v.is_array() && (v.size() == 2 || v.size() == 3)) {
    if (!v[0].is_string() || !v[1].is_string()) return ok = false, std::nullopt;
    key = v[0].get<std::string>();
    value = v[1].get<std::string>();
    if (v.size() == 3) {
      if (!v[2].is_boolean()) return ok = false, std::nullopt;
      enabled = v[2].get<bool>();
    }
  } else {
    return ok = false, std::nullopt;
  }
  // An object without a key or a value, such as {"key":"a"}, is malformed.
  if (!key || !value) return ok = false, std::nullopt;
  // Disabled rows and rows with an empty key are skipped without failing the body.
  if (!enabled || key->empty()) return std::nullopt;
  return std::make_pair(std::move(*key), std::move(*value));
}

}  // namespace

std::vector<std::int64_t> folder_chain(const std::map<std::int64_t, FolderInfo>& folders,
                                       std::optional<std::int64_t> folder) {
  // Pushing to the front gives top-down order: folder 3 inside 2 inside 1 yields [1, 2, 3].
  std::deque<std::int64_t> chain;
  if (!folder) return {};
  std::int64_t current = *folder;
  for (;;) {
    chain.push_front(current);
    // The cap also ends a cycle: with 5 and 6 each the other's parent, the chain grows to 65
    // entries and stops, still ending at 5.
    if (chain.size() >= kMaxFolderChain) break;
    auto it = folders.find(current);
    // A folder id missing from the map still appears, as the first or last id reached, but the
    // walk stops there.
    if (it == folders.end() || !it->second.parent) break;
    current = *it->second.parent;
  }
  return {chain.begin(), chain.end()};
}

Result<runner::Pairs> load_enabled_kv_pairs(db::Connection& conn, std::string_view table, std::int64_t request_id) {
  std::string_view sql;
  // Only two table names are accepted, each mapped to fixed SQL, so the given name never enters
  // the query text.
  if (table == "request_headers")
    sql = "SELECT key, value FROM request_headers WHERE request_id = ?1 AND enabled = 1 AND key <> '' ORDER BY position ASC";
  else if (table == "request_params")
    sql = "SELECT key, value FROM request_params WHERE request_id = ?1 AND enabled = 1 AND key <> '' ORDER BY position ASC";
  else
    return fail("load_enabled_kv_pairs: unknown table " + std::string(table));
  return conn.query_map<std::pair<std::string, std::string>>(
      sql, {request_id}, [](const db::Row& r) -> Result<std::pair<std::string, std::string>> {
        auto cols = r.get_all<std::string, std::string>();
        TRY(cols);
        return std::make_pair(std::move(std::get<0>(*cols)), std::move(std::get<1>(*cols)));
      });
}

std::optional<request_auth::AuthConfig> parse_auth_column(std::string_view text) {
  auto a = request_auth::auth_config_from_json(text);
  // A parse failure is dropped, so the request runs without auth instead of failing the load.
  if (!a) return std::nullopt;
  return std::move(*a);
}

runner::Pairs parse_legacy_kv_json(const std::optional<std::string>& text) {
  // Invalid JSON, trailing text after the value, or a non-array value each give an empty list.
  json::Reader reader(text ? std::string_view(*text) : std::string_view("[]"));
  auto value = reader.read_value(json::ParseOptions{.reject_duplicate_keys = true});
  if (!value || !reader.finish() || !value->is_array()) return {};
  runner::Pairs out;
  for (const auto& row : *value) {
    bool ok = true;
    auto kv = legacy_row(row, ok);
    // One bad row discards every row, including those already read.
    if (!ok) return {};
    if (kv) out.push_back(std::move(*kv));
  }
  return out;
}

Result<std::vector<std::pair<std::int64_t, runner::CollectionRequest>>> load_collection_tree(
    db::Connection& conn, std::int64_t workspace_id, const std::vector<std::int64_t>& request_ids) {
  std::map<std::int64_t, FolderInfo> folders;
  {
    auto rows = conn.query_map<std::pair<std::int64_t, FolderInfo>>(
        "SELECT id, parent_folder_id, pre_script, post_script FROM folders WHERE workspace_id = ?1", {workspace_id},
        [](const db::Row& r) -> Result<std::pair<std::int64_t, FolderInfo>> {
          auto c = r.get_all<std::int64_t, std::optional<std::int64_t>, std::optional<std::string>,
                             std::optional<std::string>>();
          TRY(c);
          auto& [id, parent, pre, post] = *c;
          return std::make_pair(id, FolderInfo{parent, pre.value_or(""), post.value_or("")});
        });
    TRY(rows);
    for (auto& [id, f] : *rows) folders.insert_or_assign(id, std::move(f));
  }
  std::map<std::int64_t, runner::Pairs> folder_vars;
  {
    auto rows = conn.query_map<std::tuple<std::int64_t, std::string, std::string>>(
        "SELECT folder_id, key, value FROM folder_vars ORDER BY position ASC", {},
        [](const db::Row& r) { return r.get_all<std::int64_t, std::string, std::string>(); });
    TRY(rows);
    // Variables with an empty key are dropped; the rest append per folder in position order, with
    // no workspace filter in the query.
    for (auto& [fid, key, value] : *rows)
      if (!key.empty()) folder_vars[fid].emplace_back(std::move(key), std::move(value));
  }
  std::map<std::int64_t, StoredRequest> stored;
  {
    auto rows = conn.query_map<std::pair<std::int64_t, StoredRequest>>(
        "SELECT id, name, method, url, body, folder_id, pre_script, post_script, auth, body_type, ssl_verify, timeout_ms\n"
        "                 FROM requests WHERE workspace_id = ?1",
        {workspace_id}, [](const db::Row& r) -> Result<std::pair<std::int64_t, StoredRequest>> {
          auto c = r.get_all<std::int64_t, std::string, std::string, std::string, std::optional<std::string>,
                             std::optional<std::int64_t>, std::optional<std::string>, std::optional<std::string>,
                             std::optional<std::string>, std::optional<std::string>, std::int64_t,
                             std::optional<std::int64_t>>();
          TRY(c);
          auto& [id, name, method, url, body, folder, pre, post, auth, body_type, ssl, timeout] = *c;
          return std::make_pair(id, StoredRequest{std::move(name), std::move(method), std::move(url), std::move(body),
                                                  folder, std::move(pre), std::move(post), std::move(auth),
                                                  std::move(body_type), ssl, timeout});
        });
    TRY(rows);
    for (auto& [id, r] : *rows) stored.insert_or_assign(id, std::move(r));
  }

  std::vector<std::pair<std::int64_t, runner::CollectionRequest>> out;
  out.reserve(request_ids.size());
  // Walking the caller's ids keeps run order and repeats, while the map lookup skips ids outside
  // the workspace.
  for (std::int64_t id : request_ids) {
    auto it = stored.find(id);
    if (it == stored.end()) continue;
    const StoredRequest& s = it->second;
    runner::CollectionRequest r;
    const auto chain = folder_chain(folders, s.folder_id);
    // Variables merge top-down, so a deeper folder's value overwrites an ancestor's value for the
    // same key.
    for (std::int64_t fid : chain)
      if (auto fv = folder_vars.find(fid); fv != folder_vars.end())
        for (const auto& [k, v] : fv->second) r.folder_vars.insert_or_assign(k, v);
    // Pre-scripts run outermost first and post-scripts innermost first: chain [1, 2] gives
    // pre-scripts 1, 2 and post-scripts 2, 1.
    for (std::int64_t fid : chain)
      if (auto f = folders.find(fid); f != folders.end() && !blank(f->second.pre_script))
        r.folder_pre_scripts.push_back(f->second.pre_script);
    for (auto fid = chain.rbegin(); fid != chain.rend(); ++fid)
      if (auto f = folders.find(*fid); f != folders.end() && !blank(f->second.post_script))
        r.folder_post_scripts.push_back(f->second.post_script);
    auto headers = load_enabled_kv_pairs(conn, "request_headers", id);
    TRY(headers);
    auto params = load_enabled_kv_pairs(conn, "request_params", id);
    TRY(params);
    r.headers = std::move(*headers);
    r.params = std::move(*params);
    if (s.auth && !blank(*s.auth)) r.auth = parse_auth_column(*s.auth);
    // A form-data body is parsed into rows and body stays unset; any other body type, or none,
    // sends the text as stored.
    if (s.body_type && *s.body_type == "form-data") r.form_data = parse_legacy_kv_json(s.body);
    else r.body = s.body;
    r.name = s.name;
    r.method = s.method;
    r.url = s.url;
    r.pre_script = s.pre_script;
    r.post_script = s.post_script;
    r.timeout_ms = s.timeout_ms;
    // Any non-zero ssl_verify enables verification.
    r.ssl_verify = s.ssl_verify != 0;
    out.emplace_back(id, std::move(r));
  }
  return out;
}

}  // namespace korvelan::commands::collection
