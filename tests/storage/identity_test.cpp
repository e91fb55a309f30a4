/*
 * Tests the storage layer's naming helpers and row inserters. The pure string helpers (slugify,
 * sanitize_file_name, copy_name_base) are checked against input/output tables. The helpers that
 * probe tables get a seeded Connection from the StorageDb fixture through raw(), after exec() has
 * inserted the rows that decide each expected value. The io and db aliases name the same
 * namespace.
 */
#include "db/kv_rows.hpp"
#include "db/identity.hpp"
#include "db/inserters.hpp"
#include "db/sync_target.hpp"
#include "support.hpp"

namespace db = korvelan::db;
namespace io = korvelan::db;
using storage_test::StorageDb;

namespace {

TEST(Identity, SlugifyTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Get User (beta)  ", "get-user-beta"},
      {"Ünïcode Name", "ünïcode-name"},
      {"Tom & Jerry / 2", "tom-jerry-2"},
      {"snake_case.name", "snake-case-name"},
      {"---", "item"},
      {"", "item"},
      {"!!!", "item"},
      {"\u3000\t ", "item"},
      {"日本語 API", "日本語-api"},
      {"e\u0301x", "e-x"},
      {"½ price", "½-price"},
      {"ΟΔΟΣ", "οδος"},
      {"İstanbul", "i-stanbul"},  // the combining dot of the lower-case mapping is not alphanumeric
      {"a--b__c", "a-b-c"},
  };
  // Streaming the input into each expectation names the failing row of the table.
  for (const auto& [in, want] : cases) EXPECT_EQ(db::slugify(in), want) << in;
  // Final sigma: the capital at the end of a word maps to ς.
  EXPECT_EQ(db::slugify("ΟΔΟΣ ΚΑΛΗ"), "οδος-καλη");
}

// Path and reserved characters each become '-', and surrounding whitespace, including no-break and
// em spaces, is trimmed. Empty, blank, "." and ".." become "_". Leading dots (".env", "...x") and
// device names like "CON" are kept unchanged.
TEST(Identity, SanitizeFileNameTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"x/y:z", "x-y-z"}, {"  Report  ", "Report"}, {"", "_"},          {"   ", "_"},
      {".", "_"},         {"..", "_"},              {".env", ".env"},   {"CON", "CON"},
      {"a\\b*c?d\"e<f>g|h", "a-b-c-d-e-f-g-h"},     {"...x", "...x"}, {"\u00a0a b\u2003", "a b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(db::sanitize_file_name(in), want) << in;
}

// Only a trailing " (N)" with a space and all-digit N is stripped. "A (1) (22)" loses just the
// last group, " (4)" leaves an empty base, and "(4)", "Users(4)", "Users ()" and "A (2x)" stay
// whole.
TEST(Identity, CopyNameBaseTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"Users", "Users"},   {"Users (2)", "Users"}, {"Users (copy)", "Users (copy)"}, {"Users ()", "Users ()"},
      {"(4)", "(4)"},       {"Users(4)", "Users(4)"}, {" (4)", ""}, {"A (1) (22)", "A (1)"}, {"A (2x)", "A (2x)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(db::copy_name_base(in), want) << in;
}

TEST_F(StorageDb, UniqueSlugProbesEveryWorkspace) {
  exec("INSERT INTO workspaces (id, name, uuid) VALUES (2, 'Other', 'u2');"
       "INSERT INTO folders (name, slug, workspace_id) VALUES ('x', 'x', 2), ('x2', 'x-2', 1), ('x3', 'x-3', 1);"
       "INSERT INTO folders (name, slug, workspace_id) VALUES ('q', 'item', 1);");
  auto& c = raw();
  EXPECT_EQ(db::unique_slug(c, "folders", "X").value(), "x-4");
  EXPECT_EQ(db::unique_slug(c, "folders", "???").value(), "item-2");
  EXPECT_EQ(db::unique_slug(c, "requests", "X").value(), "x");
  EXPECT_EQ(db::unique_slug(c, "environments", "x").error(), "unique_slug: unknown table environments");
  // A failing probe fails the call with the database text.
  exec("ALTER TABLE requests RENAME TO requests_gone;");
  // With the table renamed away, the probe's SQL error text is returned as the call's error,
  // without a prefix.
  EXPECT_EQ(db::unique_slug(c, "requests", "x").error(), "no such table: requests");
}

