/*
 * Drives the workspace, duplicate, delete and UI-state commands through the StorageDb dispatcher.
 * The tests check exact JSON replies and the rows each command leaves behind. Rows are seeded with
 * exec, commands are called with ok or err, and the tables are then read back with count or direct
 * queries. kTree builds a synced, git-bound workspace 2 with nested folders, requests, headers,
 * variables and environments, beside same-named rows in workspace 1 that must survive.
 */
#include "support.hpp"

using storage_test::Json;
using storage_test::StorageDb;

namespace {

// The schema seeds one workspace, "Default", with id 1 at position 0. Comparing the dump checks
// both values and key order.
TEST_F(StorageDb, WorkspaceLifecycleAnswersInExactForm) {
  auto list = ok("list_workspaces");
  ASSERT_EQ(list.size(), 1u);
  const std::string seed_uuid = list[0]["uuid"].get<std::string>();
  EXPECT_EQ(list[0].dump(), R"({"id":1,"name":"Default","position":0,"git_repo_path":null,"uuid":")" + seed_uuid +
                                R"(","org_uuid":null,"sync_locked":false})");

  // An empty name is accepted, and the next position is 1. The later "Default" shows that
  // duplicate names are allowed.
  auto created = ok("create_workspace", {{"name", ""}});
  EXPECT_EQ(created["id"], 2);
  EXPECT_EQ(created["position"], 1);
  EXPECT_EQ(created["name"], "");
  std::vector<std::string> keys;
  for (auto it = created.begin(); it != created.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "position", "git_repo_path", "uuid", "org_uuid", "sync_locked"}));
  EXPECT_EQ(created["uuid"].get<std::string>().size(), 36u);
  ok("create_workspace", {{"name", "Default"}});

  EXPECT_TRUE(ok("rename_workspace", {{"id", 2}, {"name", "Second"}}).is_null());
  EXPECT_EQ(err("rename_workspace", {{"id", 99}, {"name", "x"}}), "Query returned no rows");

  // Reorder: a missing id is no error, a repeated id ends at its last index.
  EXPECT_TRUE(ok("reorder_workspaces", {{"ids", {3, 77, 1, 3}}}).is_null());
  list = ok("list_workspaces");
  std::vector<std::pair<std::string, std::int64_t>> order;
  for (const auto& w : list) order.emplace_back(w["name"].get<std::string>(), w["position"].get<std::int64_t>());
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::int64_t>>{{"Second", 1}, {"Default", 2}, {"Default", 3}}))
      << "equal positions list by id";
  EXPECT_TRUE(ok("reorder_workspaces", {{"ids", Json::array()}}).is_null());

  // Positions are not compacted after a delete.
  EXPECT_TRUE(ok("delete_workspace", {{"id", 3}}).is_null());
  // The highest remaining position is 2, so the new workspace gets 3.
  EXPECT_EQ(ok("create_workspace", {{"name", "n"}})["position"], 3);
}

// Argument errors name the command and the field. 1.5 is rejected as floating point, and 2^64-1 is
// rejected as out of i64 range.
TEST_F(StorageDb, WorkspaceArgumentErrors) {
  const std::string missing = err("rename_workspace", {{"name", "x"}});
  EXPECT_NE(missing.find("rename_workspace"), std::string::npos) << missing;
  EXPECT_NE(missing.find("id"), std::string::npos) << missing;
  const std::string fraction = err("reorder_workspaces", {{"ids", {1, 1.5}}});
  EXPECT_NE(fraction.find("floating point `1.5`"), std::string::npos) << fraction;
  EXPECT_NE(err("reorder_workspaces", {{"ids", {18446744073709551615ULL}}}).find("i64"), std::string::npos);
  EXPECT_NE(err("create_workspace", {{"name", 5}}).find("expected a string"), std::string::npos);
  EXPECT_EQ(ok("list_workspaces").size(), 1u) << "a refused call changes nothing";
}

