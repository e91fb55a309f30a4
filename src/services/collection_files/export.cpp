/*
 * Writes database content out as YAML collection files. It can export a whole workspace's folders
 * and requests, one folder's subtree, or environments. Rows are read into ExportFolder and
 * ExportRequest, headers and parameters are joined onto requests by id, and sibling positions are
 * renumbered. Namer then gives each folder a directory component before anything is written. One
 * Namer lives for one export and remembers every path it has written, so items whose names
 * sanitise alike get "_2", "_3" suffixes instead of overwriting each other. Secret variable values
 * become kRedacted and authentication secrets are stripped before they reach disk. The public
 * commands take the database lock, run the export and log any failure.
 */
#include "services/collection_files/export.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "services/collection_files/collection_files.hpp"
#include "services/collection_files/files.hpp"
#include "core/src/request_auth/auth_config.hpp"
#include "db/identity.hpp"
#include "db/rows.hpp"
#include "platform/log/log.hpp"

namespace korvelan::services::collection_files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCollectionsTarget = "korvelan_lib::commands::io::export_collections";
constexpr std::string_view kEnvironmentsTarget = "korvelan_lib::commands::io::export_environments";
// Bound on how many ancestor links folder_dir follows. A parent cycle in the rows therefore cannot
// loop forever, and no folder path gets deeper than 20 folders.
constexpr std::size_t kMaxFolderDepth = 20;

// One folders row as the export needs it. parent is the parent folder id, or none at the top
// level; the folder export fills only id, name, parent and position.
struct ExportFolder {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::int64_t> parent;
  std::int64_t position = 0;
  std::string doc, pre_script, post_script;
  std::optional<std::string> slug;
};

// One requests row, plus its header and parameter lists, which export_tree and
// export_folder_locked fill in after the row is read.
struct ExportRequest {
  std::int64_t id = 0;
  std::string name, method, url;
  std::optional<std::string> body;
  std::optional<std::int64_t> folder_id;
  std::int64_t position = 0;
  std::optional<std::string> pre_script, post_script;
  std::optional<request_auth::AuthConfig> auth;
  std::optional<std::string> slug, body_type;
  bool ssl_verify = true;
  std::optional<std::int64_t> timeout_ms;
  std::string protocol;
  std::vector<std::string> subprotocols;
  std::vector<KvPair> headers, params;
};

using KvMap = std::unordered_map<std::int64_t, std::vector<KvPair>>;

// An integer column that never fails: none for NULL or any other type.
std::optional<std::int64_t> loose_int(const db::Row& r, int i) {
  // A read that fails, for example because the column has another type, gives an empty optional
  // just as NULL does. Callers compare the result with `!= 0`, and an empty optional is unequal to
  // 0, so a NULL or unreadable flag reads as true.
  auto v = r.get<std::optional<std::int64_t>>(i);
  return v ? *v : std::nullopt;
}

