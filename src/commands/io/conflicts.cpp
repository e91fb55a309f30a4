/*
 * Decides, for each item chosen for import, whether it is "new", "up_to_date" or "conflict"
 * against one workspace. Native request, environment and collection files become fingerprints:
 * pipe-joined texts of their fields with lists sorted and secret values replaced by placeholders.
 * The same text is rebuilt from database rows, so a file and a row are compared as plain strings.
 * Collections compare whole trees as maps from "F:slug" or "R:slug" to fingerprint, one filled by
 * a file walk and one by a database walk. Postman items are checked by name only, and
 * check_import_conflicts holds the database lock while every item is judged in order.
 */
#include "commands/io/conflicts.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "services/collection_files/files.hpp"
#include "core/src/request_auth/auth_config.hpp"
#include "platform/json/reader.hpp"

namespace korvelan::json {
Result<commands::io::ImportItem> Decoder<commands::io::ImportItem>::decode(const Value& v) {
  commands::io::ImportItem item;
  // Both "path" and "format" are read into the item; a decode failure returns early through TRY
  // with the record's error.
  TRY(Record("ImportItem").field("path", item.path).field("format", item.format).decode(v));
  return item;
}
}  // namespace korvelan::json

namespace korvelan::commands::io {

using namespace services::collection_files;

namespace fs = std::filesystem;

namespace {

// Placeholders written in place of secret values on both sides, so a file holding a placeholder
// can match a row holding the real secret.
constexpr std::string_view kSecret = "<secret>";
constexpr std::string_view kSecretAuth = "<secret-auth>";

// Takes the list by value and sorts that copy, so row or header order never changes a fingerprint:
// {"b=2","a=1"} becomes "a=1,b=2"; an empty list gives "".
std::string entry_list(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += entries[i];
  }
  return out;
}

// Example: key "token", value "abc", secret true gives "token=<secret>|true"; with secret false it
// gives "token=abc|false".
std::string var_entry(std::string_view key, std::string_view value, bool secret) {
  return fmt::format("{}={}|{}", key, secret ? kSecret : value, secret ? "true" : "false");
}

std::string request_text(std::string_view name, std::string_view method, std::string_view url, std::string_view body,
                         std::string_view body_type, std::string_view pre, std::string_view post, bool ssl,
                         std::string_view timeout, std::string_view auth, const std::vector<std::string>& h,
                         const std::vector<std::string>& p) {
  // Fields always appear in this fixed order, so two fingerprints are equal only when every field
  // and both sorted lists are equal.
  return fmt::format("name={}|method={}|url={}|body={}|body_type={}|pre={}|post={}|ssl={}|timeout={}|auth={}|h=[{}]|p=[{}]",
                     name, method, url, body, body_type, pre, post, ssl ? "true" : "false", timeout, auth,
                     entry_list(h), entry_list(p));
}

// The key=value entries of one table's rows for a request; unreadable rows left out.
std::vector<std::string> kv_entries(db::Connection& conn, std::string_view table, std::int64_t id) {
  std::vector<std::string> out;
  // The table name is pasted into the SQL text, so only the fixed table names used by the callers
  // belong here; the request id is bound as ?1.
  auto st = conn.prepare(fmt::format("SELECT key, value FROM {} WHERE request_id = ?1", table));
  if (!st || !st->bind({id})) return out;
  // The loop ends when step reports an error or no further row, so a failing statement yields the
  // rows read so far.
  for (auto has = st->step(); has && *has; has = st->step())
    if (auto kv = st->row().get_all<std::string, std::string>())
      out.push_back(fmt::format("{}={}", std::get<0>(*kv), std::get<1>(*kv)));
  return out;
}

// Each row's is_secret is compared with 1; any other value counts as not secret.
std::vector<std::string> var_entries(db::Connection& conn, std::string_view sql, std::int64_t id) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql);
  if (!st || !st->bind({id})) return out;
  for (auto has = st->step(); has && *has; has = st->step())
    if (auto v = st->row().get_all<std::string, std::string, std::int64_t>())
      out.push_back(var_entry(std::get<0>(*v), std::get<1>(*v), std::get<2>(*v) == 1));
  return out;
}

// The stored auth as an export would write it: "<secret-auth>" when the export empties a secret,
// the record's text when it keeps it, the stored text itself when it is not a readable record.
std::string stored_auth(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  auto auth = request_auth::auth_config_from_json(*text);
  if (!auth) return *text;
  auto stripped = request_auth::strip_auth_secrets(*auth);
  return stripped.auth_has_secrets ? std::string(kSecretAuth) : request_auth::auth_config_to_json(stripped.auth);
}