// The base is stripped first and suffixes are tried from 2 upward over every row of the table. So
// "Users (7)" finds Users and Users (2) taken and answers "Users (3)". "Dev (2)" answers "Dev (2)"
// again, since only "Dev" exists and the given number is ignored.
TEST_F(StorageDb, NextCopyNameCountsWholeTable) {
  exec("INSERT INTO workspaces (id, name, uuid) VALUES (2, 'Other', 'u2');"
       "INSERT INTO environments (name, workspace_id) VALUES ('Users', 1), ('Users (2)', 1), ('Dev', 2);");
  auto& c = raw();
  EXPECT_EQ(db::next_copy_name(c, "environments", "Users").value(), "Users (3)");
  EXPECT_EQ(db::next_copy_name(c, "environments", "Users (7)").value(), "Users (3)");
  EXPECT_EQ(db::next_copy_name(c, "environments", "Dev").value(), "Dev (2)");
  EXPECT_EQ(db::next_copy_name(c, "environments", "Dev (2)").value(), "Dev (2)") << "numbering starts again at 2";
  EXPECT_EQ(db::next_copy_name(c, "folders", " (4)").value(), " (2)");
  // The schema's seeded workspace is named "Default", so its first copy name is "Default (2)".
  EXPECT_EQ(db::next_copy_name(c, "workspaces", "Default").value(), "Default (2)");
  // Inserting 'F (2)' through 'F (10000)' fills every candidate, so the search gives up instead of
  // going past 10000.
  exec("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
       "INSERT INTO folders (name) SELECT 'F (' || i || ')' FROM n;");
  EXPECT_EQ(db::next_copy_name(c, "folders", "F").error(), "next_copy_name: exhausted 10000 candidates for base F");
  exec("DROP TABLE folders;");
  // A failing COUNT is reported with its own prefix followed by the database text.
  EXPECT_EQ(db::next_copy_name(c, "folders", "F").error(), "next_copy_name: COUNT query failed: no such table: folders");
}