TEST_F(StorageDb, SyncedWorkspaceIsNotDeletedWhileSignedOut) {
  // An org_uuid marks the workspace as synced, so the delete is refused and the row stays.
  exec("INSERT INTO workspaces (id, name, uuid, org_uuid) VALUES (4, 'Team', 'ws-4', 'org-1');");
  // Deleting a synced workspace needs the server, and so a signed-in user.
  EXPECT_EQ(err("delete_workspace", {{"id", 4}}), "not_logged_in");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE id = 4 AND name = 'Team'"), 1);
}

TEST_F(StorageDb, PoisonedLockFailsEveryCommand) {
  // After poisoning, every command answers with the same lock text, including the UI-state ones.
  state_->db->poison();
  EXPECT_EQ(err("list_workspaces"), "poisoned lock: another task failed inside");
  EXPECT_EQ(err("create_workspace", {{"name", "x"}}), "poisoned lock: another task failed inside");
  EXPECT_EQ(err("get_ui_state", {{"key", "k"}}), "poisoned lock: another task failed inside");
}

// A source workspace 1 with a nested tree, environments and per-workspace state; workspace 2 is
// a bystander with the same names.
constexpr const char* kTree = R"SQL(
INSERT INTO workspaces (id, name, position, uuid, org_uuid, git_repo_path) VALUES (2, 'API (2)', 1, 'ws-2', 'org', '/repo');
INSERT INTO folders (id, name, parent_folder_id, position, workspace_id, slug, pre_script, doc) VALUES
  (10, 'A', NULL, 0, 2, 'a', 'pre', 'doc-a'), (11, 'B', NULL, 2, 2, 'b', '', ''),
  (12, 'Sub', 10, 0, 2, 'sub', '', ''), (13, 'Deep', 12, 0, 2, 'deep', '', '');
INSERT INTO folder_vars (folder_id, key, value, is_secret, position, is_locked) VALUES
  (10, 'fk', 'fv', 0, 4, 0), (13, 'secret', 's', 1, 0, 1);
INSERT INTO requests (id, name, method, url, folder_id, position, workspace_id, slug, auth, body_type, ssl_verify,
                      subprotocols, auth_locked, protocol) VALUES
  (20, 'R', 'GET', 'u', NULL, 1, 2, 'r', '{"type":"bearer","token":"t"}', 'text', 0, '["a"]', 1, 'http'),
  (21, 'Req', 'POST', 'u2', 10, 1, 2, 'req', 'not json', '', 1, 'garbage', 0, 'ws'),
  (22, 'Login', 'GET', 'u3', 13, 0, 2, 'login', NULL, 'json', 1, NULL, 0, 'http');
INSERT INTO request_headers (request_id, key, value, enabled, position) VALUES
  (20, 'h1', 'v1', 0, 0), (20, 'h2', 'v2', 5, 1), (22, 'h3', 'v3', 1, 0);
INSERT INTO request_params (request_id, key, value, enabled, position) VALUES (21, 'p', 'q', 1, 0);
INSERT INTO environments (id, name, position, color, workspace_id) VALUES (30, 'Dev', 0, 'red', 2), (31, 'Prod', 1, NULL, 2);
INSERT INTO env_vars (env_id, key, value, is_secret, position, is_locked) VALUES
  (30, 'k1', 'v1', 0, 0, 0), (30, 'k2', 'v2', 1, 5, 1), (31, 'k3', 'v3', 0, 9, 0);
