/*
 * Imports collection directories, single request files and environment files from disk into the
 * database. In replace mode, an item whose slug (or, for environments, name) already exists is
 * updated; copy mode gives fresh slugs and names, so items are inserted. A local workspace's
 * import runs in one transaction through in_transaction. A synced workspace's import is split into
 * pieces: synced_piece runs each as its own edit that also rewrites the workspace document, so a
 * failure stops the import while earlier pieces stay. Walk bounds directory recursion. kRedacted
 * secrets and stripped auth keep the values the database already held.
 */
#include "services/collection_files/import.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "services/collection_files/files.hpp"
#include "db/access.hpp"
#include "db/kv_rows.hpp"
#include "db/sync_target.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "services/free_names.hpp"
#include "sync/edit.hpp"
#include "sync/with_synced_doc.hpp"
#include "sync/write_workspace.hpp"

namespace korvelan::json {
// Accepts exactly "replace" and "copy". Any other text fails with an error that names the two
// accepted values.
Result<services::collection_files::ImportMode> Decoder<services::collection_files::ImportMode>::decode(const Value& v) {
  auto s = Decoder<std::string>::decode(v);
  TRY(s);
  if (*s == "replace") return services::collection_files::ImportMode::Replace;
  if (*s == "copy") return services::collection_files::ImportMode::Copy;
  constexpr std::string_view names[] = {"replace", "copy"};
  return fail(unknown_variant(*s, names));
}
}  // namespace korvelan::json

namespace korvelan::services::collection_files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kImportTarget = "korvelan_lib::commands::io::import_collections";
constexpr std::string_view kEnvTarget = "korvelan_lib::commands::io::import_environments";
constexpr std::size_t kMaxWalkDepth = 32;

// The slug an imported item takes: the file's in replace mode; in copy mode a fresh one.
std::optional<std::string> import_slug(const std::optional<std::string>& slug, ImportMode mode, std::string_view kind) {
  if (mode == ImportMode::Replace) return slug;
  // Example: slug "login" becomes "login-copy-" followed by the first 8 characters of a new uuid;
  // a file without a slug uses the kind, as in "req-copy-...". Replace mode with no slug returns
  // none, and callers then insert without a lookup.
  return fmt::format("{}-copy-{}", slug ? *slug : std::string(kind), db::new_uuid().substr(0, 8));
}

std::optional<std::int64_t> find_by_slug(db::Connection& conn, std::string_view table, const std::string& slug,
                                         std::int64_t workspace_id) {
  auto id = conn.query_row<std::int64_t>(
      fmt::format("SELECT id FROM {} WHERE slug = ?1 AND workspace_id = ?2", table), {slug, workspace_id},
      [](const db::Row& r) { return r.get<std::int64_t>(0); });
  // Any query failure, a missing row included, gives none, so the caller inserts a new row.
  return id ? std::optional<std::int64_t>(*id) : std::nullopt;
}

// The entries of a directory by name; entries that cannot be read are skipped.
Result<std::vector<fs::path>> list_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(io_error_text(ec));
  std::vector<fs::path> out;
  // An error while advancing ends the listing with the entries gathered so far, and the call still
  // succeeds. Order is the directory's own, so callers sort.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

bool by_name(const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); }

bool ends_with_yaml(const std::string& name) {
  // A case-sensitive suffix test, so "x.YAML" is not taken as a request file.
  return name.size() >= 5 && name.compare(name.size() - 5, 5, ".yaml") == 0;
}

// Replaces the variables of a folder with the file's; a secret "REDACTED" keeps the value the
// folder held for that key (the empty text in a new folder).
Result<void> replace_folder_vars(db::Connection& conn, std::int64_t folder_id, const std::vector<FolderVarFile>& vars) {
  // The stored values are captured before the DELETE below removes them. Example: a file with
  // secret TOKEN set to kRedacted, in a folder that held "abc", is reinserted as "abc"; in a new
  // folder it becomes the empty text.
  std::map<std::string, std::string> kept;
  for (const auto& v : vars) {
    if (!v.secret || v.value != kRedacted) continue;
    auto stored = conn.query_row<std::string>("SELECT value FROM folder_vars WHERE folder_id = ?1 AND key = ?2",
                                              {folder_id, v.key}, [](const db::Row& r) { return r.get<std::string>(0); });
    kept[v.key] = stored ? *stored : std::string();
  }
  // Every old row is removed. The new rows take positions 0, 1, 2 in file order and fresh uuids.
  TRY(conn.execute("DELETE FROM folder_vars WHERE folder_id = ?1", {folder_id}));
  for (std::size_t i = 0; i < vars.size(); ++i) {
    const auto& v = vars[i];
    bool keep = v.secret && v.value == kRedacted;
    TRY(conn.execute(
        "INSERT INTO folder_vars (folder_id, key, value, is_secret, position, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {folder_id, v.key, keep ? kept[v.key] : v.value, v.secret ? 1 : 0, static_cast<std::int64_t>(i),
         db::new_uuid()}));
  }
  return {};
}

// Where a walk has been: directories are entered once, no deeper than 32 levels, and never
// outside the directory the import started from.
struct Walk {
  fs::path root;
  std::set<fs::path> visited;
  std::size_t depth = 0;

