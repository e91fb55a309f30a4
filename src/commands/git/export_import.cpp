// Binding a workspace to a working copy, the export of its rows into the copy and the re-import
// of the copy into its rows.
#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "commands/git/git.hpp"
#include "commands/git/workspace_repo.hpp"
#include "db/sync_target.hpp"
#include "git/repo.hpp"
#include "platform/log/log.hpp"
#include "platform/text/quote.hpp"
#include "services/collection_files/export.hpp"
#include "services/collection_files/files.hpp"
#include "services/collection_files/import.hpp"

namespace korvelan::commands::git {
namespace {

namespace fs = std::filesystem;
namespace cf = services::collection_files;
constexpr std::string_view kExportTarget = "korvelan_lib::commands::git::export_import";

// stat follows links, so a dangling link counts as missing here; any stat failure yields false.
bool metadata_ok(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Removes `p` with everything below it when it exists; a symbolic link goes as a link.
Result<void> wipe_one(const fs::path& p) {
  if (!metadata_ok(p)) {
    // A dangling link still stands in the way of the directory.
    std::error_code ec;
    // symlink_status looks at the link itself; a path that doesn't exist at all leaves nothing to
    // remove and succeeds.
    if (fs::is_symlink(fs::symlink_status(p, ec))) {
      fs::remove(p, ec);
      if (ec) return fail(cf::io_error_text(ec));
    }
    return {};
  }
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return fail(cf::io_error_text(ec));
  return {};
}

Result<void> make_dir(const fs::path& p) {
  std::error_code ec;
  // create_directories also succeeds when the directory already exists.
  fs::create_directories(p, ec);
  if (ec) return fail(cf::io_error_text(ec));
  return {};
}

}  // namespace

Result<std::string> workspace_repo_path(db::Connection& conn, std::int64_t workspace_id) {
  auto v = conn.query_row<std::optional<std::string>>("SELECT git_repo_path FROM workspaces WHERE id = ?1",
                                                      {workspace_id},
                                                      [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
  TRY(v);
  if (!*v || (*v)->empty()) return fail("No git repository configured for this workspace");
  return std::move(**v);
}

Result<LockedRepo> lock_workspace_repo(DbMutex& db, std::int64_t workspace_id) {
  auto conn = db.lock();
  TRY(conn);
  auto path = workspace_repo_path(**conn, workspace_id);
  TRY(path);
  auto repo = korvelan::git::open_repo(*path);
  TRY(repo);
  // The lock guard moves into LockedRepo, so the connection stays locked for as long as the caller
  // holds the repo.
  return LockedRepo{std::move(*conn), std::move(*path), std::move(*repo)};
}

Result<void> ensure_workspace_exists(db::Connection& conn, std::int64_t workspace_id) {
  if (workspace_id < 1) return fail(fmt::format("invalid workspace_id: {}", workspace_id));
  auto r = conn.query_row<std::int64_t>("SELECT 1 FROM workspaces WHERE id = ?1", {workspace_id},
                                        [](const db::Row& row) { return row.get<std::int64_t>(0); });
  // Any failure of the query, not only a missing row, is reported as the workspace not existing.
  if (!r) return fail(fmt::format("workspace {} does not exist", workspace_id));
  return {};
}

namespace {

Result<void> import_repo_body(db::Connection& conn, std::int64_t ws, const fs::path& root) {
  // The secrets are captured before any row is deleted and restored after the import, so a
  // re-import keeps them.
  auto captured = cf::capture_local_secrets(conn, ws);
  TRY(captured);
  auto folder_ids = conn.query_map<std::int64_t>("SELECT id FROM folders WHERE workspace_id = ?1", {ws},
                                                 [](const db::Row& r) { return r.get<std::int64_t>(0); });
  TRY(folder_ids);
  auto n_requests = conn.query_row<std::int64_t>("SELECT COUNT(*) FROM requests WHERE workspace_id = ?1", {ws},
                                                 [](const db::Row& r) { return r.get<std::int64_t>(0); });
  // A failed count is taken as zero; it feeds only the warning.
  const std::int64_t requests = n_requests ? *n_requests : 0;
  if (!folder_ids->empty() || requests > 0)
    log::warn(kExportTarget, "git import: replacing existing workspace {} contents ({} folders, {} requests) with repo data",
              ws, folder_ids->size(), requests);
  // Dependent rows go before the rows they belong to: each folder's vars, each request's headers
  // and params, then requests and folders; likewise env_vars before environments.
  for (std::int64_t id : *folder_ids) TRY(conn.execute("DELETE FROM folder_vars WHERE folder_id = ?1", {id}));
  auto request_ids = conn.query_map<std::int64_t>("SELECT id FROM requests WHERE workspace_id = ?1", {ws},
                                                  [](const db::Row& r) { return r.get<std::int64_t>(0); });
  TRY(request_ids);
  for (std::int64_t id : *request_ids) {
    TRY(conn.execute("DELETE FROM request_headers WHERE request_id = ?1", {id}));
    TRY(conn.execute("DELETE FROM request_params WHERE request_id = ?1", {id}));
  }
  TRY(conn.execute("DELETE FROM requests WHERE workspace_id = ?1", {ws}));
  TRY(conn.execute("DELETE FROM folders WHERE workspace_id = ?1", {ws}));
  auto env_ids = conn.query_map<std::int64_t>("SELECT id FROM environments WHERE workspace_id = ?1", {ws},
                                              [](const db::Row& r) { return r.get<std::int64_t>(0); });
  TRY(env_ids);
  for (std::int64_t id : *env_ids) TRY(conn.execute("DELETE FROM env_vars WHERE env_id = ?1", {id}));
  TRY(conn.execute("DELETE FROM environments WHERE workspace_id = ?1", {ws}));
  // A missing collections or environments directory leaves that part empty, since its rows are
  // already deleted.
  if (metadata_ok(root / "collections")) {
    TRY(cf::import_collections_dir(conn, root / "collections", ws, cf::ImportMode::Replace));
  }
  if (metadata_ok(root / "environments")) {
    TRY(cf::import_environments_dir(conn, root / "environments", ws, cf::ImportMode::Replace));
  }
  (void)conn.execute("UPDATE requests SET slug = lower(hex(randomblob(16))) WHERE slug IS NULL");
  (void)conn.execute("UPDATE folders  SET slug = lower(hex(randomblob(16))) WHERE slug IS NULL");
  TRY(cf::restore_local_secrets(conn, ws, *captured));
  return {};
}

}  // namespace

Result<void> import_repo_tree(db::Connection& conn, std::int64_t workspace_id, const fs::path& root) {
  // Every step runs in one transaction: a failing step rolls back to the old rows, and the body's
  // error is returned even if ROLLBACK fails.
  TRY(conn.execute("BEGIN"));
  auto body = import_repo_body(conn, workspace_id, root);
  if (!body) {
    (void)conn.execute("ROLLBACK");
    return body;
  }
  TRY(conn.execute("COMMIT"));
  return {};
}

Result<void> git_configure(DbMutex& db, std::int64_t workspace_id, const std::string& path, bool init) {
  log::info(kExportTarget, "[git] git_configure: workspace_id={} path={} init={}", workspace_id,
            text::debug_quoted(path, text::QuoteControls::c0), init);
  {
    // The lock is held only for this check; the file-system and git work below run without it, and
    // it is taken again for the update.
    auto conn = db.lock();
    TRY(conn);
    auto target = db::lookup_sync_target(**conn, workspace_id);
    TRY(target);
    // A synced workspace can't be bound to a working copy; the caller receives "synced".
    if (target->synced) return fail("synced");
  }
  if (!metadata_ok(path)) {
    std::error_code ec;
    // Checked before creating anything, since C-level calls see the path only up to its first NUL.
    if (path.find('\0') != std::string::npos) return fail(std::string(korvelan::git::kNulText));
    fs::create_directories(path, ec);
    if (ec) return fail(cf::io_error_text(ec));
  }
  korvelan::git::ensure_init();
  // Checked again because an existing path skips the block above.
  if (path.find('\0') != std::string::npos) return fail(std::string(korvelan::git::kNulText));
  if (init) {
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    // MKDIR and MKPATH create the directory and missing parents; mode 0 keeps umask-based
    // permissions.
    opts.flags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
    opts.mode = 0;
    git_repository* r = nullptr;
    if (git_repository_init_ext(&r, path.c_str(), &opts) < 0) {
      const std::string msg = korvelan::git::last_error_text();
      log::error(kExportTarget, "[git] git_configure: git init failed: {}", msg);
      return fail(fmt::format("git init failed: {}", msg));
    }
    // The handle is only needed to create the repository; later work reopens it by path.
    git_repository_free(r);
  } else {
    auto repo = korvelan::git::open_repo(path);
    if (!repo) {
      log::error(kExportTarget, "[git] git_configure: failed to open repo: {}", repo.error());
      return fail(fmt::format("The selected directory is not a git repository. Use 'init' to create one. ({})",
                              repo.error()));
    }
  }
  auto conn = db.lock();
  TRY(conn);
  auto up = (*conn)->execute("UPDATE workspaces SET git_repo_path = ?1 WHERE id = ?2", {path, workspace_id});
  if (!up) {
    log::error(kExportTarget, "[git] git_configure: DB update failed: {}", up.error());
    return fail(up.error());
  }
  // A fresh init never imports. An opened repository is imported only when it has a collections or
  // environments directory, so binding one without them keeps the current rows.
  if (!init && (metadata_ok(fs::path(path) / "collections") || metadata_ok(fs::path(path) / "environments"))) {
    TRY(import_repo_tree(**conn, workspace_id, path));
  }
  log::info(kExportTarget, "[git] git_configure: completed workspace_id={}", workspace_id);
  return {};
}

Result<void> git_sync_export(DbMutex& db, std::int64_t workspace_id) {
  log::info(kExportTarget, "[git] git_sync_export: workspace_id={}", workspace_id);
  // The path is read under the lock, which is dropped while the directories are wiped and taken
  // again for the export.
  std::string root;
  {
    auto conn = db.lock();
    TRY(conn);
    auto p = workspace_repo_path(**conn, workspace_id);
    TRY(p);
    root = std::move(*p);
  }
  const fs::path r = root;
  // Both directories are removed and recreated empty, so files of deleted rows don't remain in the
  // copy; a failed step stops here with whatever was already removed.
  auto wipe = [&]() -> Result<void> {
    TRY(wipe_one(r / "collections"));
    TRY(wipe_one(r / "environments"));
    TRY(make_dir(r / "collections"));
    TRY(make_dir(r / "environments"));
    return {};
  }();
  if (!wipe) {
    log::error(kExportTarget, "[git] git_sync_export wipe failed: {}", wipe.error());
    return wipe;
  }
  auto conn = db.lock();
  TRY(conn);
  // The rows are read under the lock and written as files below r.
  auto ex = cf::export_workspace_tree(**conn, workspace_id, r);
  if (!ex) {
    log::error(kExportTarget, "[git] git_sync_export: {}", ex.error());
    return ex;
  }
  log::info(kExportTarget, "[git] git_sync_export: completed workspace_id={}", workspace_id);
  return {};
}

}  // namespace korvelan::commands::git
