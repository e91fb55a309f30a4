#include "db/schema.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "db/access.hpp"

namespace korvelan::db {
namespace {

constexpr std::string_view kCoreTables = R"sql(
CREATE TABLE IF NOT EXISTS folders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  parent_folder_id INTEGER,
  position INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS requests (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  method TEXT NOT NULL,
  url TEXT NOT NULL,
  headers TEXT NOT NULL DEFAULT '[]',
  body TEXT,
  folder_id INTEGER,
  position INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS environments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS env_vars (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  env_id INTEGER NOT NULL,
  key TEXT NOT NULL DEFAULT '',
  value TEXT NOT NULL DEFAULT '',
  is_secret INTEGER NOT NULL DEFAULT 0,
  position INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS ui_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS folder_vars (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  folder_id INTEGER NOT NULL,
  key TEXT NOT NULL DEFAULT '',
  value TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS request_headers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  request_id INTEGER NOT NULL,
  key TEXT NOT NULL DEFAULT '',
  value TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS request_params (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  request_id INTEGER NOT NULL,
  key TEXT NOT NULL DEFAULT '',
  value TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr std::string_view kColumnsEarly[] = {
    "ALTER TABLE requests ADD COLUMN headers TEXT NOT NULL DEFAULT '[]'",
    "ALTER TABLE requests ADD COLUMN body TEXT",
    "ALTER TABLE requests ADD COLUMN folder_id INTEGER",
    "ALTER TABLE requests ADD COLUMN position INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE folders ADD COLUMN parent_folder_id INTEGER",
    "ALTER TABLE folders ADD COLUMN position INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE environments ADD COLUMN color TEXT",
    "ALTER TABLE requests ADD COLUMN pre_script TEXT",
    "ALTER TABLE requests ADD COLUMN post_script TEXT",
    "ALTER TABLE folders ADD COLUMN doc TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE folders ADD COLUMN pre_script TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE folders ADD COLUMN post_script TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE requests ADD COLUMN auth TEXT",
    "ALTER TABLE requests ADD COLUMN slug TEXT",
    "ALTER TABLE requests ADD COLUMN body_type TEXT NOT NULL DEFAULT 'json'",
    "ALTER TABLE requests ADD COLUMN ssl_verify INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE folders ADD COLUMN slug TEXT",
    "ALTER TABLE request_headers ADD COLUMN enabled INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE request_params ADD COLUMN enabled INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE requests ADD COLUMN timeout_ms INTEGER",
    "ALTER TABLE folder_vars ADD COLUMN is_secret INTEGER NOT NULL DEFAULT 0",
};

constexpr std::string_view kWorkspacesTable = R"sql(
CREATE TABLE IF NOT EXISTS workspaces (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0
);
INSERT INTO workspaces (id, name, position) SELECT 1, 'Default', 0 WHERE NOT EXISTS (SELECT 1 FROM workspaces);
)sql";

constexpr std::string_view kCookiesTable = R"sql(CREATE TABLE IF NOT EXISTS cookies (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id INTEGER NOT NULL,
  domain TEXT NOT NULL,
  path TEXT NOT NULL DEFAULT '/',
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  expires INTEGER,
  secure INTEGER NOT NULL DEFAULT 0,
  http_only INTEGER NOT NULL DEFAULT 0,
  same_site TEXT,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')),
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now')),
  UNIQUE(workspace_id, domain, path, name)
))sql";

constexpr std::string_view kAccountTable = R"sql(CREATE TABLE IF NOT EXISTS account (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  user_uuid TEXT NOT NULL,
  email TEXT NOT NULL,
  public_key BLOB NOT NULL,
  encrypted_private_key BLOB NOT NULL,
  master_key_salt BLOB NOT NULL,
  refresh_token_encrypted TEXT NOT NULL,
  last_logged_in_at TEXT NOT NULL
))sql";

constexpr std::string_view kColumnsWorkspaces[] = {
    "ALTER TABLE folders ADD COLUMN workspace_id INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE environments ADD COLUMN workspace_id INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE requests ADD COLUMN workspace_id INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE workspaces ADD COLUMN git_repo_path TEXT",
};

constexpr std::string_view kHistoryTable = R"sql(CREATE TABLE IF NOT EXISTS request_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id INTEGER NOT NULL DEFAULT 1,
  method TEXT NOT NULL,
  url TEXT NOT NULL,
  status INTEGER,
  duration_ms INTEGER,
  timestamp INTEGER NOT NULL,
  request_headers TEXT NOT NULL DEFAULT '[]',
  request_body TEXT,
  response_body TEXT,
  response_headers TEXT NOT NULL DEFAULT '{}',
  error TEXT
))sql";