// Any failure of query_row, whether no matching row or an unreadable one, gives no id; the first
// row's id is used when several match.
std::optional<std::int64_t> first_id(db::Connection& conn, std::string_view sql, const std::string& identity,
                                     std::int64_t workspace_id) {
  auto id = conn.query_row<std::int64_t>(sql, {identity, workspace_id},
                                         [](const db::Row& r) { return r.get<std::int64_t>(0); });
  return id ? std::optional<std::int64_t>(*id) : std::nullopt;
}

// True as soon as query_row yields a row; the row's content is never read.
bool found(db::Connection& conn, std::string_view sql, const std::string& identity, std::int64_t workspace_id) {
  return conn.query_row<std::int64_t>(sql, {identity, workspace_id}, [](const db::Row&) -> Result<std::int64_t> {
               return 1;
             })
      .has_value();
}

// Reads through read_import_file and keeps the result only when it parses as a JSON object;
// arrays, scalars and parse errors give none.
std::optional<nlohmann::ordered_json> read_json(const std::string& path) {
  auto text = read_import_file(path);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  return nlohmann::ordered_json(std::move(*v));
}

std::optional<std::string> string_member(const nlohmann::ordered_json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A directory without a readable "_folder.yaml" holding a slug is "new". Otherwise the file tree
// map gets the root folder under "F:slug" and is compared with the stored root of the same slug;
// equal maps mean "up_to_date". A stored tree with an extra or missing entry makes the maps
// differ.
std::string collection_status(db::Connection& conn, const fs::path& dir, std::int64_t ws) {
  auto text = read_import_text(dir / "_folder.yaml");
  if (!text) return "new";
  auto folder = parse_folder_file(*text);
  if (!folder || !folder->slug) return "new";
  TreeMap files;
  file_tree_fingerprint(dir, files);
  files["F:" + *folder->slug] = file_folder_fingerprint(*folder);
  if (auto id = first_id(conn, "SELECT id FROM folders WHERE slug = ?1 AND workspace_id = ?2 AND parent_folder_id IS NULL",
                         *folder->slug, ws)) {
    TreeMap stored;
    db_tree_fingerprint(conn, *id, stored);
    stored["F:" + *folder->slug] = db_folder_fingerprint(conn, *id);
    if (stored == files) return "up_to_date";
  }
  // When the trees differ, any folder or request slug from the files that already exists anywhere
  // in the workspace makes the whole collection a conflict; keys not shaped "F:" or "R:" are
  // passed over.
  for (const auto& [key, _] : files) {
    if (key.size() < 2 || key[1] != ':' || (key[0] != 'F' && key[0] != 'R')) continue;
    const char* table = key[0] == 'F' ? "folders" : "requests";
    if (found(conn, fmt::format("SELECT 1 FROM {} WHERE slug = ?1 AND workspace_id = ?2", table), key.substr(2), ws))
      return "conflict";
  }
  return "new";
}

void file_tree_walk(const fs::path& dir, TreeMap& out, std::set<fs::path>& visited) {
  std::error_code ec;
  // The canonical path, not the given one, is recorded, so two routes to the same directory count
  // as one.
  fs::path real = fs::canonical(dir, ec);
  // A link cycle would walk for ever: each directory is walked once.
  if (ec || !visited.insert(real).second) return;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The child path is rebuilt from the walked path, not the entry's own path, so keys come from
    // what is reached through dir.
    const fs::path p = dir / it->path().filename();
    const std::string name = p.filename().native();
    // A directory is entered even when it has no folder file, so requests below a plain directory
    // are still collected.
    if (fs::is_directory(p, ec)) {
      if (auto text = read_import_text(p / "_folder.yaml"))
        if (auto f = parse_folder_file(*text); f && f->slug) out["F:" + *f->slug] = file_folder_fingerprint(*f);
      file_tree_walk(p, out, visited);
    } else if (name.size() >= 5 && name.ends_with(".yaml") && name != "_folder.yaml") {
      if (auto text = read_import_text(p))
        if (auto r = parse_request_file(*text); r && r->slug) out["R:" + *r->slug] = file_request_fingerprint(*r);
    }
  }
}

}  // namespace

nlohmann::ordered_json to_json(const ImportItemStatus& s) { return {{"path", s.path}, {"status", s.status}}; }