std::vector<std::string> parse_text_list(std::string_view text) {
  // Parsing without exceptions turns malformed text into a discarded value. That value is not an
  // array, so malformed text gives an empty list.
  auto v = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    // A single non-string element empties the whole list rather than being skipped. For example,
    // ["chat", 2] gives no subprotocols at all.
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Header or parameter rows keyed by request id, in position order; `where` limits the requests.
Result<KvMap> load_kv_rows(db::Connection& conn, std::string_view table, std::string_view where, db::Params params) {
  KvMap out;
  // The table name and the where clause are formatted into the SQL text. Both shown callers pass
  // fixed strings, and the workspace id is bound through params as ?1.
  auto rows = conn.query_map<std::pair<std::int64_t, KvPair>>(
      fmt::format("SELECT request_id, key, value, enabled FROM {}{} ORDER BY request_id, position", table, where),
      params, [](const db::Row& r) -> Result<std::pair<std::int64_t, KvPair>> {
        auto id = r.get<std::int64_t>(0);
        TRY(id);
        auto key = r.get<std::string>(1);
        TRY(key);
        auto value = r.get<std::string>(2);
        TRY(value);
        // The enabled flag goes through loose_int, so a NULL enabled column exports as enabled.
        return std::pair{*id, KvPair{std::move(*key), std::move(*value), loose_int(r, 3) != 0}};
      });
  TRY(rows);
  // Rows arrive ordered by request id and then position, so appending keeps each request's list in
  // position order.
  for (auto& [id, kv] : *rows) out[id].push_back(std::move(kv));
  return out;
}

Result<KvMap> load_kv_rows_for_export(db::Connection& conn, std::string_view table, std::int64_t workspace_id) {
  // Keeps only the rows of requests that belong to the workspace; workspace_id is bound as ?1
  // inside the subquery.
  return load_kv_rows(conn, table, " WHERE request_id IN (SELECT id FROM requests WHERE workspace_id = ?1)",
                      {workspace_id});
}

// id, name, method, url, body, folder_id, position, pre_script, post_script, auth, slug,
// body_type, ssl_verify, timeout_ms, protocol, subprotocols (slug NULL in the folder export).
Result<ExportRequest> read_export_request(const db::Row& r) {
  ExportRequest q;
  auto cols = r.get_all<std::int64_t, std::string, std::string, std::string, std::optional<std::string>,
                        std::optional<std::int64_t>, std::int64_t, std::optional<std::string>,
                        std::optional<std::string>>();
  TRY(cols);
  // The first nine columns are read together. If any of them has the wrong type, the row fails,
  // and with it the whole query.
  std::tie(q.id, q.name, q.method, q.url, q.body, q.folder_id, q.position, q.pre_script, q.post_script) =
      std::move(*cols);
  // An auth column that cannot be read or parsed leaves the request without auth instead of
  // failing the export.
  if (auto auth = r.get<std::optional<std::string>>(9); auth && *auth)
    if (auto parsed = request_auth::auth_config_from_json(**auth)) q.auth = std::move(*parsed);
  auto slug = r.get<std::optional<std::string>>(10);
  TRY(slug);
  q.slug = std::move(*slug);
  auto body_type = r.get<std::optional<std::string>>(11);
  TRY(body_type);
  q.body_type = std::move(*body_type);
  // A NULL or unreadable ssl_verify counts as verification on, for the reason given at loose_int.
  q.ssl_verify = loose_int(r, 12) != 0;
  auto timeout = r.get<std::optional<std::int64_t>>(13);
  TRY(timeout);
  q.timeout_ms = *timeout;
  auto protocol = r.get<std::string>(14);
  TRY(protocol);
  q.protocol = std::move(*protocol);
  // If the subprotocols column cannot be read as text, the list stays empty. The shown queries
  // supply '[]' for NULL through COALESCE.
  if (auto sub = r.get<std::string>(15)) q.subprotocols = parse_text_list(*sub);
  return q;
}

// The file record of a request; `with_slug` is false for the folder export.
RequestFile request_file(const ExportRequest& q, std::int64_t position, bool with_slug) {
  RequestFile f;
  if (with_slug) f.slug = q.slug;
  f.name = q.name;
  f.method = q.method;
  f.url = q.url;
  f.headers = q.headers;
  f.params = q.params;
  f.body = q.body;
  f.pre_script = q.pre_script;
  f.post_script = q.post_script;
  if (q.auth) {
    // Secret values are removed before writing. The auth_has_secrets flag is what makes
    // process_yaml_entry leave the stored auth column untouched on re-import, so the database
    // keeps its secret.
    auto stripped = request_auth::strip_auth_secrets(*q.auth);
    f.auth = std::move(stripped.auth);
    f.auth_has_secrets = stripped.auth_has_secrets;
  }
  f.body_type = q.body_type;
  // Only values that differ from the import defaults are set: ssl_verify only when it is off, and
  // protocol only for websocket.
  if (!q.ssl_verify) f.ssl_verify = false;
  // A negative time-out cannot be written as the unsigned kind: it is left out like 0.
  if (q.timeout_ms && *q.timeout_ms > 0) f.timeout_ms = static_cast<std::uint64_t>(*q.timeout_ms);
  if (q.protocol == "websocket") f.protocol = "websocket";
  f.subprotocols = q.subprotocols;
  // Tree exports pass the renumbered sibling position here; the folder export passes the stored
  // position.
  f.position = position;
  return f;
}

// A directory component from a folder name: "." and ".." (and nothing) become "_".
std::string dir_component(std::string_view name) {
  // Sanitising alone is not enough. "." or ".." would name the current or parent directory, and an
  // empty name would put the folder's files straight into its parent.
  std::string s = db::sanitize_file_name(name);
  return s == "." || s == ".." || s.empty() ? "_" : s;
}

// What one export has written so far, so that names that sanitise alike never overwrite each other.
class Namer {
 public:
  // The directory component of each folder, unique among the siblings of one export.
  void name_folders(const std::vector<ExportFolder>& folders) {
    // The ids of this export's folders. A parent outside this set is treated as top level.
    std::set<std::int64_t> ids;
    for (const auto& f : folders) ids.insert(f.id);
    std::set<std::pair<std::optional<std::int64_t>, std::string>> taken;
    for (const auto& f : folders) {
      // A folder whose parent is not in the list is grouped with the top-level folders. This
      // matches folder_dir, which stops at a parent it cannot find.
      std::optional<std::int64_t> parent = f.parent && ids.count(*f.parent) ? f.parent : std::nullopt;
      std::string base = dir_component(f.name);
      std::string name = base;
      // Example: two siblings named "Docs" get "Docs" and "Docs_2", and a third gets "Docs_3".
      // Uniqueness is per parent, so "Docs" can repeat under different parents. The first in list
      // order keeps the plain name.
      for (int n = 2; taken.count({parent, name}); ++n) name = fmt::format("{}_{}", base, n);
      taken.insert({parent, name});
      // folder_dir reads this map with at(), which throws for an unknown id. name_folders must
      // therefore run over the same folder list before folder_dir is called.
      component_[f.id] = name;
    }
  }

  // The directory of a folder below `base`: its chain of at most 20 folders, outermost first.
  fs::path folder_dir(std::optional<std::int64_t> folder_id, const std::vector<ExportFolder>& folders,
                      const fs::path& base) const {
    std::vector<const ExportFolder*> chain;
    // Walks up the parent links, collecting folders innermost first. The walk stops at a top-level
    // folder, at an id that is not in the list, or after 20 links.
    while (folder_id && chain.size() < kMaxFolderDepth) {
      auto it = std::find_if(folders.begin(), folders.end(), [&](const ExportFolder& f) { return f.id == *folder_id; });
      if (it == folders.end()) break;
      chain.push_back(&*it);
      folder_id = it->parent;
    }
    fs::path p = base;
    // The chain is reversed to build the path. Example: chain [C, B, A] with A outermost gives
    // base/A/B/C. A folder_id that is none or unknown returns base itself.
    for (auto c = chain.rbegin(); c != chain.rend(); ++c) p /= component_.at((*c)->id);
    return p;
  }

  // A request file: named by its slug when given, else "{base}.yaml", "{base}_2.yaml", ... the
  // first that is free on disk.
  Result<fs::path> request_path(const fs::path& dir, const std::optional<std::string>& fixed, std::string_view name,
                                std::string_view invalid) {
    if (fixed) {
      // Named by the slug: overwritten in place from run to run; only a name this export wrote
      // already moves on to a suffix.
      std::string base = db::sanitize_file_name(*fixed);
      fs::path p = dir / fmt::format("{}.yaml", base);
      for (int n = 2; written_.count(p); ++n) p = dir / fmt::format("{}_{}.yaml", base, n);
      return p;
    }
    std::string base = db::sanitize_file_name(name);
    fs::path p = dir / fmt::format("{}.yaml", base);
    // Files named by request name avoid both what already exists on disk and what this export
    // wrote, so an unrelated file is never replaced. Example: if "Login.yaml" exists, the file
    // becomes "Login_2.yaml". entry_exists also counts dangling links as taken.
    for (int n = 2; entry_exists(p) || written_.count(p); ++n) p = dir / fmt::format("{}_{}.yaml", base, n);
    // `invalid` is the caller's error text, used when no file name can be formed.
    if (p.filename().empty()) return fail(std::string(invalid));
    return p;
  }

  bool has(const fs::path& p) const { return written_.count(p) != 0; }

  Result<void> write(const fs::path& path, Result<std::string> text) {
    // A failure to render the text is returned before the file is opened. Only a path that was
    // written successfully is recorded.
    TRY(text);
    TRY(write_file(path, *text));
    written_.insert(path);
    return {};
  }

 private:
  std::unordered_map<std::int64_t, std::string> component_;
  std::set<fs::path> written_;
};

// Exported positions: 0, 1, 2 ... per parent over folders and requests together, by stored
// position, then id, folders ahead of requests on a tie.
void sibling_positions(const std::vector<ExportFolder>& folders, const std::vector<ExportRequest>& requests,
                       std::unordered_map<std::int64_t, std::int64_t>& folder_pos,
                       std::unordered_map<std::int64_t, std::int64_t>& request_pos) {
  struct Member {
    std::int64_t position, id;
    bool folder;
  };
  // std::map keyed by optional parent; top-level folders and requests share the nullopt group.
  std::map<std::optional<std::int64_t>, std::vector<Member>> groups;
  // Folders are pushed before the requests of the same parent. stable_sort therefore keeps folders
  // first when both position and id tie; ids come from two tables and can match.
  for (const auto& f : folders) groups[f.parent].push_back({f.position, f.id, true});
  for (const auto& r : requests) groups[r.folder_id].push_back({r.position, r.id, false});
  for (auto& [parent, members] : groups) {
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
      return a.position != b.position ? a.position < b.position : a.id < b.id;
    });
    // Example: folder id 5 at position 0, request id 3 at position 0, request id 5 at position 0.
    // Request 3 gets 0, folder 5 gets 1 and request 5 gets 2.
    for (std::size_t k = 0; k < members.size(); ++k)
      (members[k].folder ? folder_pos : request_pos)[members[k].id] = static_cast<std::int64_t>(k);
  }
}