constexpr std::string_view kColumnsLate[] = {
    "ALTER TABLE request_history ADD COLUMN environment_name TEXT",
    "ALTER TABLE workspaces ADD COLUMN uuid TEXT",
    "ALTER TABLE workspaces ADD COLUMN org_uuid TEXT",
    "ALTER TABLE workspaces ADD COLUMN ydoc_state BLOB",
    "ALTER TABLE workspaces ADD COLUMN last_synced_seq INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE workspaces ADD COLUMN sync_paused INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE workspaces ADD COLUMN sync_locked INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE folders ADD COLUMN uuid TEXT",
    "ALTER TABLE requests ADD COLUMN uuid TEXT",
    "ALTER TABLE request_headers ADD COLUMN uuid TEXT",
    "ALTER TABLE request_params ADD COLUMN uuid TEXT",
    "ALTER TABLE environments ADD COLUMN uuid TEXT",
    "ALTER TABLE env_vars ADD COLUMN uuid TEXT",
    "ALTER TABLE folder_vars ADD COLUMN uuid TEXT",
    "ALTER TABLE env_vars ADD COLUMN is_locked INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE folder_vars ADD COLUMN is_locked INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE requests ADD COLUMN auth_locked INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE requests ADD COLUMN protocol TEXT NOT NULL DEFAULT 'http'",
    "ALTER TABLE requests ADD COLUMN subprotocols TEXT",
    // A cookie a response set without Domain goes to its own host only; rows from before the
    // column are read as they always were, as domain cookies.
    "ALTER TABLE cookies ADD COLUMN host_only INTEGER NOT NULL DEFAULT 0",
};

constexpr std::string_view kOrgCacheTable = R"sql(CREATE TABLE IF NOT EXISTS org_membership_cache (
  org_uuid TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL,
  is_personal INTEGER NOT NULL DEFAULT 0,
  is_owner INTEGER NOT NULL DEFAULT 0,
  member_count INTEGER NOT NULL DEFAULT 0,
  joined_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql";

constexpr std::string_view kPendingUpdatesTable = R"sql(CREATE TABLE IF NOT EXISTS pending_updates (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_uuid TEXT NOT NULL,
  payload BLOB NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
))sql";

constexpr std::string_view kPlainIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_request_headers_request_id ON request_headers(request_id)",
    "CREATE INDEX IF NOT EXISTS idx_request_params_request_id ON request_params(request_id)",
    "CREATE INDEX IF NOT EXISTS idx_folder_vars_folder_id ON folder_vars(folder_id)",
    "CREATE INDEX IF NOT EXISTS idx_env_vars_env_id ON env_vars(env_id)",
    "CREATE INDEX IF NOT EXISTS idx_requests_folder_id ON requests(folder_id)",
    "CREATE INDEX IF NOT EXISTS idx_requests_workspace_id ON requests(workspace_id)",
    "CREATE INDEX IF NOT EXISTS idx_folders_workspace_id ON folders(workspace_id)",
    "CREATE INDEX IF NOT EXISTS idx_folders_parent_folder_id ON folders(parent_folder_id)",
    "CREATE INDEX IF NOT EXISTS idx_environments_workspace_id ON environments(workspace_id)",
    "CREATE INDEX IF NOT EXISTS idx_folders_ws_pos ON folders(workspace_id, position ASC, created_at ASC)",
    "CREATE INDEX IF NOT EXISTS idx_requests_ws_pos ON requests(workspace_id, position ASC, created_at ASC)",
};