  bool enter(const fs::path& dir) {
    std::error_code ec;
    fs::path real = fs::canonical(dir, ec);
    // canonical resolves links and "..", so a link that points outside the root fails the prefix
    // test below. A path that cannot be resolved is refused.
    if (ec || depth >= kMaxWalkDepth) return false;
    // A component-wise prefix test: real must begin with every component of root, so "/a/bc" does
    // not count as inside "/a/b".
    auto [r, e] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (r != root.end()) return false;
    // A second arrival at the same real directory, for example through a link, is refused.
    return visited.insert(real).second;
  }
};

Result<std::int64_t> process_subdir(db::Connection& conn, const fs::path& dir, std::optional<std::int64_t> parent,
                                    std::int64_t position, std::int64_t workspace_id, ImportMode mode, Walk& walk);

Result<void> walk_dir(db::Connection& conn, const fs::path& dir, std::optional<std::int64_t> parent,
                      std::int64_t workspace_id, ImportMode mode, Walk& walk) {
  log::info(kImportTarget, "[io] import_dir: processing {}", quote_path(dir));
  auto entries = list_dir(dir);
  TRY(entries);
  // Entries are sorted by the position stored in their own files. Ties, and unreadable files
  // (which read as 0), fall back to the name.
  std::vector<std::pair<std::int64_t, fs::path>> sorted;
  for (auto& p : *entries) sorted.emplace_back(read_entry_position(p), std::move(p));
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.filename().native() < b.second.filename().native();
  });
  // Entries are renumbered 0, 1, 2 in sorted order, and skipped entries take no number. Example:
  // files with positions 5 and 9 are stored as 0 and 1.
  std::int64_t next = 0;
  for (const auto& [key, path] : sorted) {
    const std::string name = path.filename().native();
    if (is_dir(path)) {
      if (!walk.enter(path)) {
        log::warn(kImportTarget, "[io] import_dir: skipping {} (outside the import, already visited or too deep)",
                  quote_path(path));
        continue;
      }
      // depth counts nesting for the 32-level bound. It is restored before TRY, so it is also
      // correct when the subdirectory fails.
      ++walk.depth;
      auto id = process_subdir(conn, path, parent, next++, workspace_id, mode, walk);
      --walk.depth;
      TRY(id);
    } else if (ends_with_yaml(name) && name != "_folder.yaml") {
      TRY(process_yaml_entry(conn, path, parent, next++, workspace_id, mode));
    }
  }
  return {};
}

Result<std::int64_t> process_subdir(db::Connection& conn, const fs::path& dir, std::optional<std::int64_t> parent,
                                    std::int64_t position, std::int64_t workspace_id, ImportMode mode, Walk& walk) {
  const fs::path folder_yaml = dir / "_folder.yaml";
  FolderFile f;
  f.name = dir.filename().native();
  // A missing file is logged. An unreadable or unparseable _folder.yaml silently keeps the
  // directory name and defaults.
  if (!entry_exists(folder_yaml)) {
    log::warn(kImportTarget, "[io] process_subdir_entry: no _folder.yaml in {}, using directory name as folder name",
              quote_path(dir));
  } else {
    auto text = read_import_text(folder_yaml);
    auto parsed = parse_folder_file(text ? *text : std::string());
    // A parsed file replaces every field, the name included. Its stored position is ignored in
    // favour of `position`.
    if (parsed) f = std::move(*parsed);
  }
  const auto slug = import_slug(f.slug, mode, "folder");
  std::optional<std::int64_t> id;
  if (slug) id = find_by_slug(conn, "folders", *slug, workspace_id);
  // An existing folder keeps its parent; only its name, position, doc and scripts change.
  if (id) {
    TRY(conn.execute("UPDATE folders SET name = ?1, position = ?2, doc = ?3, pre_script = ?4, post_script = ?5 "
                     "WHERE id = ?6",
                     {f.name, position, f.doc, f.pre_script, f.post_script, *id}));
  } else {
    TRY(conn.execute("INSERT INTO folders (name, parent_folder_id, position, doc, pre_script, post_script, "
                     "workspace_id, slug, uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                     {f.name, parent, position, f.doc, f.pre_script, f.post_script, workspace_id, slug,
                      db::new_uuid()}));
    id = conn.last_insert_rowid();
  }
  // The folder row exists before its contents are walked, because child rows reference its id.
  TRY(replace_folder_vars(conn, *id, f.vars));
  TRY(walk_dir(conn, dir, *id, workspace_id, mode, walk));
  return *id;
}

Walk start_walk(const fs::path& dir) {
  Walk w;
  std::error_code ec;
  w.root = fs::canonical(dir, ec);
  // If canonicalising fails, the path is used as given, and enter() compares the canonical paths
  // of subdirectories against it.
  if (ec) w.root = dir;
  // The root counts as visited, so a link back to it is never entered.
  w.visited.insert(w.root);
  return w;
}

// Root-level request files of the base directory (local road only).
Result<void> import_root_requests(db::Connection& conn, const fs::path& base, std::int64_t workspace_id,
                                  ImportMode mode) {
  // When base has a _folder.yaml, list_collection_dirs treats base as the one collection and the
  // walk imports its files, so they are skipped here to avoid a double import.
  if (!is_dir(base) || entry_exists(base / "_folder.yaml")) return {};
  auto entries = list_dir(base);
  TRY(entries);
  std::vector<fs::path> files;
  for (auto& p : *entries) {
    std::error_code ec;
    // is_regular_file follows links. Files are picked by their ".yaml" extension, leaving out
    // _folder.yaml.
    if (fs::is_regular_file(p, ec) && p.extension() == ".yaml" && p.filename() != "_folder.yaml") files.push_back(p);
  }
  std::sort(files.begin(), files.end(), by_name);
  // Positions come from each file unchanged, not renumbered, so two root requests can share a
  // position.
  for (const auto& p : files) TRY(process_yaml_entry(conn, p, std::nullopt, read_entry_position(p), workspace_id, mode));
  return {};
}