INSERT INTO cookies (workspace_id, domain, name, value) VALUES (2, 'example.com', 'c', 'v'), (1, 'example.com', 'c', 'v');
INSERT INTO request_history (workspace_id, method, url, timestamp) VALUES (2, 'GET', 'u', 1), (1, 'GET', 'u', 1);
INSERT INTO oauth_tokens (request_id, access_token) VALUES (20, 'a'), (22, 'b');
INSERT INTO folders (id, name, workspace_id, slug) VALUES (40, 'A', 1, 'a-other');
INSERT INTO requests (id, name, method, url, workspace_id, slug) VALUES (41, 'R', 'GET', 'u', 1, 'r-other');
INSERT INTO environments (id, name, workspace_id) VALUES (42, 'Dev', 1);
INSERT INTO env_vars (env_id, key, value) VALUES (42, 'k', 'v');
)SQL";

// "API (2)" strips to the base "API", which is taken along with "API (2)", so the copy is "API
// (3)" at position 2. Expected differences from the source: root positions are renumbered with
// folders first, and slugs gain "-2". Folder and env var positions are compacted and is_locked is
// cleared. Unreadable auth becomes NULL, unreadable or NULL subprotocols become [], and header
// enabled 5 becomes 1. Cookies, history and OAuth tokens are not copied.
TEST_F(StorageDb, DuplicateCopiesNestedTreeAsLocalWorkspace) {
  exec(kTree);  // the source is synced and git-bound; the copy is neither
  auto copy = ok("duplicate_workspace", {{"id", 2}});
  EXPECT_EQ(copy["name"], "API (3)");
  EXPECT_EQ(copy["position"], 2);
  EXPECT_TRUE(copy["git_repo_path"].is_null());
  EXPECT_TRUE(copy["org_uuid"].is_null());
  EXPECT_EQ(copy["sync_locked"], false);
  const auto ws = std::to_string(copy["id"].get<std::int64_t>());
  // Returns an empty vector after recording a query failure, so the comparison fails with the
  // error shown.
  auto rows = [&](const std::string& sql) {
    auto v = raw().query_map<std::string>(sql, {}, [](const korvelan::db::Row& r) { return r.get<std::string>(0); });
    EXPECT_TRUE(v) << (v ? "" : v.error());
    return v ? *v : std::vector<std::string>{};
  };
  // Root: folders first in source order, then root requests; inside a folder its requests first.
  EXPECT_EQ(rows("SELECT name || ':' || position FROM (SELECT name, position FROM folders WHERE workspace_id = " + ws +
                 " AND parent_folder_id IS NULL UNION ALL SELECT name, position FROM requests WHERE workspace_id = " + ws +
                 " AND folder_id IS NULL) ORDER BY position"),
            (std::vector<std::string>{"A:0", "B:1", "R:2"}));
  EXPECT_EQ(rows("SELECT r.name || ':' || r.position FROM requests r JOIN folders f ON f.id = r.folder_id WHERE f.name = 'A' "
                 "AND f.workspace_id = " + ws + " UNION ALL SELECT c.name || ':' || c.position FROM folders c JOIN folders f "
                 "ON f.id = c.parent_folder_id WHERE f.name = 'A' AND f.workspace_id = " + ws),
            (std::vector<std::string>{"Req:0", "Sub:1"}));
  EXPECT_EQ(rows("SELECT f.name || '/' || c.name FROM folders c JOIN folders f ON f.id = c.parent_folder_id WHERE c.workspace_id = " + ws +
                 " ORDER BY c.id"),
            (std::vector<std::string>{"A/Sub", "Sub/Deep"}));
  EXPECT_EQ(rows("SELECT COALESCE(pre_script, 'NULL') || '|' || doc || '|' || slug FROM folders WHERE workspace_id = " + ws + " ORDER BY id"),
            (std::vector<std::string>{"pre|doc-a|a-2", "||b-2", "||sub-2", "||deep-2"}));
  // Request fields: unreadable auth and subprotocols become NULL and [], auth_locked 0.
  EXPECT_EQ(rows("SELECT name || '|' || COALESCE(auth, 'NULL') || '|' || body_type || '|' || ssl_verify || '|' || subprotocols || '|' || "
                 "auth_locked || '|' || protocol || '|' || slug FROM requests WHERE workspace_id = " + ws + " ORDER BY id"),
            (std::vector<std::string>{"Req|NULL||1|[]|0|ws|req-2", "Login|NULL|json|1|[]|0|http|login-2",
                                      R"(R|{"type":"bearer","token":"t"}|text|0|["a"]|0|http|r-2)"}));
  EXPECT_EQ(rows("SELECT r.name || ':' || h.key || '=' || h.value || ':' || h.enabled || ':' || h.position FROM request_headers h "
                 "JOIN requests r ON r.id = h.request_id WHERE r.workspace_id = " + ws + " ORDER BY r.id, h.position"),
            (std::vector<std::string>{"Login:h3=v3:1:0", "R:h1=v1:0:0", "R:h2=v2:1:1"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM request_params p JOIN requests r ON r.id = p.request_id WHERE r.workspace_id = " + ws), 1);
  EXPECT_EQ(rows("SELECT v.key || '=' || v.value || ':' || v.is_secret || ':' || v.position || ':' || v.is_locked FROM folder_vars v JOIN folders f "
                 "ON f.id = v.folder_id WHERE f.workspace_id = " + ws + " ORDER BY v.id"),
            (std::vector<std::string>{"fk=fv:0:0:0", "secret=s:1:0:0"}));
  EXPECT_EQ(rows("SELECT e.name || ':' || e.position || ':' || COALESCE(e.color, 'NULL') || ':' || COALESCE(group_concat(v.key || '=' || "
                 "v.value || '/' || v.is_secret || '/' || v.position || '/' || v.is_locked, ','), '') FROM environments e LEFT JOIN env_vars v "
                 "ON v.env_id = e.id WHERE e.workspace_id = " + ws + " GROUP BY e.id ORDER BY e.position"),
            (std::vector<std::string>{"Dev:0:red:k1=v1/0/0/0,k2=v2/1/1/0", "Prod:1:NULL:k3=v3/0/0/0"}));
  // Nothing per-workspace beyond the tree, and every new row has its own uuid.
  EXPECT_EQ(count("SELECT COUNT(*) FROM cookies WHERE workspace_id = " + ws) + count("SELECT COUNT(*) FROM request_history WHERE workspace_id = " + ws), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oauth_tokens"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE uuid IS NULL AND workspace_id = " + ws), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT uuid FROM requests WHERE uuid IS NOT NULL GROUP BY uuid HAVING COUNT(*) > 1)"), 0);
}

// Folders deep-2 through deep-10000 exhaust the slug for "Deep", the last folder copied. The
// unchanged total and the closed transaction show that the rows copied before the failure are
// rolled back.
TEST_F(StorageDb, DuplicateFailureLeavesNothingBehind) {
  exec(kTree);
  exec("UPDATE workspaces SET org_uuid = NULL WHERE id = 2;");
  // Every slug candidate for the deepest folder's name is taken: the copy fails deep in the tree.
  exec("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
       "INSERT INTO folders (name, slug, workspace_id) SELECT 'x', 'deep-' || i, 99 FROM n;");
  const auto before = count("SELECT (SELECT COUNT(*) FROM workspaces) + (SELECT COUNT(*) FROM folders) + (SELECT COUNT(*) FROM requests) + "
                            "(SELECT COUNT(*) FROM request_headers) + (SELECT COUNT(*) FROM folder_vars) + "
                            "(SELECT COUNT(*) FROM environments) + (SELECT COUNT(*) FROM env_vars)");
  EXPECT_EQ(err("duplicate_workspace", {{"id", 2}}), "unique_slug: exhausted 10000 candidates for base deep");
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM workspaces) + (SELECT COUNT(*) FROM folders) + (SELECT COUNT(*) FROM requests) + "
                  "(SELECT COUNT(*) FROM request_headers) + (SELECT COUNT(*) FROM folder_vars) + "
                  "(SELECT COUNT(*) FROM environments) + (SELECT COUNT(*) FROM env_vars)"),
            before);
  EXPECT_FALSE(raw().in_transaction());
  EXPECT_EQ(err("duplicate_workspace", {{"id", 404}}), "Query returned no rows");
  EXPECT_EQ(ok("list_workspaces").size(), 2u);
}