constexpr std::string_view kOauthTokensTable = R"sql(CREATE TABLE IF NOT EXISTS oauth_tokens (
  request_id INTEGER PRIMARY KEY,
  access_token TEXT NOT NULL,
  refresh_token TEXT,
  expires_at INTEGER,
  token_type TEXT
))sql";

constexpr std::string_view kClientCertificatesTable = R"sql(CREATE TABLE IF NOT EXISTS client_certificates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  host TEXT NOT NULL,
  port INTEGER,
  format TEXT NOT NULL,
  cert_path TEXT,
  key_path TEXT,
  ca_path TEXT,
  passphrase TEXT
))sql";

// The steps of one init_schema run. They share one transaction, each in a savepoint of its own:
// a failing step is rolled back to its savepoint and the steps before it stay. One commit at the
// end costs one sync where a commit per statement cost hundreds. The transaction is itself a
// savepoint, so a caller may already have one open.
class Steps {
 public:
  explicit Steps(Connection& conn) : conn_(conn) {}

  Result<void> begin() {
    outermost_ = !conn_.in_transaction();
    auto r = conn_.execute_batch("SAVEPOINT init_schema");
    if (!r) lost_ = r.error();
    return r;
  }

  // Runs body() in its own savepoint and returns its result; a failure rolls the step back.
  // Once SQLite has rolled the whole transaction back (disk full, I/O error), no further step
  // runs and every one fails with that error.
  template <class F>
  Result<void> run(F&& body) {
    if (lost_) return fail(*lost_);
    if (auto s = conn_.execute_batch("SAVEPOINT schema_step"); !s) {
      lost_ = s.error();
      return s;
    }
    Result<void> r = body();
    if (!conn_.in_transaction()) {
      lost_ = r ? std::string("the schema transaction was rolled back") : r.error();
      return fail(*lost_);
    }
    if (!r) (void)conn_.execute_batch("ROLLBACK TO schema_step");
    (void)conn_.execute_batch("RELEASE schema_step");
    return r;
  }

  // A step whose failure is dropped.
  void ignore(std::string_view sql) {
    (void)run([&] { return conn_.execute_batch(sql); });
  }

  // Ends the run: commits what the steps did and returns `result`. A lost transaction fails the
  // run with its error, since none of its steps stayed; a failing commit is rolled back and its
  // error returned.
  Result<void> finish(Result<void> result) {
    if (lost_) {
      if (conn_.in_transaction()) (void)conn_.execute_batch("ROLLBACK TO init_schema; RELEASE init_schema");
      return fail(*lost_);
    }
    if (auto c = conn_.execute_batch("RELEASE init_schema"); !c) {
      if (conn_.in_transaction())
        (void)conn_.execute_batch(outermost_ ? "ROLLBACK" : "ROLLBACK TO init_schema; RELEASE init_schema");
      return c;
    }
    return result;
  }

  Connection& conn() { return conn_; }

 private:
  Connection& conn_;
  bool outermost_ = true;
  std::optional<std::string> lost_;
};

// ADD COLUMN steps: an existing column is fine, anything else ends the migration.
Result<void> add_columns(Steps& steps, std::span<const std::string_view> statements) {
  for (const auto sql : statements) {
    auto r = steps.run([&] { return steps.conn().execute_batch(sql); });
    if (!r && r.error().find("duplicate column") == std::string::npos)
      return fail(fmt::format("migration failed: {} \u2014 {}", sql, r.error()));
  }
  return {};
}