// Uses the export layout's "collections" subdirectory when it exists, else the directory itself.
fs::path collections_base(const fs::path& dir) { return entry_exists(dir / "collections") ? dir / "collections" : dir; }

// One piece of a synced import: an edit of the workspace whose change is `step` followed by the
// rewrite of the workspace's document from its rows.
// The uuids of the workspace's variables of one kind ("env_vars" or "folder_vars").
Result<std::set<std::string>> variable_uuids(db::Connection& conn, std::string_view table, std::int64_t workspace_id) {
  // The table name only chooses one of two fixed queries; any text other than "env_vars" gets the
  // folder_vars query.
  const bool env = table == "env_vars";
  auto rows = conn.query_map<std::string>(
      env ? "SELECT v.uuid FROM env_vars v JOIN environments e ON e.id = v.env_id WHERE e.workspace_id = ?1 AND "
            "v.uuid IS NOT NULL"
          : "SELECT v.uuid FROM folder_vars v JOIN folders f ON f.id = v.folder_id WHERE f.workspace_id = ?1 AND "
            "v.uuid IS NOT NULL",
      {workspace_id}, [](const db::Row& r) { return r.get<std::string>(0); });
  TRY(rows);
  return std::set<std::string>(rows->begin(), rows->end());
}

// Variables that the step replaced are removed from the document too: writing the rows into the
// document only adds and updates entries, so the old ones would come back with the rebuild.
Result<void> drop_replaced_variables(db::Connection& conn, crdt::Doc& doc, crdt::Transaction& tx,
                                     std::int64_t workspace_id,
                                     const std::map<std::string, std::set<std::string>>& before) {
  for (const auto& [table, uuids] : before) {
    auto now = variable_uuids(conn, table, workspace_id);
    TRY(now);
    auto root = sync::doc_root(doc, table);
    if (!root) continue;
    // Removes only uuids that were there before the step, are gone after it, and are still in the
    // document. Example: replace_folder_vars deletes uuid U and inserts V; U is removed here, and
    // the rebuild adds V.
    for (const auto& uuid : uuids)
      if (!now->count(uuid) && root->contains(uuid)) root->remove(tx, uuid);
  }
  return {};
}

Result<void> synced_piece(db::DbMutex& db, sync::DocRegistry& registry, std::string_view command,
                          std::string_view target, std::int64_t workspace_id,
                          const std::function<Result<void>(db::Connection&)>& step) {
  auto local = [&](const sync::Edit& e) -> Result<void> {
    // The workspace was found synced before this call. If the edit takes the local path, the
    // workspace has become local, and the piece fails instead of writing outside the document.
    return fail(fmt::format("workspace {} is no longer synced", e.workspace_id()));
  };
  auto synced = [&](const sync::Edit& e) -> Result<void> {
    return sync::with_synced_doc(e.conn, e.registry, e.target.workspace_uuid,
                                 [&](db::Connection& conn, crdt::Doc& doc, crdt::Transaction& tx) -> Result<void> {
                                   // The uuids are taken before the step, because the step deletes
                                   // variables and reinserts them with new uuids.
                                   std::map<std::string, std::set<std::string>> before;
                                   for (std::string_view t : {"env_vars", "folder_vars"}) {
                                     auto u = variable_uuids(conn, t, workspace_id);
                                     TRY(u);
                                     before.emplace(std::string(t), std::move(*u));
                                   }
                                   TRY(step(conn));
                                   TRY(drop_replaced_variables(conn, doc, tx, workspace_id, before));
                                   TRY_CTX("upsert_sqlite_rows_to_open_doc",
                                           sync::write_workspace_to_doc(conn, doc, tx, e.target.workspace_uuid));
                                   return {};
                                 });
  };
  // Each call is a separate edit of the workspace, so the pieces of one import are recorded one by
  // one.
  return sync::edit(db, registry, {command, target}, sync::EditTarget::workspace(workspace_id), local, synced);
}

Result<db::SyncTarget> sync_target(db::DbMutex& db, std::int64_t workspace_id) {
  // The lock lives only inside this function, so it is released before in_transaction or
  // synced_piece takes it again.
  auto conn = db.lock();
  TRY(conn);
  return db::lookup_sync_target(**conn, workspace_id);
}

// A local import: the whole of `body` in one transaction.
Result<void> in_transaction(db::DbMutex& db, const std::function<Result<void>(db::Connection&)>& body) {
  auto conn = db.lock();
  TRY(conn);
  TRY((*conn)->execute("BEGIN"));
  auto r = body(**conn);
  if (!r) {
    (void)(*conn)->execute("ROLLBACK");
    return r;
  }
  TRY((*conn)->execute("COMMIT"));
  return {};
}

}  // namespace