TEST_F(StorageDb, DeleteRemovesNestedTreeAndSparesOthers) {
  exec(kTree);
  // Clearing org_uuid makes the workspace local, so deletion needs no signed-in user.
  exec("UPDATE workspaces SET org_uuid = NULL WHERE id = 2;");
  EXPECT_TRUE(ok("delete_workspace", {{"id", 2}}).is_null());
  for (const char* table : {"folders", "requests", "environments"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE workspace_id = 2"), 0) << table;
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_vars"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM request_headers") + count("SELECT COUNT(*) FROM request_params"), 0);
  // The env var that remains belongs to environment 42 of workspace 1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM env_vars"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oauth_tokens"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cookies") + count("SELECT COUNT(*) FROM request_history"), 2) << "workspace 1 keeps its own";
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id = 40") + count("SELECT COUNT(*) FROM requests WHERE id = 41") +
                count("SELECT COUNT(*) FROM environments WHERE id = 42"),
            3);
  EXPECT_EQ(err("delete_workspace", {{"id", 2}}), "Query returned no rows");
}

// Folders 1 and 2 are each other's parent. The delete still ends and removes both. Deleting the
// only workspace is allowed and leaves none.
TEST_F(StorageDb, DeleteEndsOnAFolderCycleAndTheLastWorkspaceGoesToo) {
  exec("INSERT INTO folders (id, name, parent_folder_id, workspace_id) VALUES (1, 'a', 2, 1), (2, 'b', 1, 1);");
  EXPECT_TRUE(ok("delete_workspace", {{"id", 1}}).is_null());
  EXPECT_EQ(ok("list_workspaces").size(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 0);
}

// A missing key reads as "", a set overwrites, keys are case-sensitive, and an empty value is
// stored. A null value is refused with a message naming "value".
TEST_F(StorageDb, UiStateStore) {
  EXPECT_EQ(ok("get_ui_state", {{"key", "never"}}), "");
  EXPECT_TRUE(ok("set_ui_state", {{"key", "k"}, {"value", "1"}}).is_null());
  ok("set_ui_state", {{"key", "k"}, {"value", "2"}});
  ok("set_ui_state", {{"key", "K"}, {"value", ""}});
  EXPECT_EQ(ok("get_ui_state", {{"key", "k"}}), "2");
  EXPECT_EQ(ok("get_ui_state", {{"key", "K"}}), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ui_state WHERE key IN ('k', 'K')"), 2);
  ok("set_ui_state", {{"key", "telemetry_opt_in"}, {"value", "true"}});
  EXPECT_NE(err("set_ui_state", {{"key", "k"}, {"value", nullptr}}).find("value"), std::string::npos);
  // Sealed git credentials are neither handed out nor replaced through these commands.
  exec("INSERT INTO ui_state (key, value) VALUES ('git_https_credentials_1', 'v1:sealed');");
  // A key holding sealed credentials reads as "" and cannot be overwritten, so the sealed row is
  // kept unchanged.
  EXPECT_EQ(ok("get_ui_state", {{"key", "git_https_credentials_1"}}), "");
  EXPECT_FALSE(call("set_ui_state", {{"key", "git_https_credentials_1"}, {"value", "x"}}).ok);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ui_state WHERE value = 'v1:sealed'"), 1);
  // With the table gone, get still answers "" while set reports the database error.
  exec("DROP TABLE ui_state;");
  EXPECT_EQ(ok("get_ui_state", {{"key", "k"}}), "");
  EXPECT_EQ(err("set_ui_state", {{"key", "k"}, {"value", "1"}}), "no such table: ui_state");
}

}  // namespace