// Drops and rebuilds a unique slug index `name` ON `on` unless it already stands with that
// definition (SQLite keeps the CREATE text without "IF NOT EXISTS"). A rebuild that fails (duplicate
// pairs) leaves the index absent until a later run succeeds.
void ensure_slug_index(Steps& steps, std::string_view name, std::string_view on) {
  auto sql = steps.conn().query_row<std::optional<std::string>>(
      "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1", {name},
      [](const Row& r) { return r.get<std::optional<std::string>>(0); });
  if (sql && *sql == fmt::format("CREATE UNIQUE INDEX {} ON {}", name, on)) return;
  steps.ignore(fmt::format("DROP INDEX IF EXISTS {}", name));
  steps.ignore(fmt::format("CREATE UNIQUE INDEX IF NOT EXISTS {} ON {}", name, on));
}

// SELECT COUNT(*) ... > 0; nullopt when the query fails.
std::optional<bool> count_positive(Connection& conn, std::string_view sql) {
  auto n = conn.query_row<std::int64_t>(sql, {}, [](const Row& r) { return r.get<std::int64_t>(0); });
  if (!n) return std::nullopt;
  return *n > 0;
}

// The legacy list must be a JSON array of [name, value] string pairs; anything else is refused.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_legacy_headers(const std::string& text) {
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : doc) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) return std::nullopt;
    out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  }
  return out;
}

void convert_legacy_headers(Connection& conn) {
  // The conversion runs once per file: re-running it whenever no header row exists would bring
  // back headers a user deleted.
  const auto done = count_positive(conn, fmt::format("SELECT COUNT(*) FROM ui_state WHERE key = '{}'", kLegacyHeadersDoneKey));
  if (done.value_or(false)) return;
  const auto has_rows = count_positive(conn, "SELECT COUNT(*) FROM request_headers");
  if (!has_rows) return;
  if (!*has_rows) {
    auto rows = conn.query_map<std::pair<std::int64_t, std::string>>(
        "SELECT id, headers FROM requests WHERE headers != '[]' AND headers != ''", {},
        [](const Row& r) -> Result<std::pair<std::int64_t, std::string>> {
          auto id = r.get<std::int64_t>(0);
          TRY(id);
          auto text = r.get<std::string>(1);
          TRY(text);
          return std::pair{*id, std::move(*text)};
        });
    for (const auto& [id, text] : rows.value_or(std::vector<std::pair<std::int64_t, std::string>>{})) {
      const auto pairs = parse_legacy_headers(text);
      if (!pairs) continue;
      for (std::size_t i = 0; i < pairs->size(); ++i) {
        (void)conn.execute("INSERT INTO request_headers (request_id, key, value, position) VALUES (?1, ?2, ?3, ?4)",
                           {id, (*pairs)[i].first, (*pairs)[i].second, static_cast<std::int64_t>(i)});
      }
    }
  }
  (void)conn.execute("INSERT OR IGNORE INTO ui_state (key, value) VALUES (?1, '1')", {kLegacyHeadersDoneKey});
}