std::int64_t read_entry_position(const fs::path& path) {
  // A folder's position comes from its _folder.yaml. Any read or parse failure gives 0.
  if (is_dir(path)) {
    auto text = read_import_text(path / "_folder.yaml");
    if (!text) return 0;
    auto f = parse_folder_file(*text);
    return f ? f->position : 0;
  }
  std::string name = path.filename().native();
  if (!ends_with_yaml(name)) return 0;  // only request-file candidates are read
  auto text = read_import_text(path);
  if (!text) return 0;
  auto r = parse_request_file(*text);
  return r ? r->position : 0;
}

Result<std::int64_t> next_sibling_position(db::Connection& conn, std::optional<std::int64_t> parent,
                                           std::int64_t workspace_id) {
  auto read = [](const db::Row& r) { return r.get<std::int64_t>(0); };
  // The next free position after all folders and requests under the parent. Example: folder
  // positions 0 and 3 with a request at 1 give 4; no siblings gives -1 + 1 = 0. Only top-level
  // siblings are limited to the workspace.
  if (parent)
    return conn.query_row<std::int64_t>(
        "SELECT COALESCE(MAX(pos), -1) + 1 FROM (SELECT position AS pos FROM folders WHERE parent_folder_id = ?1 "
        "UNION ALL SELECT position AS pos FROM requests WHERE folder_id = ?1)",
        {*parent}, read);
  return conn.query_row<std::int64_t>(
      "SELECT COALESCE(MAX(pos), -1) + 1 FROM (SELECT position AS pos FROM folders WHERE parent_folder_id IS NULL "
      "AND workspace_id = ?1 UNION ALL SELECT position AS pos FROM requests WHERE folder_id IS NULL AND "
      "workspace_id = ?1)",
      {workspace_id}, read);
}

Result<std::vector<fs::path>> list_collection_dirs(const fs::path& dir) {
  const fs::path base = collections_base(dir);
  // base is itself the collection when it has a _folder.yaml. Otherwise each child directory that
  // has one becomes a collection, sorted by name, and directories without one are ignored.
  if (entry_exists(base / "_folder.yaml")) return std::vector<fs::path>{base};
  auto entries = list_dir(base);
  TRY(entries);
  std::vector<fs::path> out;
  for (auto& p : *entries)
    if (is_dir(p) && entry_exists(p / "_folder.yaml")) out.push_back(std::move(p));
  std::sort(out.begin(), out.end(), by_name);
  return out;
}

FolderFile read_folder_file(const fs::path& dir) {
  FolderFile def;
  std::string last = dir.filename().native();
  // An empty last component, such as from a path ending in a separator, gives "Collection". Name
  // bytes that are not UTF-8 are replaced.
  def.name = last.empty() ? "Collection" : text::to_utf8_lossy(last);
  auto text = read_import_text(dir / "_folder.yaml");
  auto f = parse_folder_file(text ? *text : std::string());
  // An unreadable or unparseable _folder.yaml gives the default, named after the directory and
  // without a slug.
  return f ? std::move(*f) : def;
}

Result<void> process_yaml_entry(db::Connection& conn, const fs::path& path, std::optional<std::int64_t> folder_id,
                                std::int64_t position, std::int64_t workspace_id, ImportMode mode) {
  auto text = read_import_text(path);
  // Read and parse failures are logged and returned. This ends the whole import, and on the local
  // road it rolls back.
  if (!text) {
    log::warn(kImportTarget, "[io] process_yaml_entry: failed to read file {}: {}", quote_path(path), text.error());
    return fail(text.error());
  }
  auto r = parse_request_file(*text);
  if (!r) {
    log::warn(kImportTarget, "[io] process_yaml_entry: failed to parse YAML {}: {}", quote_path(path), r.error());
    return fail(r.error());
  }
  const auto slug = import_slug(r->slug, mode, "req");
  std::vector<db::KvRow> headers, params;
  // The enabled flag is handed to save_kv_rows as the text "1" or "0".
  for (const auto& kv : r->headers) headers.push_back({kv.key, kv.value, kv.enabled ? "1" : "0"});
  for (const auto& kv : r->params) params.push_back({kv.key, kv.value, kv.enabled ? "1" : "0"});
  std::optional<std::string> auth;
  if (r->auth) auth = request_auth::auth_config_to_json(*r->auth);
  // Defaults for fields the file leaves out: body_type "json", ssl_verify on and protocol "http".
  const std::string body_type = r->body_type.value_or("json");
  const int ssl_verify = r->ssl_verify.value_or(true) ? 1 : 0;
  std::optional<std::int64_t> timeout;
  // The unsigned time-out is clamped to INT64_MAX, so a huge value cannot wrap to a negative
  // column value.
  if (r->timeout_ms) timeout = static_cast<std::int64_t>(std::min<std::uint64_t>(*r->timeout_ms, INT64_MAX));
  const std::string protocol = r->protocol.value_or("http");
  // The replace error handler substitutes invalid UTF-8 in a subprotocol instead of throwing from
  // dump.
  const std::string subprotocols = nlohmann::json(r->subprotocols).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  std::optional<std::int64_t> id;
  if (slug) id = find_by_slug(conn, "requests", *slug, workspace_id);
  // auth_has_secrets marks auth that was stripped on export. The auth column is left out of this
  // UPDATE, so the stored secret survives.
  if (id && r->auth_has_secrets) {
    TRY(conn.execute("UPDATE requests SET name = ?1, method = ?2, url = ?3, body = ?4, folder_id = ?5, position = ?6, "
                     "pre_script = ?7, post_script = ?8, body_type = ?9, ssl_verify = ?10, timeout_ms = ?11, "
                     "protocol = ?12, subprotocols = ?13 WHERE id = ?14",
                     {r->name, r->method, r->url, r->body, folder_id, position, r->pre_script, r->post_script,
                      body_type, ssl_verify, timeout, protocol, subprotocols, *id}));
  } else if (id) {
    // Otherwise the auth column is replaced with the file's auth.
    TRY(conn.execute("UPDATE requests SET name = ?1, method = ?2, url = ?3, body = ?4, folder_id = ?5, position = ?6, "
                     "pre_script = ?7, post_script = ?8, auth = ?9, body_type = ?10, ssl_verify = ?11, "
                     "timeout_ms = ?12, protocol = ?13, subprotocols = ?14 WHERE id = ?15",
                     {r->name, r->method, r->url, r->body, folder_id, position, r->pre_script, r->post_script, auth,
                      body_type, ssl_verify, timeout, protocol, subprotocols, *id}));
  } else {
    TRY(conn.execute("INSERT INTO requests (name, method, url, body, folder_id, position, pre_script, post_script, "
                     "auth, body_type, ssl_verify, timeout_ms, workspace_id, slug, uuid, protocol, subprotocols) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
                     {r->name, r->method, r->url, r->body, folder_id, position, r->pre_script, r->post_script, auth,
                      body_type, ssl_verify, timeout, workspace_id, slug, db::new_uuid(), protocol, subprotocols}));
    id = conn.last_insert_rowid();
  }
  // Headers and parameters are saved once the request id is known, whether the row was updated or
  // inserted.
  TRY(db::save_kv_rows(conn, "request_headers", *id, headers));
  TRY(db::save_kv_rows(conn, "request_params", *id, params));
  return {};
}