// Absent fields take body "", body_type "json", ssl true and timeout "" so that a file leaving
// them out compares with a row holding those values. Auth is the secret placeholder when the file
// says its auth had secrets, else the auth record as JSON, else "".
std::string file_request_fingerprint(const RequestFile& r) {
  std::string auth;
  if (r.auth_has_secrets)
    auth = kSecretAuth;
  else if (r.auth)
    auth = request_auth::auth_config_to_json(*r.auth);
  std::vector<std::string> h, p;
  for (const auto& kv : r.headers) h.push_back(fmt::format("{}={}", kv.key, kv.value));
  for (const auto& kv : r.params) p.push_back(fmt::format("{}={}", kv.key, kv.value));
  return request_text(r.name, r.method, r.url, r.body.value_or(""), r.body_type.value_or("json"),
                      r.pre_script.value_or(""), r.post_script.value_or(""), r.ssl_verify.value_or(true),
                      r.timeout_ms ? fmt::format("{}", *r.timeout_ms) : "", auth, h, p);
}

// Headers and params are read even when the request row is not, so a missing row still yields a
// text with its lists.
std::string db_request_fingerprint(db::Connection& conn, std::int64_t id) {
  auto row = conn.query_row<std::tuple<std::string, std::string, std::string, std::optional<std::string>, std::string,
                                       std::optional<std::string>, std::optional<std::string>, std::int64_t,
                                       std::optional<std::int64_t>, std::optional<std::string>>>(
      "SELECT name, method, url, body, body_type, pre_script, post_script, ssl_verify, timeout_ms, auth FROM requests "
      "WHERE id = ?1",
      {id}, [](const db::Row& r) {
        return r.get_all<std::string, std::string, std::string, std::optional<std::string>, std::string,
                         std::optional<std::string>, std::optional<std::string>, std::int64_t,
                         std::optional<std::int64_t>, std::optional<std::string>>();
      });
  const auto h = kv_entries(conn, "request_headers", id);
  const auto p = kv_entries(conn, "request_params", id);
  // Without a readable row every scalar field is empty and ssl false.
  if (!row) return request_text("", "", "", "", "", "", "", false, "", "", h, p);
  const auto& [name, method, url, body, body_type, pre, post, ssl, timeout, auth] = *row;
  // The stored ssl_verify counts as true only when it equals 1; null scripts and body become "".
  return request_text(name, method, url, body.value_or(""), body_type, pre.value_or(""), post.value_or(""), ssl == 1,
                      // The export writes a time-out of 0 or less as none: so does its fingerprint.
                      timeout && *timeout > 0 ? fmt::format("{}", *timeout) : "", stored_auth(auth), h, p);
}

// Same layout as db_folder_fingerprint, so the two can be compared directly.
std::string file_folder_fingerprint(const FolderFile& f) {
  std::vector<std::string> vars;
  for (const auto& v : f.vars) vars.push_back(var_entry(v.key, v.value, v.secret));
  return fmt::format("name={}|pre={}|post={}|vars=[{}]", f.name, f.pre_script, f.post_script, entry_list(vars));
}

// A missing or unreadable folder row leaves name and both scripts empty; its variables are still
// listed.
std::string db_folder_fingerprint(db::Connection& conn, std::int64_t id) {
  auto row = conn.query_row<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>>(
      "SELECT name, pre_script, post_script FROM folders WHERE id = ?1", {id},
      [](const db::Row& r) { return r.get_all<std::string, std::optional<std::string>, std::optional<std::string>>(); });
  auto vars = var_entries(conn, "SELECT key, value, is_secret FROM folder_vars WHERE folder_id = ?1", id);
  std::string name, pre, post;
  if (row) {
    name = std::get<0>(*row);
    pre = std::get<1>(*row).value_or("");
    post = std::get<2>(*row).value_or("");
  }
  return fmt::format("name={}|pre={}|post={}|vars=[{}]", name, pre, post, entry_list(vars));
}

std::string file_environment_fingerprint(const EnvironmentFile& e) {
  std::vector<std::string> vars;
  for (const auto& v : e.vars) vars.push_back(var_entry(v.key, v.value, v.secret));
  return fmt::format("color={}|vars=[{}]", e.color.value_or(""), entry_list(vars));
}