// The steps in their order; the first [stop] or [column] failure ends the run with its error.
Result<void> run_steps(Steps& steps) {
  Connection& conn = steps.conn();
  // 1
  TRY(steps.run([&] { return conn.execute_batch(kCoreTables); }));
  // 2
  TRY(add_columns(steps, kColumnsEarly));
  // 3
  steps.ignore("UPDATE requests SET slug = lower(hex(randomblob(16))) WHERE slug IS NULL");
  steps.ignore("UPDATE folders SET slug = lower(hex(randomblob(16))) WHERE slug IS NULL");
  // 4
  steps.ignore("CREATE UNIQUE INDEX IF NOT EXISTS idx_requests_slug ON requests(slug)");
  // 5
  steps.ignore(kWorkspacesTable);
  // 6
  steps.ignore(kCookiesTable);
  steps.ignore(kAccountTable);
  // 7
  TRY(add_columns(steps, kColumnsWorkspaces));
  // 8: rows that already hold their folder's workspace are left alone, so that a start rewrites
  // nothing when nothing changes.
  steps.ignore(
      "UPDATE requests SET workspace_id = (SELECT workspace_id FROM folders WHERE folders.id = requests.folder_id) "
      "WHERE folder_id IS NOT NULL AND workspace_id = 1 "
      "AND workspace_id IS NOT (SELECT workspace_id FROM folders WHERE folders.id = requests.folder_id)");
  // 9
  ensure_slug_index(steps, "idx_folders_slug", "folders(slug, workspace_id)");
  ensure_slug_index(steps, "idx_requests_slug", "requests(slug, workspace_id)");
  // 10
  if (!count_positive(conn, "SELECT COUNT(*) FROM ui_state WHERE key = 'migration_positions_done'").value_or(false)) {
    steps.ignore(
        "UPDATE requests SET position = rowid WHERE position = 0;\n"
        "UPDATE folders  SET position = rowid WHERE position = 0;");
    steps.ignore("INSERT OR IGNORE INTO ui_state (key, value) VALUES ('migration_positions_done', '1')");
  }
  // 11
  (void)steps.run([&] {
    convert_legacy_headers(conn);
    return Result<void>{};
  });
  // 12
  steps.ignore(kHistoryTable);
  steps.ignore("CREATE INDEX IF NOT EXISTS idx_history_workspace ON request_history(workspace_id, timestamp DESC)");
  // 13 to 16
  TRY(add_columns(steps, kColumnsLate));
  // 17
  steps.ignore(kOrgCacheTable);
  // 18
  steps.ignore(kPendingUpdatesTable);
  steps.ignore("CREATE INDEX IF NOT EXISTS idx_pending_updates_workspace ON pending_updates(workspace_uuid)");
  // 19
  for (const auto sql : kPlainIndexes) steps.ignore(sql);
  // 20
  (void)steps.run([&] { return backfill_uuids(conn); });
  // 21
  for (const auto table : kUuidTables)
    steps.ignore(fmt::format("CREATE UNIQUE INDEX IF NOT EXISTS idx_{0}_uuid ON {0}(uuid)", table));
  // 22
  steps.ignore(kOauthTokensTable);
  steps.ignore(kClientCertificatesTable);
  return {};
}

}  // namespace

Result<void> backfill_uuids(Connection& conn) {
  for (const auto table : kUuidTables) {
    auto select = conn.prepare(fmt::format("SELECT id FROM {} WHERE uuid IS NULL OR uuid = ''", table));
    TRY(select);
    std::vector<std::int64_t> ids;
    for (;;) {
      auto has = select->step();
      if (!has || !*has) break;
      if (auto id = select->row().get<std::int64_t>(0)) ids.push_back(*id);
    }
    auto update = conn.prepare(fmt::format("UPDATE {} SET uuid = ?1 WHERE id = ?2", table));
    TRY(update);
    for (const auto id : ids) {
      TRY(update->execute({new_uuid(), id}));
    }
  }
  return {};
}

Result<void> init_schema(Connection& conn) {
  // Page size of a file that does not exist yet (it has no effect on one that does): a synced
  // workspace keeps its whole document state, megabytes, in one row, and every edit rewrites it,
  // so large pages make far fewer overflow pages to journal, write and sync.
  if (!conn.in_transaction()) (void)conn.execute_batch(fmt::format("PRAGMA page_size = {}", kNewFilePageSize));
  // Write-ahead log, kept in the file (an older file moves on its first open): a commit appends
  // its pages to the log once instead of journal and file with two syncs each.
  // A file where the log cannot be used (another process holds it open) keeps its journal.
  if (!conn.in_transaction()) (void)conn.execute_batch("PRAGMA journal_mode = WAL");
  Steps steps(conn);
  TRY(steps.begin());
  return steps.finish(run_steps(steps));
}

}  // namespace korvelan::db
