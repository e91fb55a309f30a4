/*
 * Runs the schema setup against fresh files, hand-built early-version files and damaged ones, then
 * checks the tables, columns, indexes and data it leaves. Setup must be rerunnable: a second run
 * writes nothing and one-shot conversions do not repeat. A failing optional step is rolled back
 * alone, while a failing required step stops the run and keeps the earlier steps. Helpers read
 * names, column order and a text dump of every row, so two states of a file can be compared.
 */
#include <fmt/format.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "db/schema.hpp"
#include "db_fixture.hpp"
#include "platform/text/ids.hpp"

using namespace korvelan;
using namespace korvelan::db;

namespace {

// Collects the first column of each row as text. A failed query is recorded as a test failure and
// yields an empty list.
std::vector<std::string> names(Connection& c, const std::string& sql) {
  auto v = c.query_map<std::string>(sql, {}, [](const Row& r) { return r.get<std::string>(0); });
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error());
  return v.value_or(std::vector<std::string>{});
}

std::vector<std::string> columns(Connection& c, const std::string& table) {
  // Orders by cid, the declaration order, so added columns show at the end in the order they were
  // added.
  return names(c, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// Every row of every table as text, for comparing two states of a file.
std::string dump(Connection& c) {
  std::string out;
  for (const auto& t : names(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    // The table list from sqlite_master includes sqlite_sequence, so AUTOINCREMENT counters are
    // compared too.
    auto st = c.prepare("SELECT * FROM " + t + " ORDER BY rowid");
    out += t + ":\n";
    while (*st->step()) {
      const Row r = st->row();
      for (int i = 0; i < r.column_count(); ++i) {
        // sqlite3_column_text renders every storage type as text, so integers, reals and blobs all
        // appear; only NULL gives a null pointer.
        const auto* v = sqlite3_column_text(st->raw(), i);
        out += v ? reinterpret_cast<const char*>(v) : "NULL";
        out += '|';
      }
      out += '\n';
    }
  }
  return out;
}

// A file as an early version wrote it: no workspaces, no slugs, no uuids, legacy header lists.
constexpr const char* kOldSchema = R"sql(
CREATE TABLE folders (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, parent_folder_id INTEGER,
  position INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE requests (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, method TEXT NOT NULL,
  url TEXT NOT NULL, headers TEXT NOT NULL DEFAULT '[]', body TEXT, folder_id INTEGER,
  position INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE request_headers (id INTEGER PRIMARY KEY AUTOINCREMENT, request_id INTEGER NOT NULL,
  key TEXT NOT NULL DEFAULT '', value TEXT NOT NULL DEFAULT '', position INTEGER NOT NULL DEFAULT 0);
INSERT INTO folders (id, name) VALUES (1, 'api'), (2, 'admin');
INSERT INTO requests (id, name, method, url, headers, folder_id) VALUES
  (1, 'pairs', 'GET', 'http://a', '[["Accept", "text/plain"], [ "X-Id" ,"7"]]', 1),
  (2, 'objects', 'GET', 'http://b', '[{"name": "Accept", "value": "x"}]', NULL),
  (3, 'one string', 'GET', 'http://c', '[["Accept"]]', NULL),
  (4, 'not json', 'GET', 'http://d', 'Accept: text/plain', NULL),
  (5, 'trailing', 'GET', 'http://e', '[["a", "b"]] x', NULL),
  (6, 'empty', 'GET', 'http://f', '[]', 2);
)sql";

}  // namespace

using Schema = DbDir;

TEST_F(Schema, FreshFile) {
  auto c = open();
  ASSERT_TRUE(init_schema(c));
  // Sixteen tables are expected. sqlite_sequence is left out of the comparison because
  // AUTOINCREMENT tables create it.
  const std::set<std::string> tables = {"workspaces", "folders", "requests", "request_headers", "request_params",
                                        "folder_vars", "environments", "env_vars", "cookies", "client_certificates",
                                        "request_history", "oauth_tokens", "account", "org_membership_cache",
                                        "pending_updates", "ui_state"};
  auto got = names(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'");
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), tables);
  // All idx_ indexes together number 23. idx_requests_slug must end in (slug, workspace_id), so a
  // slug is unique per workspace, not across the file.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 23);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_requests_slug' "
                     "AND sql LIKE '%(slug, workspace_id)'"),
            1);

  // Columns are compared in cid order, so the list also fixes the order in which the migrations
  // add them.
  EXPECT_EQ(columns(c, "requests"),
            (std::vector<std::string>{"id", "name", "method", "url", "headers", "body", "folder_id", "position",
                                      "created_at", "pre_script", "post_script", "auth", "slug", "body_type",
                                      "ssl_verify", "timeout_ms", "workspace_id", "uuid", "auth_locked", "protocol",
                                      "subprotocols"}));
  EXPECT_EQ(columns(c, "workspaces"),
            (std::vector<std::string>{"id", "name", "position", "git_repo_path", "uuid", "org_uuid", "ydoc_state",
                                      "last_synced_seq", "sync_paused", "sync_locked"}));
  EXPECT_EQ(columns(c, "folders"), (std::vector<std::string>{"id", "name", "parent_folder_id", "position", "created_at",
                                                             "doc", "pre_script", "post_script", "slug",
                                                             "workspace_id", "uuid"}));

  auto ws = c.query_row<std::string>("SELECT id || '|' || name || '|' || position || '|' || uuid FROM workspaces", {},
                                     [](const Row& r) { return r.get<std::string>(0); });
  ASSERT_TRUE(ws) << ws.error();
  // The seeded workspace is id 1, name Default, position 0. The prefix "1|Default|0|" is 12
  // characters, so substr(12) is its uuid.
  EXPECT_TRUE(ws->starts_with("1|Default|0|"));
  EXPECT_TRUE(text::is_uuid_text(ws->substr(12)));
  // Even a fresh file gets the flag that marks the position conversion as done.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM ui_state WHERE key = 'migration_positions_done' AND value = '1'"), 1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM request_headers"), 0);
}