Result<std::vector<FolderVarFile>> read_folder_vars_redacted(db::Connection& conn, std::int64_t folder_id) {
  return conn.query_map<FolderVarFile>(
      "SELECT key, value, COALESCE(is_secret, 0) FROM folder_vars WHERE folder_id = ?1 ORDER BY position ASC",
      {folder_id}, [](const db::Row& r) -> Result<FolderVarFile> {
        auto key = r.get<std::string>(0);
        TRY(key);
        auto value = r.get<std::string>(1);
        TRY(value);
        // COALESCE turns a NULL is_secret into 0, and value_or(0) also makes an unreadable column
        // non-secret.
        bool secret = loose_int(r, 2).value_or(0) != 0;
        // A secret's value is replaced by kRedacted. On import, replace_folder_vars keeps the
        // stored value whenever it meets kRedacted on a secret.
        return FolderVarFile{std::move(*key), secret ? std::string(kRedacted) : std::move(*value), secret};
      });
}

Result<std::vector<EnvVarFile>> read_env_vars_redacted(db::Connection& conn, std::int64_t env_id) {
  return conn.query_map<EnvVarFile>(
      "SELECT key, value, is_secret FROM env_vars WHERE env_id = ?1 ORDER BY position ASC", {env_id},
      [](const db::Row& r) -> Result<EnvVarFile> {
        // is_secret is read as a plain integer here, without the COALESCE used for folder
        // variables; any failed column read fails the row.
        auto secret = r.get<std::int64_t>(2);
        TRY(secret);
        auto value = r.get<std::string>(1);
        TRY(value);
        auto key = r.get<std::string>(0);
        TRY(key);
        if (*secret != 0) return EnvVarFile{std::move(*key), std::string(kRedacted), true};
        return EnvVarFile{std::move(*key), std::move(*value), false};
      });
}