// Each save replaces every row of that request in the named table, giving positions 0..n-1 in list
// order and keeping duplicate keys. Only the exact enabled text "0" stores 0. "1", "", "false" and
// "00" all store 1.
TEST_F(StorageDb, SaveKvRowsReplacesRows) {
  auto& c = raw();
  ASSERT_TRUE(io::save_kv_rows(c, "request_params", 7, {{"p", "1", "1"}}));
  const std::vector<io::KvRow> rows = {{"a", "1", "0"}, {"b", "2", "1"}, {"a", "3", ""}, {"c", "", "false"}, {"d", "", "00"}};
  ASSERT_TRUE(io::save_kv_rows(c, "request_headers", 7, rows));
  auto listed = c.query_map<std::string>(
      "SELECT key || ':' || value || ':' || enabled || ':' || position FROM request_headers WHERE request_id = 7 ORDER BY position",
      {}, [](const db::Row& r) { return r.get<std::string>(0); });
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{"a:1:0:0", "b:2:1:1", "a:3:1:2", "c::1:3", "d::1:4"}));
  const auto first_ids = count("SELECT MIN(id) FROM request_headers");
  // Saving the same rows again deletes and re-inserts them, so the smallest id grows. Each row
  // gets a fresh uuid, while request_params for the same request stays untouched.
  ASSERT_TRUE(io::save_kv_rows(c, "request_headers", 7, rows));
  EXPECT_GT(count("SELECT MIN(id) FROM request_headers"), first_ids);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT uuid) FROM request_headers"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM request_params WHERE request_id = 7"), 1);
  // An empty list clears the request's rows in that table.
  ASSERT_TRUE(io::save_kv_rows(c, "request_headers", 7, {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM request_headers"), 0);
  // The table name is matched case-sensitively, so "Request_Headers" is refused before any SQL
  // runs.
  EXPECT_EQ(io::save_kv_rows(c, "Request_Headers", 7, rows).error(), "save_kv_rows: unknown table Request_Headers");
}

// The expected positions are one past the highest position among folders and requests at the same
// level. Folder A takes 0, the requests take 1 and 2, and B takes 3. After B is moved to 7, the
// next folder gets 8. Requests default to NULL auth, body_type 'json' and subprotocols '[]', and
// the second "x" slugs to x-2.
TEST_F(StorageDb, InsertersPlaceRowsAtTheEndOfTheirLevel) {
  auto& c = raw();
  auto f1 = db::create_folder_row(c, "A", std::nullopt, 1);
  ASSERT_TRUE(f1) << f1.error();
  EXPECT_EQ(f1->position, 0);
  db::NewRequest nr;
  nr.name = "x";
  nr.method = "GET";
  nr.url = "u";
  auto r1 = db::insert_request_row(c, nr);
  ASSERT_TRUE(r1) << r1.error();
  EXPECT_EQ(r1->position, 1);
  EXPECT_EQ(r1->slug, "x");
  auto r2 = db::insert_request_row(c, nr);
  EXPECT_EQ(r2->slug, "x-2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE auth IS NULL AND body_type = 'json' AND subprotocols = '[]'"), 2);
  auto f2 = db::create_folder_row(c, "B", std::nullopt, 1);
  EXPECT_EQ(f2->position, 3);
  exec("UPDATE folders SET position = 7 WHERE id = " + std::to_string(f2->id));
  EXPECT_EQ(db::create_folder_row(c, "C", std::nullopt, 1)->position, 8);
  // The parent's workspace wins; a dangling parent keeps the given workspace.
  exec("INSERT INTO workspaces (id, name, uuid) VALUES (3, 'W3', 'u3'); INSERT INTO folders (id, name, workspace_id) VALUES (12, 'P', 3);");
  // Parent folder 12 lies in workspace 3, which overrides the workspace argument 1. Parent 999 has
  // no row, so workspace 1 is kept and the dangling parent id is still stored.
  EXPECT_EQ(db::create_folder_row(c, "child", 12, 1)->workspace_id, 3);
  auto dangling = db::create_folder_row(c, "orphan", 999, 1);
  EXPECT_EQ(dangling->workspace_id, 1);
  EXPECT_EQ(dangling->parent_folder_id, 999);
}

// Expected: table names are checked case-sensitively, and a missing id returns the query's no-rows
// text. Environment 1 sits in workspace 1, which has no org_uuid, so it reports not synced and has
// no entity uuid. Environment 2 sits in workspace 5, which has an org_uuid, so it reports synced
// with both uuids.
TEST_F(StorageDb, ResolveEntitySyncTarget) {
  exec("INSERT INTO workspaces (id, name, uuid, org_uuid) VALUES (5, 'S', 'ws-5', 'org');"
       "INSERT INTO environments (id, name, workspace_id, uuid) VALUES (1, 'local', 1, NULL), (2, 'synced', 5, 'env-2');");
  auto& c = raw();
  EXPECT_EQ(db::resolve_entity_sync_target(c, "Folders", 1).error(), "resolve_entity_sync_target: invalid table Folders");
  EXPECT_EQ(db::resolve_entity_sync_target(c, "environments", 99).error(), "Query returned no rows");
  auto local = db::resolve_entity_sync_target(c, "environments", 1);
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->synced);
  EXPECT_FALSE(local->entity_uuid);
  auto synced = db::resolve_entity_sync_target(c, "environments", 2);
  ASSERT_TRUE(synced);
  EXPECT_TRUE(synced->synced);
  EXPECT_EQ(synced->workspace_uuid, "ws-5");
  EXPECT_EQ(synced->entity_uuid, "env-2");
}

}  // namespace