// The file change counter in the database header: it moves with every committed write.
std::uint32_t change_counter(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char b[28] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  // Bytes 24 to 27 of the header hold the counter, most significant byte first.
  return (std::uint32_t{b[24]} << 24) | (std::uint32_t{b[25]} << 16) | (std::uint32_t{b[26]} << 8) | b[27];
}

TEST_F(Schema, SecondRunWritesNothing) {
  auto c = open();
  ASSERT_TRUE(c.execute_batch(kOldSchema));
  ASSERT_TRUE(init_schema(c));
  const std::string before = dump(c);
  const auto schema = names(c, "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
  // Three separate witnesses of a write: the header counter, the connection's total changes, and
  // the dumped rows together with the schema text.
  const auto counter = change_counter(file());
  const auto changes = sqlite3_total_changes64(c.raw());
  // Request 1 lies in folder 1 of workspace 1: its workspace is right and is not written again;
  // the slug indexes stand as wanted and are not rebuilt.
  ASSERT_TRUE(init_schema(c));
  EXPECT_EQ(change_counter(file()), counter);
  EXPECT_EQ(sqlite3_total_changes64(c.raw()), changes);
  EXPECT_EQ(dump(c), before);
  EXPECT_EQ(names(c, "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name"), schema);
}

TEST_F(Schema, SlugIndexesRebuiltOnlyWhenMissingOrDifferent) {
  auto c = open();
  ASSERT_TRUE(init_schema(c));
  ASSERT_TRUE(c.execute_batch("DROP INDEX idx_folders_slug; DROP INDEX idx_requests_slug;"
                              "CREATE UNIQUE INDEX idx_requests_slug ON requests(slug);"));
  ASSERT_TRUE(init_schema(c));
  EXPECT_EQ(names(c, "SELECT sql FROM sqlite_master WHERE name IN ('idx_folders_slug', 'idx_requests_slug') ORDER BY name"),
            (std::vector<std::string>{"CREATE UNIQUE INDEX idx_folders_slug ON folders(slug, workspace_id)",
                                      "CREATE UNIQUE INDEX idx_requests_slug ON requests(slug, workspace_id)"}));
}

// An ignored step that fails (duplicate slug pairs: the index cannot be built) is rolled back
// alone; the steps around it stay and the run succeeds.
TEST_F(Schema, FailingIgnoredStepLeavesTheOthers) {
  auto c = open();
  ASSERT_TRUE(c.execute_batch(kOldSchema));
  // Both folders get the same slug and, after setup, workspace 1, so the unique (slug,
  // workspace_id) index cannot be built.
  ASSERT_TRUE(c.execute_batch("ALTER TABLE folders ADD COLUMN slug TEXT; UPDATE folders SET slug = 'same';"));
  ASSERT_TRUE(init_schema(c));
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_folders_slug'"), 0);
  // 22 is the full set of 23 minus idx_folders_slug, and the uuid step still filled both folders.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 22);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM folders WHERE length(uuid) = 36"), 2);
  // Reopened: everything was committed.
  auto again = open();
  EXPECT_EQ(count(again, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'pending_updates'"), 1);
}

// Inside a caller's transaction the run nests: the caller decides whether it stays.
TEST_F(Schema, RunsInsideAnOpenTransaction) {
  auto c = open();
  ASSERT_TRUE(c.execute_batch("BEGIN"));
  ASSERT_TRUE(init_schema(c));
  // The run leaves the caller's transaction open rather than committing it.
  EXPECT_TRUE(c.in_transaction());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM workspaces"), 1);
  ASSERT_TRUE(c.execute_batch("ROLLBACK"));
  // After the caller's rollback nothing remains, not even the tables setup created.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master"), 0);
}

TEST_F(Schema, OlderFileGainsColumnsSlugsUuidsAndHeaders) {
  auto c = open();
  ASSERT_TRUE(c.execute_batch(kOldSchema));
  ASSERT_TRUE(init_schema(c));

  const std::regex hex32("[0-9a-f]{32}");
  // Slugs are 32 lowercase hex characters, in both tables.
  for (const auto& s : names(c, "SELECT slug FROM requests UNION ALL SELECT slug FROM folders"))
    EXPECT_TRUE(std::regex_match(s, hex32)) << s;
  for (const auto& t : kUuidTables)
    EXPECT_EQ(count(c, fmt::format("SELECT COUNT(*) FROM {} WHERE uuid IS NULL OR length(uuid) != 36", t)), 0) << t;
  // Positions at 0 took their row ids; everything belongs to workspace 1.
  EXPECT_EQ(names(c, "SELECT CAST(position AS TEXT) FROM requests ORDER BY id"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM requests WHERE workspace_id != 1"), 0);

  // Only the well-formed list of string pairs became header rows.
  auto rows = names(c, "SELECT request_id || ':' || key || '=' || value || '@' || position || '/' || enabled "
                       "FROM request_headers ORDER BY id");
  // Only request 1 held a JSON list of two-string lists; the white space around "X-Id" sits
  // outside the quotes and is ignored. Each pair becomes a row with its list index as position and
  // enabled 1. Objects, a one-element pair, non-JSON text, text after the list and an empty list
  // give no rows.
  EXPECT_EQ(rows, (std::vector<std::string>{"1:Accept=text/plain@0/1", "1:X-Id=7@1/1"}));
  // Each new header row gets its own uuid.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM request_headers WHERE length(uuid) = 36"), 2);
  // The legacy texts stay as they were.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM requests WHERE headers = 'Accept: text/plain'"), 1);
}

TEST_F(Schema, OneShotConversionsDoNotRepeat) {
  auto c = open();
  ASSERT_TRUE(c.execute_batch(kOldSchema));
  ASSERT_TRUE(init_schema(c));
  // A later row at position 0 keeps it.
  ASSERT_TRUE(c.execute("INSERT INTO requests (name, method, url, position) VALUES ('late', 'GET', 'u', 0)"));
  // Deleting every header row must not bring the legacy headers back.
  ASSERT_TRUE(c.execute("DELETE FROM request_headers"));
  ASSERT_TRUE(init_schema(c));
  // The position conversion ran once, so the new row keeps 0. The header conversion did not run
  // again over the emptied table.
  EXPECT_EQ(count(c, "SELECT position FROM requests WHERE name = 'late'"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM request_headers"), 0);
}

TEST_F(Schema, FileThatAlreadyHasHeaderRowsIsNotConverted) {
  auto c = open();
  ASSERT_TRUE(c.execute_batch(kOldSchema));
  // Any existing header row marks the file as converted, so request 1's legacy list is not turned
  // into rows.
  ASSERT_TRUE(c.execute("INSERT INTO request_headers (request_id, key, value) VALUES (2, 'k', 'v')"));
  ASSERT_TRUE(init_schema(c));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM request_headers"), 1);
}

TEST_F(Schema, RequestInFolderTakesTheFolderWorkspace) {
  auto c = open();
  ASSERT_TRUE(init_schema(c));
  ASSERT_TRUE(c.execute_batch(
      "INSERT INTO workspaces (id, name) VALUES (5, 'other');"
      "INSERT INTO folders (id, name, workspace_id) VALUES (10, 'f', 5);"
      "INSERT INTO requests (name, method, url, folder_id) VALUES ('r', 'GET', 'u', 10);"));
  ASSERT_TRUE(init_schema(c));
  // The rerun moves the request to its folder's workspace 5, whatever workspace it got on insert.
  EXPECT_EQ(count(c, "SELECT workspace_id FROM requests WHERE folder_id = 10"), 5);
}

TEST_F(Schema, EmptyWorkspacesAreSeededWithIdOne) {
  auto c = open();
  ASSERT_TRUE(init_schema(c));
  // Every row is deleted, including Default. Although ids 2 and 3 were handed out before, the
  // reseeded row takes id 1.
  ASSERT_TRUE(c.execute_batch("INSERT INTO workspaces (name) VALUES ('a'), ('b'); DELETE FROM workspaces;"));
  ASSERT_TRUE(init_schema(c));
  EXPECT_EQ(names(c, "SELECT id || ':' || name || ':' || position FROM workspaces"),
            std::vector<std::string>{"1:Default:0"});
}

TEST_F(Schema, FailedColumnMigrationStopsTheRun) {
  auto c = open();
  // `requests` exists but is a view, so adding a column fails for a reason other than a duplicate.
  ASSERT_TRUE(c.execute_batch("CREATE TABLE base (x); CREATE VIEW requests AS SELECT x FROM base;"));
  auto r = init_schema(c);
  ASSERT_FALSE(r);
  // The message is "migration failed: ", the failing statement, an em dash, then SQLite's own
  // text.
  EXPECT_EQ(r.error(),
            "migration failed: ALTER TABLE requests ADD COLUMN headers TEXT NOT NULL DEFAULT '[]' \u2014 "
            "Cannot add a column to a view");
  // Later steps did not run; the earlier ones were committed.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('workspaces', 'pending_updates')"), 0);
  EXPECT_FALSE(c.in_transaction());
  // A new connection still sees folders, which was created before the failing step, so those steps
  // were committed.
  auto again = open();
  EXPECT_EQ(count(again, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'folders'"), 1);
}

TEST_F(Schema, FirstBatchFailureIsReturnedUnchanged) {
  // 4096 bytes of 'x' are not a database. The open itself succeeds, and the first read fails.
  std::ofstream(file("junk.db")) << std::string(4096, 'x');
  auto c = open("junk.db");
  auto r = init_schema(c);
  ASSERT_FALSE(r);
  // The first batch's error is returned as is, without the migration prefix.
  EXPECT_EQ(r.error(), "file is not a database");
}

TEST_F(Schema, BackfillUuidsFillsEmptyAndNull) {
  auto c = open();
  ASSERT_TRUE(init_schema(c));
  ASSERT_TRUE(c.execute_batch(
      "INSERT INTO environments (name, uuid) VALUES ('a', ''), ('b', NULL), ('c', 'keep');"));
  ASSERT_TRUE(backfill_uuids(c));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM environments WHERE length(uuid) = 36"), 2);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM environments WHERE uuid = 'keep'"), 1);
  // Three distinct values: the two fresh uuids differ from each other and from 'keep'.
  EXPECT_EQ(count(c, "SELECT COUNT(DISTINCT uuid) FROM environments"), 3);
}

// A new file gets large pages; a file that exists keeps its own page size and its rows.
TEST_F(Schema, PageSizeOfNewFilesOnly) {
  {
    auto c = open();
    ASSERT_TRUE(init_schema(c));
    EXPECT_EQ(count(c, "PRAGMA page_size"), kNewFilePageSize);
  }
  {
    auto c = open("old.db");
    ASSERT_TRUE(c.execute_batch(kOldSchema));
    // The old file is written at the default 4096 before setup runs, and setup leaves both that
    // size and its six requests.
    ASSERT_EQ(count(c, "PRAGMA page_size"), 4096);
    ASSERT_TRUE(init_schema(c));
    EXPECT_EQ(count(c, "PRAGMA page_size"), 4096);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM requests"), 6);
  }
}