Result<std::int64_t> upsert_root_folder(db::Connection& conn, const FolderFile& f, const std::optional<std::string>& slug,
                                        std::int64_t workspace_id) {
  std::optional<std::int64_t> id;
  // A folder matched by slug keeps the file's name as is. Only a new root folder gets a name made
  // unique among root folders.
  if (slug) id = find_by_slug(conn, "folders", *slug, workspace_id);
  if (id) {
    TRY(conn.execute("UPDATE folders SET name = ?1, position = ?2, doc = ?3, pre_script = ?4, post_script = ?5 "
                     "WHERE id = ?6",
                     {f.name, f.position, f.doc, f.pre_script, f.post_script, *id}));
  } else {
    auto name = services::unique_root_folder_name(conn, f.name, workspace_id);
    TRY(name);
    TRY(conn.execute("INSERT INTO folders (name, parent_folder_id, position, doc, pre_script, post_script, "
                     "workspace_id, slug, uuid) VALUES (?1, NULL, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     {*name, f.position, f.doc, f.pre_script, f.post_script, workspace_id, slug, db::new_uuid()}));
    id = conn.last_insert_rowid();
  }
  TRY(replace_folder_vars(conn, *id, f.vars));
  return *id;
}

Result<void> import_dir(db::Connection& conn, const fs::path& dir, std::optional<std::int64_t> parent,
                        std::int64_t workspace_id, ImportMode mode) {
  // Each import_dir starts a fresh Walk, with its visited set rooted at dir.
  Walk walk = start_walk(dir);
  return walk_dir(conn, dir, parent, workspace_id, mode, walk);
}

Result<void> import_collections_dir(db::Connection& conn, const fs::path& dir, std::int64_t workspace_id,
                                    ImportMode mode) {
  auto dirs = list_collection_dirs(dir);
  TRY(dirs);
  for (const auto& d : *dirs) {
    FolderFile f = read_folder_file(d);
    // The root folder must exist before its contents are walked, since they are stored under its
    // id.
    auto root = upsert_root_folder(conn, f, import_slug(f.slug, mode, "folder"), workspace_id);
    TRY(root);
    TRY(import_dir(conn, d, *root, workspace_id, mode));
  }
  // Root-level request files are imported after every collection.
  return import_root_requests(conn, collections_base(dir), workspace_id, mode);
}

Result<CapturedLocalSecrets> capture_local_secrets(db::Connection& conn, std::int64_t workspace_id) {
  CapturedLocalSecrets out;
  auto var = [](const db::Row& r) -> Result<CapturedLocalSecrets::Var> {
    auto c = r.get_all<std::string, std::string, std::string>();
    TRY(c);
    return CapturedLocalSecrets::Var{std::get<0>(*c), std::get<1>(*c), std::get<2>(*c)};
  };
  // Secrets are keyed by something that survives new row ids: environment variables by environment
  // name, folder variables by folder slug, and request auth by request slug. Folders and requests
  // without a slug are not captured.
  auto envs = conn.query_map<CapturedLocalSecrets::Var>(
      "SELECT e.name, v.key, v.value FROM env_vars v JOIN environments e ON e.id = v.env_id WHERE e.workspace_id = ?1 "
      "AND v.is_secret = 1",
      {workspace_id}, var);
  TRY(envs);
  out.env_secrets = std::move(*envs);
  auto folders = conn.query_map<CapturedLocalSecrets::Var>(
      "SELECT f.slug, v.key, v.value FROM folder_vars v JOIN folders f ON f.id = v.folder_id WHERE f.workspace_id = ?1 "
      "AND v.is_secret = 1 AND f.slug IS NOT NULL",
      {workspace_id}, var);
  TRY(folders);
  out.folder_secrets = std::move(*folders);
  auto auths = conn.query_map<std::pair<std::string, std::string>>(
      "SELECT slug, auth FROM requests WHERE workspace_id = ?1 AND slug IS NOT NULL AND auth IS NOT NULL",
      {workspace_id}, [](const db::Row& r) -> Result<std::pair<std::string, std::string>> {
        auto c = r.get_all<std::string, std::string>();
        TRY(c);
        return std::pair{std::get<0>(*c), std::get<1>(*c)};
      });
  TRY(auths);
  out.request_auths = std::move(*auths);
  return out;
}

namespace {

// The secret field of an authentication; none for "none".
std::string* secret_field(request_auth::AuthConfig& auth) {
  // Returns the one secret string of each auth kind, or nullptr for any other kind, "none"
  // included.
  return std::visit(
      [](auto& a) -> std::string* {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, request_auth::AuthBearer>) return &a.token;
        if constexpr (std::is_same_v<T, request_auth::AuthApiKey>) return &a.value;
        if constexpr (std::is_same_v<T, request_auth::AuthBasic>) return &a.password;
        if constexpr (std::is_same_v<T, request_auth::AuthOauth2>) return &a.client_secret;
        return nullptr;
      },
      auth);
}

}  // namespace

Result<void> restore_local_secrets(db::Connection& conn, std::int64_t workspace_id, const CapturedLocalSecrets& captured) {
  // Matched by environment name and key, so every environment of that name in the workspace gets
  // the value; only rows still marked secret change.
  for (const auto& v : captured.env_secrets)
    TRY(conn.execute("UPDATE env_vars SET value = ?1 WHERE is_secret = 1 AND key = ?2 AND env_id IN (SELECT id FROM "
                     "environments WHERE name = ?3 AND workspace_id = ?4)",
                     {v.value, v.key, v.owner, workspace_id}));
  for (const auto& v : captured.folder_secrets)
    TRY(conn.execute("UPDATE folder_vars SET value = ?1 WHERE is_secret = 1 AND key = ?2 AND folder_id IN (SELECT id "
                     "FROM folders WHERE slug = ?3 AND workspace_id = ?4)",
                     {v.value, v.key, v.owner, workspace_id}));
  for (const auto& [slug, before] : captured.request_auths) {
    auto now = conn.query_row<std::optional<std::string>>(
        "SELECT auth FROM requests WHERE slug = ?1 AND workspace_id = ?2", {slug, workspace_id},
        [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
    // A request that is gone, or now has no auth, is skipped.
    if (!now || !*now) continue;
    auto current = request_auth::auth_config_from_json(**now);
    auto old = request_auth::auth_config_from_json(before);
    // Restores only when the auth kind is unchanged; a changed kind keeps what the import wrote.
    if (!current || !old || current->index() != old->index()) continue;
    std::string* field = secret_field(*current);
    // Only an empty secret is filled, so a non-empty one written by the import wins. Example:
    // captured bearer token "abc", now bearer with token "" → "abc" is written back.
    if (!field || !field->empty()) continue;
    *field = *secret_field(*old);
    TRY(conn.execute("UPDATE requests SET auth = ?1 WHERE slug = ?2 AND workspace_id = ?3",
                     {request_auth::auth_config_to_json(*current), slug, workspace_id}));
  }
  return {};
}

Result<void> import_collections(db::DbMutex& db, sync::DocRegistry& registry, const std::string& dir,
                                std::optional<std::int64_t> workspace_id, std::optional<ImportMode> mode_arg) {
  // Defaults: workspace 1 and replace mode.
  const std::int64_t ws = workspace_id.value_or(1);
  const ImportMode mode = mode_arg.value_or(ImportMode::Replace);
  log::info(kImportTarget, "[io] import_collections: path={} workspace_id={}", dir, ws);
  auto target = sync_target(db, ws);
  TRY(target);
  if (!target->synced)
    return in_transaction(db, [&](db::Connection& conn) { return import_collections_dir(conn, dir, ws, mode); });

  auto dirs = list_collection_dirs(dir);
  if (!dirs) {
    log::error(kImportTarget, "[io] import_collections: list_collection_dirs: {}", dirs.error());
    return fail(dirs.error());
  }
  // Root-level request files are imported by the local road only; say so for each one left out.
  if (const fs::path base = collections_base(dir); is_dir(base) && !entry_exists(base / "_folder.yaml"))
    if (auto entries = list_dir(base))
      for (const auto& p : *entries)
        if (std::error_code ec; fs::is_regular_file(p, ec) && p.extension() == ".yaml" && p.filename() != "_folder.yaml")
          log::warn(kImportTarget, "[io] import_collections: skipping root-level request file {} in a synced workspace",
                    quote_path(p));
  for (const auto& d : *dirs) {
    FolderFile f = read_folder_file(d);
    const auto slug = import_slug(f.slug, mode, "folder");
    std::optional<std::int64_t> root_id;
    // The root folder is upserted as its own piece, and its id is passed out through root_id.
    auto root = synced_piece(db, registry, "import_collections", kImportTarget, ws, [&](db::Connection& conn) -> Result<void> {
      auto id = upsert_root_folder(conn, f, slug, ws);
      TRY(id);
      root_id = *id;
      return {};
    });
    if (!root) {
      log::error(kImportTarget, "[io] import_collections: root commit failed: {}", root.error());
      return root;
    }
    if (!root_id) return fail("import_collections: root_id not captured");
    // The rebuild from the document keeps row ids by uuid, so the root id stays valid.
    auto entries = list_dir(d);
    TRY(entries);
    // On the synced road, top-level entries are taken in name order and placed with
    // next_sibling_position, so their file positions are not used. Deeper levels still go through
    // walk_dir.
    std::sort(entries->begin(), entries->end(), by_name);
    for (const auto& p : *entries) {
      const std::string name = p.filename().native();
      const bool dir_entry = is_dir(p);
      if (!dir_entry && !(ends_with_yaml(name) && name != "_folder.yaml")) continue;
      auto piece = synced_piece(db, registry, "import_collections", kImportTarget, ws, [&](db::Connection& conn) -> Result<void> {
        // The position is read inside each piece, after the earlier pieces were recorded, so each
        // entry goes after those before it. Example: an empty root gives 0, then 1.
        auto pos = next_sibling_position(conn, root_id, ws);
        TRY_CTX("next_sibling_position", pos);
        if (!dir_entry) return process_yaml_entry(conn, p, root_id, *pos, ws, mode);
        // Each subdirectory piece gets a fresh Walk rooted at the collection directory.
        Walk walk = start_walk(d);
        // A subdirectory that cannot be entered is skipped without a log line.
        if (!walk.enter(p)) return {};
        ++walk.depth;
        auto id = process_subdir(conn, p, root_id, *pos, ws, mode, walk);
        TRY(id);
        return {};
      });
      // The first failing piece ends the import, and the pieces recorded before it stay.
      if (!piece) {
        log::error(kImportTarget, "[io] import_collections: {} commit failed for {}: {}", dir_entry ? "subdir" : "request",
                   quote_path(p), piece.error());
        return piece;
      }
    }
  }
  log::info(kImportTarget, "[io] import_collections: completed");
  return {};
}

Result<void> import_request_file(db::DbMutex& db, sync::DocRegistry& registry, const std::string& path,
                                 std::optional<std::int64_t> workspace_id, std::optional<ImportMode> mode_arg) {
  const std::int64_t ws = workspace_id.value_or(1);
  const ImportMode mode = mode_arg.value_or(ImportMode::Replace);
  log::info(kImportTarget, "[io] import_request_file: path={} workspace_id={}", path, ws);
  auto target = sync_target(db, ws);
  TRY(target);
  if (!target->synced) {
    return in_transaction(db, [&](db::Connection& conn) -> Result<void> {
      // A single request file is placed at the top level, after the existing siblings.
      auto pos = next_sibling_position(conn, std::nullopt, ws);
      TRY(pos);
      return process_yaml_entry(conn, path, std::nullopt, *pos, ws, mode);
    });
  }
  auto r = synced_piece(db, registry, "import_request_file", kImportTarget, ws, [&](db::Connection& conn) -> Result<void> {
    auto pos = next_sibling_position(conn, std::nullopt, ws);
    TRY_CTX("next_sibling_position", pos);
    return process_yaml_entry(conn, path, std::nullopt, *pos, ws, mode);
  });
  if (!r) log::error(kImportTarget, "[io] import_request_file: commit failed for {}: {}", path, r.error());
  return r;
}

Result<std::vector<fs::path>> collect_environment_files(const fs::path& path) {
  // Uses an "environments" subdirectory when one exists, else the path itself.
  const fs::path dir = entry_exists(path / "environments") ? path / "environments" : path;
  auto entries = list_dir(dir);
  TRY(entries);
  std::vector<fs::path> out;
  for (auto& p : *entries) {
    const std::string name = p.filename().native();
    auto dot = name.rfind('.');
    // The text after the last dot must be exactly "yaml". A name whose only dot is the first
    // character, such as ".yaml", is skipped.
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "yaml") out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), by_name);
  return out;
}

Result<void> import_environment_file(db::Connection& conn, const EnvironmentFile& file, std::int64_t workspace_id,
                                     ImportMode mode) {
  std::optional<std::int64_t> target;
  // Replace mode updates the environment of the same name; copy mode always creates a new one.
  if (mode == ImportMode::Replace) {
    auto id = conn.query_row<std::int64_t>("SELECT id FROM environments WHERE name = ?1 AND workspace_id = ?2",
                                           {file.name, workspace_id},
                                           [](const db::Row& r) { return r.get<std::int64_t>(0); });
    if (id) target = *id;
  }
  if (!target) {
    // A new environment gets a unique name and is appended after the others. If the position query
    // fails, position 0 is used.
    auto name = services::unique_env_name(conn, file.name, workspace_id);
    TRY(name);
    auto pos = conn.query_row<std::int64_t>("SELECT COALESCE(MAX(position), -1) + 1 FROM environments WHERE "
                                            "workspace_id = ?1",
                                            {workspace_id}, [](const db::Row& r) { return r.get<std::int64_t>(0); });
    TRY(conn.execute("INSERT INTO environments (name, position, color, workspace_id, uuid) VALUES (?1, ?2, ?3, ?4, ?5)",
                     {*name, pos ? *pos : 0, file.color, workspace_id, db::new_uuid()}));
    target = conn.last_insert_rowid();
  }
  // Secret values are collected before the DELETE below; rows that cannot be read are left out.
  std::map<std::string, std::string> secrets;
  auto st = conn.prepare("SELECT key, value FROM env_vars WHERE env_id = ?1 AND is_secret = 1");
  TRY(st);
  TRY(st->bind({*target}));
  for (;;) {
    auto has = st->step();
    TRY(has);
    if (!*has) break;
    auto kv = st->row().get_all<std::string, std::string>();
    if (kv) secrets[std::get<0>(*kv)] = std::get<1>(*kv);
  }
  TRY(conn.execute("DELETE FROM env_vars WHERE env_id = ?1", {*target}));
  for (std::size_t i = 0; i < file.vars.size(); ++i) {
    const auto& v = file.vars[i];
    std::string value = v.value;
    // A kRedacted secret takes the stored value for its key, or the empty text when there is none.
    if (v.secret && v.value == kRedacted) {
      auto it = secrets.find(v.key);
      value = it == secrets.end() ? std::string() : it->second;
    }
    // Variables take positions 0, 1, 2 in file order and fresh uuids.
    TRY(conn.execute("INSERT INTO env_vars (env_id, key, value, is_secret, position, uuid) VALUES (?1, ?2, ?3, ?4, "
                     "?5, ?6)",
                     {*target, v.key, value, v.secret ? 1 : 0, static_cast<std::int64_t>(i), db::new_uuid()}));
  }
  return {};
}

Result<void> import_environments_dir(db::Connection& conn, const fs::path& path, std::int64_t workspace_id,
                                     ImportMode mode) {
  auto files = collect_environment_files(path);
  TRY(files);
  // Any file that fails to read, parse or import aborts the loop, and the local road rolls back
  // every file.
  for (const auto& p : *files) {
    auto text = read_import_text(p);
    TRY(text);
    auto env = parse_environment_file(*text);
    TRY(env);
    TRY(import_environment_file(conn, *env, workspace_id, mode));
  }
  return {};
}

Result<void> import_environments(db::DbMutex& db, sync::DocRegistry& registry, const std::string& path,
                                 std::optional<std::int64_t> workspace_id, std::optional<ImportMode> mode_arg) {
  const std::int64_t ws = workspace_id.value_or(1);
  const ImportMode mode = mode_arg.value_or(ImportMode::Replace);
  log::info(kEnvTarget, "[io] import_environments: path={} workspace_id={}", quote_path(path), ws);
  auto target = sync_target(db, ws);
  TRY(target);
  if (!target->synced) {
    TRY(in_transaction(db, [&](db::Connection& conn) { return import_environments_dir(conn, path, ws, mode); }));
    log::info(kEnvTarget, "[io] import_environments: completed");
    return {};
  }
  auto files = collect_environment_files(path);
  TRY(files);
  // Each file is read and parsed outside the lock, then imported as its own piece. A failure stops
  // the loop, and the environments imported before it stay.
  for (const auto& p : *files) {
    auto text = read_import_text(p);
    if (!text) {
      log::error(kEnvTarget, "[io] import_environments: read {}: {}", quote_path(p), text.error());
      return fail(text.error());
    }
    auto env = parse_environment_file(*text);
    if (!env) {
      log::error(kEnvTarget, "[io] import_environments: parse {}: {}", quote_path(p), env.error());
      return fail(env.error());
    }
    auto r = synced_piece(db, registry, "import_environments", kEnvTarget, ws,
                          [&](db::Connection& conn) { return import_environment_file(conn, *env, ws, mode); });
    if (!r) {
      log::error(kEnvTarget, "[io] import_environments: env commit failed for {}: {}", quote_path(p), r.error());
      return r;
    }
  }
  log::info(kEnvTarget, "[io] import_environments: completed");
  return {};
}

Result<void> import_korvelan_environment(db::DbMutex& db, sync::DocRegistry& registry, const std::string& path,
                                         std::optional<std::int64_t> workspace_id, std::optional<ImportMode> mode_arg) {
  const std::int64_t ws = workspace_id.value_or(1);
  const ImportMode mode = mode_arg.value_or(ImportMode::Replace);
  log::info(kEnvTarget, "[io] import_korvelan_environment: path={} workspace_id={}", quote_path(path), ws);
  // The file is read and parsed before the sync target lookup, so a bad file never takes the lock
  // or touches the database.
  auto text = read_import_text(path);
  if (!text) {
    log::error(kEnvTarget, "[io] import_korvelan_environment: failed to read file: {}", text.error());
    return fail(text.error());
  }
  auto env = parse_environment_file(*text);
  if (!env) {
    log::error(kEnvTarget, "[io] import_korvelan_environment: failed to parse YAML: {}", env.error());
    return fail(env.error());
  }
  auto target = sync_target(db, ws);
  TRY(target);
  if (!target->synced) {
    TRY(in_transaction(db, [&](db::Connection& conn) { return import_environment_file(conn, *env, ws, mode); }));
  } else {
    auto r = synced_piece(db, registry, "import_korvelan_environment", kEnvTarget, ws,
                          [&](db::Connection& conn) { return import_environment_file(conn, *env, ws, mode); });
    if (!r) {
      log::error(kEnvTarget, "[io] import_korvelan_environment: {}", r.error());
      return r;
    }
  }
  log::info(kEnvTarget, "[io] import_korvelan_environment: completed");
  return {};
}

}  // namespace korvelan::services::collection_files