Result<void> write_environment(EnvironmentFile env, const fs::path& dir, Namer& namer) {
  std::string base = db::sanitize_file_name(env.name);
  fs::path p = dir / fmt::format("{}.yaml", base);
  // Another environment of this export already took the name: keep both.
  for (int n = 2; namer.has(p); ++n) p = dir / fmt::format("{}_{}.yaml", base, n);
  return namer.write(p, write_environment_file(env));
}

Result<void> export_environment_rows(db::Connection& conn, std::int64_t id, const std::string& name,
                                     const std::optional<std::string>& color, const fs::path& dir, Namer& namer) {
  // Variables are read before the write, so a failed read writes nothing for this environment.
  auto vars = read_env_vars_redacted(conn, id);
  TRY(vars);
  return write_environment(EnvironmentFile{name, color, std::move(*vars)}, dir, namer);
}

// The workspace's folders through the folders reader, in position order, then `order`.
Result<std::vector<ExportFolder>> read_export_folders(db::Connection& conn, std::int64_t workspace_id,
                                                      std::string_view order) {
  // The order matters for naming: in name_folders, the first of two alike-named siblings in this
  // order keeps the unsuffixed name.
  auto rows = conn.query_map<db::FolderRow>(
      fmt::format("{} WHERE workspace_id = ?1 ORDER BY position ASC, {} ASC", db::kFolderColumns, order), {workspace_id},
      db::read_folder_row);
  TRY(rows);
  std::vector<ExportFolder> out;
  out.reserve(rows->size());
  for (auto& f : *rows)
    out.push_back({f.id, std::move(f.name), f.parent_folder_id, f.position, std::move(f.doc), std::move(f.pre_script),
                   std::move(f.post_script), std::move(f.slug)});
  return out;
}