// color is set only when the query found the row and the column is not null; otherwise "" is used,
// matching a file with no color.
std::string db_environment_fingerprint(db::Connection& conn, std::int64_t id) {
  auto color = conn.query_row<std::optional<std::string>>("SELECT color FROM environments WHERE id = ?1", {id},
                                                          [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
  auto vars = var_entries(conn, "SELECT key, value, is_secret FROM env_vars WHERE env_id = ?1", id);
  return fmt::format("color={}|vars=[{}]", color && *color ? **color : "", entry_list(vars));
}

void file_tree_fingerprint(const fs::path& dir, TreeMap& out) {
  std::set<fs::path> visited;
  file_tree_walk(dir, out, visited);
}

// Walks child folders by parent_folder_id depth first, then the folder's own requests. Rows
// without a slug get no key, but their subtrees are still walked. A failing query leaves that part
// of the tree out of the map.
void db_tree_fingerprint(db::Connection& conn, std::int64_t folder_id, TreeMap& out) {
  using IdSlug = std::pair<std::int64_t, std::optional<std::string>>;
  auto read = [](const db::Row& r) -> Result<IdSlug> {
    auto c = r.get_all<std::int64_t, std::optional<std::string>>();
    TRY(c);
    return IdSlug{std::get<0>(*c), std::get<1>(*c)};
  };
  if (auto folders = conn.query_map<IdSlug>("SELECT id, slug FROM folders WHERE parent_folder_id = ?1", {folder_id}, read)) {
    for (const auto& [id, slug] : *folders) {
      if (slug) out["F:" + *slug] = db_folder_fingerprint(conn, id);
      db_tree_fingerprint(conn, id, out);
    }
  }
  if (auto requests = conn.query_map<IdSlug>("SELECT id, slug FROM requests WHERE folder_id = ?1", {folder_id}, read))
    for (const auto& [id, slug] : *requests)
      if (slug) out["R:" + *slug] = db_request_fingerprint(conn, id);
}

// Every unreadable, unparseable or unnamed input is reported as "new". Postman items only ever get
// "conflict" or "new", since a matching name is all that is checked.
std::string item_conflicts(db::Connection& conn, const std::string& path, const std::string& format, std::int64_t ws) {
  constexpr std::string_view kRootFolder =
      "SELECT 1 FROM folders WHERE name = ?1 AND parent_folder_id IS NULL AND workspace_id = ?2";
  constexpr std::string_view kEnvByName = "SELECT 1 FROM environments WHERE name = ?1 AND workspace_id = ?2";
  // A Postman collection is matched by info.name against root folders, a Postman environment by
  // its top-level name against environments.
  if (format == "postman" || format == "postman_env") {
    auto v = read_json(path);
    if (!v) return "new";
    std::optional<std::string> name;
    if (format == "postman") {
      auto info = v->find("info");
      if (info != v->end() && info->is_object()) name = string_member(*info, "name");
    } else {
      name = string_member(*v, "name");
    }
    if (!name) return "new";
    return found(conn, format == "postman" ? kRootFolder : kEnvByName, *name, ws) ? "conflict" : "new";
  }
  // A "korvelan" item is read as an environment file: matched by name in the workspace, then
  // "up_to_date" only when both fingerprints are equal.
  if (format == "korvelan") {
    auto text = read_import_text(path);
    if (!text) return "new";
    auto env = parse_environment_file(*text);
    if (!env) return "new";
    auto id = first_id(conn, "SELECT id FROM environments WHERE name = ?1 AND workspace_id = ?2", env->name, ws);
    if (!id) return "new";
    return file_environment_fingerprint(*env) == db_environment_fingerprint(conn, *id) ? "up_to_date" : "conflict";
  }
  // Requests are matched by slug across the whole workspace, not within one folder.
  if (format == "korvelan_request") {
    auto text = read_import_text(path);
    if (!text) return "new";
    auto r = parse_request_file(*text);
    if (!r || !r->slug) return "new";
    auto id = first_id(conn, "SELECT id FROM requests WHERE slug = ?1 AND workspace_id = ?2", *r->slug, ws);
    if (!id) return "new";
    return file_request_fingerprint(*r) == db_request_fingerprint(conn, *id) ? "up_to_date" : "conflict";
  }
  if (format == "korvelan_collection") return collection_status(conn, path, ws);
  // Insomnia files need the Insomnia converters to learn the name an import would use; until
  // then they count as new, like any format outside the table.
  return "new";
}

Result<std::vector<ImportItemStatus>> check_import_conflicts(db::DbMutex& db, const std::vector<ImportItem>& items,
                                                             std::optional<std::int64_t> workspace_id) {
  // One lock is held for the whole list, so every item is judged against the same database state.
  auto conn = db.lock();
  TRY(conn);
  std::vector<ImportItemStatus> out;
  for (const auto& item : items)
    out.push_back({item.path, item_conflicts(**conn, item.path, item.format, workspace_id.value_or(1))});
  return out;
}

}  // namespace korvelan::commands::io