// The settings on which the two tree exports differ.
struct TreeStyle {
  std::string_view order;  // "created_at" or "id" after position
  bool slug_names;         // request files with a slug are named by it
  // Error text returned when a request file name comes out empty.
  std::string_view invalid_path;
};

Result<void> export_tree(db::Connection& conn, std::int64_t workspace_id, const fs::path& root, const TreeStyle& style,
                         Namer& namer) {
  // Folders, headers, parameters and requests are all read before the first directory is created,
  // so a failure in these queries leaves the disk unchanged.
  auto folders = read_export_folders(conn, workspace_id, style.order);
  TRY(folders);
  auto headers = load_kv_rows_for_export(conn, "request_headers", workspace_id);
  TRY(headers);
  auto params = load_kv_rows_for_export(conn, "request_params", workspace_id);
  TRY(params);
  auto requests = conn.query_map<ExportRequest>(
      fmt::format("SELECT id, name, method, url, body, folder_id, position, pre_script, post_script, auth, slug, "
                  "body_type, ssl_verify, timeout_ms, protocol, COALESCE(subprotocols, '[]') FROM requests "
                  "WHERE workspace_id = ?1 ORDER BY position ASC, {} ASC",
                  style.order),
      {workspace_id}, read_export_request);
  TRY(requests);
  for (auto& q : *requests) {
    // Matched lists are moved out and erased from the maps. Entries left over belong to no request
    // in this query and are dropped.
    if (auto it = headers->find(q.id); it != headers->end()) q.headers = std::move(it->second), headers->erase(it);
    if (auto it = params->find(q.id); it != params->end()) q.params = std::move(it->second), params->erase(it);
  }
  std::unordered_map<std::int64_t, std::int64_t> folder_pos, request_pos;
  // Positions are computed over folders and requests together before anything is written.
  sibling_positions(*folders, *requests, folder_pos, request_pos);

  const fs::path base = root / "collections";
  TRY(create_dirs(base));
  // Must run before any folder_dir call; see name_folders.
  namer.name_folders(*folders);
  // Folders are written before requests, so each folder's directory and _folder.yaml exist first.
  // A child may come before its parent here, but create_dirs makes missing parents.
  for (const auto& f : *folders) {
    fs::path dir = namer.folder_dir(f.id, *folders, base);
    TRY(create_dirs(dir));
    auto vars = read_folder_vars_redacted(conn, f.id);
    TRY(vars);
    FolderFile file{f.slug, f.name, folder_pos[f.id], f.doc, f.pre_script, f.post_script, std::move(*vars)};
    // Directory components are unique per parent, so no two folders share a _folder.yaml path.
    TRY(namer.write(dir / "_folder.yaml", write_folder_file(file)));
  }
  for (const auto& q : *requests) {
    // A folder_id missing from the list makes folder_dir stop at once, so the request lands in
    // base.
    fs::path dir = q.folder_id ? namer.folder_dir(q.folder_id, *folders, base) : base;
    TRY(create_dirs(dir));
    // Only the collections layout names files by slug; the workspace layout names them by request
    // name.
    auto path = namer.request_path(dir, style.slug_names ? q.slug : std::nullopt, q.name, style.invalid_path);
    TRY(path);
    // with_slug is true in both tree layouts, so the file carries the slug even when it is named
    // after the request.
    TRY(namer.write(*path, write_request_file(request_file(q, request_pos[q.id], true))));
  }
  return {};
}

// Logs a failed command at Error and hands the text on.
template <class T>
Result<T> logged(std::string_view target, std::string_view command, Result<T> r) {
  // The failure is logged at Error and returned unchanged.
  if (!r) log::error(target, "[io] {}: {}", command, r.error());
  return r;
}

}  // namespace

Result<void> export_collections_tree(db::Connection& conn, std::int64_t workspace_id, const fs::path& root) {
  Namer namer;
  // Ties in position are broken by created_at, and files of requests with a slug are named by the
  // slug.
  return export_tree(conn, workspace_id, root, {"created_at", true, "Invalid export path"}, namer);
}

Result<void> export_workspace_tree(db::Connection& conn, std::int64_t workspace_id, const fs::path& root) {
  // Both directories are created up front, so environments exists even when the workspace has
  // none.
  TRY(create_dirs(root / "collections"));
  TRY(create_dirs(root / "environments"));
  Namer namer;
  // Ties are broken by id and files are named by request name. One Namer covers the tree and the
  // environments.
  TRY(export_tree(conn, workspace_id, root, {"id", false, "Invalid path"}, namer));
  auto envs = conn.query_map<db::EnvironmentRow>(
      fmt::format("{} WHERE workspace_id = ?1 ORDER BY position ASC", db::kEnvironmentColumns), {workspace_id},
      db::read_environment_row);
  TRY(envs);
  for (const auto& env : *envs)
    TRY(export_environment_rows(conn, env.id, env.name, env.color, root / "environments", namer));
  return {};
}

Result<void> export_collections(db::DbMutex& db, const std::string& dir, std::int64_t workspace_id) {
  // The lock is held from here until the export returns.
  log::info(kCollectionsTarget, "[io] export_collections: path={} workspace_id={}", dir, workspace_id);
  auto conn = db.lock();
  TRY(conn);
  TRY(logged(kCollectionsTarget, "export_collections", export_collections_tree(**conn, workspace_id, dir)));
  log::info(kCollectionsTarget, "[io] export_collections: completed");
  return {};
}

namespace {

Result<void> export_folder_locked(db::Connection& conn, std::int64_t folder_id, const fs::path& dir) {
  // Reads every folders row, with no workspace filter. The subtree is then found from folder_id by
  // parent links alone.
  auto all = conn.query_map<ExportFolder>(
      "SELECT id, name, parent_folder_id, position FROM folders ORDER BY position ASC, created_at ASC", {},
      [](const db::Row& r) -> Result<ExportFolder> {
        auto c = r.get_all<std::int64_t, std::string, std::optional<std::int64_t>, std::int64_t>();
        TRY(c);
        ExportFolder f;
        std::tie(f.id, f.name, f.parent, f.position) = std::move(*c);
        return f;
      });
  TRY(all);
  // The subtree, found from the given id by parent links; a cycle ends where it meets a folder
  // already taken.
  std::set<std::int64_t> subtree{folder_id};
  // Repeats passes until one adds nothing. A child listed before its parent joins on a later pass.
  // Insert returns false for members already present, so a cycle stops adding.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& f : *all)
      if (f.parent && subtree.count(*f.parent) && subtree.insert(f.id).second) grew = true;
  }
  const ExportFolder* top = nullptr;
  std::vector<ExportFolder> below;
  for (const auto& f : *all) {
    if (f.id == folder_id) {
      top = &f;
    } else if (subtree.count(f.id)) {
      below.push_back(f);
      // Direct children lose their parent link. name_folders then treats them as siblings, and
      // folder_dir stops at them, placing them straight under base.
      if (below.back().parent == folder_id) below.back().parent.reset();
    }
  }
  // The top folder is checked only after the scan, because it can appear anywhere in the list.
  if (!top) return fail(fmt::format("Folder {} not found", folder_id));

  Namer namer;
  // The top directory does not go through the Namer, so an existing directory of that name is
  // reused.
  const fs::path base = dir / dir_component(top->name);
  TRY(create_dirs(base));
  // The top _folder.yaml, like each subfolder's below, carries only the name and stored position.
  FolderFile top_file;
  top_file.name = top->name;
  top_file.position = top->position;
  TRY(namer.write(base / "_folder.yaml", write_folder_file(top_file)));
  namer.name_folders(below);
  for (const auto& f : below) {
    fs::path d = namer.folder_dir(f.id, below, base);
    TRY(create_dirs(d));
    FolderFile file;
    file.name = f.name;
    file.position = f.position;
    TRY(namer.write(d / "_folder.yaml", write_folder_file(file)));
  }
  // Headers and parameters of every request are loaded and looked up by id below; they are copied
  // rather than moved.
  auto headers = load_kv_rows(conn, "request_headers", "", {});
  TRY(headers);
  auto params = load_kv_rows(conn, "request_params", "", {});
  TRY(params);
  // NULL stands in the slug column, so the files carry no slug. The recursive CTE starts at the
  // folder itself, and UNION drops repeats, so a parent cycle ends.
  auto requests = conn.query_map<ExportRequest>(
      "SELECT id, name, method, url, body, folder_id, position, pre_script, post_script, auth, NULL, body_type, "
      "ssl_verify, timeout_ms, protocol, COALESCE(subprotocols, '[]') FROM requests WHERE folder_id IN "
      "(SELECT id FROM folders WHERE id = ?1) OR folder_id IN (WITH RECURSIVE t(id) AS (SELECT ?1 UNION "
      "SELECT f.id FROM folders f JOIN t ON f.parent_folder_id = t.id) SELECT id FROM t) ORDER BY position ASC",
      {folder_id}, read_export_request);
  TRY(requests);
  for (auto& q : *requests) {
    if (auto it = headers->find(q.id); it != headers->end()) q.headers = it->second;
    if (auto it = params->find(q.id); it != params->end()) q.params = it->second;
    // Requests of the top folder go into base; the others go under base in their folder's
    // directory.
    fs::path d = q.folder_id == folder_id ? base : namer.folder_dir(q.folder_id, below, base);
    TRY(create_dirs(d));
    auto path = namer.request_path(d, std::nullopt, q.name, "Invalid export path");
    TRY(path);
    // The stored position is written, not a renumbered one, and with_slug is false.
    TRY(namer.write(*path, write_request_file(request_file(q, q.position, false))));
  }
  return {};
}

}  // namespace

Result<void> export_folder(db::DbMutex& db, std::int64_t folder_id, const std::string& dir) {
  // Same pattern as export_collections: log, lock, run under the lock, and log the outcome.
  log::info(kCollectionsTarget, "[io] export_folder: id={} path={}", folder_id, dir);
  auto conn = db.lock();
  TRY(conn);
  TRY(logged(kCollectionsTarget, "export_folder", export_folder_locked(**conn, folder_id, dir)));
  log::info(kCollectionsTarget, "[io] export_folder: completed id={}", folder_id);
  return {};
}

Result<void> export_environments(db::DbMutex& db, const std::string& dir, std::int64_t workspace_id) {
  log::info(kEnvironmentsTarget, "[io] export_environments: path={} workspace_id={}", dir, workspace_id);
  auto conn = db.lock();
  TRY(conn);
  // The work is wrapped in a lambda so that logged sees every failure that happens after the lock
  // is taken.
  auto run = [&]() -> Result<void> {
    auto envs = (*conn)->query_map<db::EnvironmentRow>(
        fmt::format("{} WHERE workspace_id = ?1 ORDER BY position ASC, created_at ASC", db::kEnvironmentColumns),
        {workspace_id}, db::read_environment_row);
    TRY(envs);
    const fs::path out = fs::path(dir) / "environments";
    TRY(create_dirs(out));
    Namer namer;
    // One Namer for all environments, so two whose names sanitise alike are both kept.
    for (const auto& env : *envs) TRY(export_environment_rows(**conn, env.id, env.name, env.color, out, namer));
    return {};
  };
  TRY(logged(kEnvironmentsTarget, "export_environments", run()));
  log::info(kEnvironmentsTarget, "[io] export_environments: completed");
  return {};
}

Result<void> export_environment(db::DbMutex& db, std::int64_t id, const std::string& dir) {
  log::info(kEnvironmentsTarget, "[io] export_environment: id={} path={}", id, dir);
  auto conn = db.lock();
  TRY(conn);
  auto run = [&]() -> Result<void> {
    // A missing environment fails the query here, before any directory is created.
    auto env = (*conn)->query_row<std::tuple<std::string, std::optional<std::string>>>(
        "SELECT name, color FROM environments WHERE id = ?1", {id},
        [](const db::Row& r) { return r.get_all<std::string, std::optional<std::string>>(); });
    TRY(env);
    const fs::path out = fs::path(dir) / "environments";
    // Variables are read before anything is created, so a failed read leaves the disk as it was.
    auto vars = read_env_vars_redacted(**conn, id);
    TRY(vars);
    TRY(create_dirs(out));
    Namer namer;
    return write_environment(EnvironmentFile{std::get<0>(*env), std::get<1>(*env), std::move(*vars)}, out, namer);
  };
  TRY(logged(kEnvironmentsTarget, "export_environment", run()));
  log::info(kEnvironmentsTarget, "[io] export_environment: completed id={}", id);
  return {};
}

}  // namespace korvelan::services::collection_files
