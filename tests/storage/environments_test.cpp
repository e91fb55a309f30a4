/*
 * Runs the environment commands against a fresh database through the StorageDb fixture. ok()
 * returns a command's JSON result, and err() returns its error text. exec() and count() run raw
 * SQL to set up states the commands can't make and to check rows directly. Triggers that raise
 * mid-insert test that multi-row commands leave no partial changes. The last test calls
 * insert_environment_with_vars directly on the raw connection.
 */
#include "support.hpp"

using storage_test::Json;
using storage_test::StorageDb;

namespace {

// A new environment goes to workspace 1 when no workspace is given, and gets the next position
// inside its workspace.
TEST_F(StorageDb, EnvironmentCommandsLocal) {
  EXPECT_EQ(ok("list_environments", {{"workspaceId", 1}}), Json::array());
  auto dev = ok("create_environment", {{"name", "Dev"}});
  EXPECT_EQ(dev.dump(), R"({"id":1,"name":"Dev","position":0,"color":null,"workspace_id":1})");
  // With Dev moved to position 5, the next create gets 6, one past the workspace's highest
  // position; an empty name and a null workspaceId are both accepted.
  exec("UPDATE environments SET position = 5 WHERE id = 1;");
  EXPECT_EQ(ok("create_environment", {{"name", ""}, {"workspaceId", nullptr}})["position"], 6);
  // An unknown workspace is refused with the database's no-row text.
  EXPECT_EQ(err("create_environment", {{"name", "x"}, {"workspaceId", 9}}), "Query returned no rows");
  ok("create_workspace", {{"name", "W2"}});
  // The first environment of the new workspace 2 starts again at position 0.
  EXPECT_EQ(ok("create_environment", {{"name", "Other"}, {"workspaceId", 2}})["position"], 0);

  // Without a workspace every environment is listed, ordered by position.
  std::vector<std::string> names;
  // The list spans both workspaces: Other at 0, Dev at 5 and the unnamed one at 6.
  for (const auto& e : ok("list_environments")) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Other", "Dev", ""}));

  // Renaming to the name it already has is accepted.
  EXPECT_TRUE(ok("rename_environment", {{"id", 1}, {"name", "Dev"}}).is_null());
  EXPECT_EQ(err("rename_environment", {{"id", 99}, {"name", "x"}}), "Query returned no rows");

  // Reorder: a missing id changes nothing, ids of another workspace get their index too.
  EXPECT_TRUE(ok("reorder_environments", {{"ids", {2, 99, 3, 1}}}).is_null());
  EXPECT_EQ(count("SELECT position FROM environments WHERE id = 2") * 100 + count("SELECT position FROM environments WHERE id = 3") * 10 +
                count("SELECT position FROM environments WHERE id = 1"),
            23);
  // When the list starts with the unknown id, the whole call is refused.
  EXPECT_EQ(err("reorder_environments", {{"ids", {99, 1}}}), "Query returned no rows");
  EXPECT_TRUE(ok("reorder_environments", {{"ids", Json::array()}}).is_null());
  // Ids must be integers; 1.5 is refused with a type error.
  EXPECT_NE(err("reorder_environments", {{"ids", {1, 1.5}}}).find("floating point `1.5`"), std::string::npos);

  // Setting an empty color stores '' and omitting color stores NULL, so the two stay different.
  EXPECT_TRUE(ok("set_env_color", {{"id", 1}, {"color", "#f00"}}).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE id = 1 AND color = '#f00'"), 1);
  ok("set_env_color", {{"id", 1}, {"color", ""}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE id = 1 AND color = ''"), 1);
  ok("set_env_color", {{"id", 1}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE id = 1 AND color IS NULL"), 1);

  // Deleting again finds no row and fails.
  EXPECT_TRUE(ok("delete_environment", {{"id", 2}}).is_null());
  EXPECT_EQ(err("delete_environment", {{"id", 2}}), "Query returned no rows");
}

TEST_F(StorageDb, EnvironmentVariables) {
  ok("create_environment", {{"name", "Dev"}});
  ok("create_environment", {{"name", "Prod"}});
  // An unknown env id lists as empty instead of failing.
  EXPECT_EQ(ok("list_env_vars", {{"envId", 1}}), Json::array());
  EXPECT_EQ(ok("list_env_vars", {{"envId", 77}}), Json::array());
  // The id and is_locked keys in the input don't set the stored id. The duplicate key "a" and the
  // empty key are both stored, so four rows come back.
  const Json vars = {{{"key", "a"}, {"value", "1"}, {"is_secret", false}, {"is_locked", true}, {"id", 5}},
                     {{"key", "b"}, {"value", "s"}, {"is_secret", true}},
                     {{"key", ""}, {"value", "x"}, {"is_secret", false}},
                     {{"key", "a"}, {"value", "2"}, {"is_secret", false}}};
  EXPECT_TRUE(ok("save_env_vars", {{"envId", 1}, {"vars", vars}}).is_null());
  auto listed = ok("list_env_vars", {{"envId", 1}});
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[1].dump(), R"({"id":2,"env_id":1,"key":"b","value":"s","is_secret":true,"position":1,"is_locked":false})");
  EXPECT_EQ(listed[3]["value"], "2");
  ok("save_env_vars", {{"envId", 2}, {"vars", {{{"key", "p"}, {"value", "v"}, {"is_secret", false}}}}});
  auto all = ok("list_all_env_vars", {{"workspaceId", 1}});
  std::vector<std::string> keys;
  // The workspace-wide list leaves out the empty key but keeps the duplicate "a", and includes env
  // 2 because Prod was created in workspace 1.
  for (const auto& v : all) keys.push_back(std::to_string(v["env_id"].get<int>()) + v["key"].get<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"1a", "1b", "1a", "2p"})) << "empty keys left out";

  // Reordered save: new ids and uuids, positions from 0.
  ok("save_env_vars", {{"envId", 1}, {"vars", {{{"key", "b"}, {"value", "s"}, {"is_secret", true}},
                                                  {{"key", "a"}, {"value", "1"}, {"is_secret", false}}}}});
  listed = ok("list_env_vars", {{"envId", 1}});
  EXPECT_EQ(listed[0]["key"], "b");
  EXPECT_EQ(listed[0]["position"], 0);
  EXPECT_GT(listed[0]["id"].get<int>(), 5);

  // A malformed element is refused before anything changes.
  const std::string bad = err("save_env_vars", {{"envId", 1}, {"vars", {{{"key", "a"}, {"value", "1"}}}}});
  EXPECT_NE(bad.find("missing field `is_secret`"), std::string::npos) << bad;
  const std::string wrong = err("save_env_vars", {{"envId", 1}, {"vars", {{{"key", "a"}, {"value", "1"}, {"is_secret", 1}}}}});
  EXPECT_NE(wrong.find("expected a boolean"), std::string::npos) << wrong;
  // An empty list for an unknown env is still refused.
  EXPECT_EQ(err("save_env_vars", {{"envId", 99}, {"vars", Json::array()}}), "Query returned no rows");
  EXPECT_EQ(ok("list_env_vars", {{"envId", 1}}).size(), 2u);

  // A failing insert part-way keeps the previous variables.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON env_vars WHEN NEW.key = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(err("save_env_vars", {{"envId", 1}, {"vars", {{{"key", "ok"}, {"value", "1"}, {"is_secret", false}},
                                                           {{"key", "boom"}, {"value", "1"}, {"is_secret", false}}}}}),
            "refused");
  EXPECT_EQ(ok("list_env_vars", {{"envId", 1}}).size(), 2u);

  // An empty list clears every variable of the environment.
  EXPECT_TRUE(ok("save_env_vars", {{"envId", 1}, {"vars", Json::array()}}).is_null());
  EXPECT_EQ(ok("list_env_vars", {{"envId", 1}}), Json::array());
}

// With 'Dev' and 'Dev (2)' present, the copy becomes 'Dev (3)' at position 2 with the same color.
// Copying 'Dev (3)' gives 'Dev (4)'. Variable positions 0, 5, 9 are renumbered 0, 1, 2; is_locked
// resets to false, while values and is_secret are kept.
TEST_F(StorageDb, DuplicateEnvironment) {
  exec("INSERT INTO environments (id, name, position, color, workspace_id) VALUES (1, 'Dev', 0, 'blue', 1), (2, 'Dev (2)', 1, NULL, 1);"
       "INSERT INTO env_vars (env_id, key, value, is_secret, position, is_locked) VALUES "
       "(1, 'k1', 'a', 0, 0, 0), (1, 'k2', 'b', 1, 5, 1), (1, 'k3', 'c', 0, 9, 0);");
  auto copy = ok("duplicate_environment", {{"id", 1}});
  EXPECT_EQ(copy.dump(), R"x({"id":3,"name":"Dev (3)","position":2,"color":"blue","workspace_id":1})x");
  auto vars = ok("list_env_vars", {{"envId", 3}});
  ASSERT_EQ(vars.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(vars[i]["position"], i);
    EXPECT_EQ(vars[i]["is_locked"], false);
  }
  EXPECT_EQ(vars[1]["is_secret"], true);
  EXPECT_EQ(vars[1]["value"], "b");
  EXPECT_EQ(ok("duplicate_environment", {{"id", 3}})["name"], "Dev (4)");
  EXPECT_EQ(err("duplicate_environment", {{"id", 99}}), "Query returned no rows");
  // A failure part-way leaves no partial copy.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON env_vars WHEN NEW.key = 'k3' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const auto envs = count("SELECT COUNT(*) FROM environments");
  EXPECT_EQ(err("duplicate_environment", {{"id", 1}}), "refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments"), envs);
}

// Workspace 4 has a uuid, so environment 11 without one is refused by both commands. The final
// count shows neither environment got a color.
TEST_F(StorageDb, SyncedEnvironmentWithoutUuidIsRefused) {
  exec("INSERT INTO workspaces (id, name, uuid, org_uuid) VALUES (4, 'Team', 'ws-4', 'org');"
       "INSERT INTO environments (id, name, workspace_id, uuid) VALUES (10, 'A', 4, 'env-10'), (11, 'B', 4, NULL);");
  EXPECT_EQ(err("set_env_color", {{"id", 11}, {"color", "x"}}), "environment 11 in synced workspace has no uuid");
  EXPECT_EQ(err("reorder_environments", {{"ids", {10, 11}}}), "environment 11 in synced workspace has no uuid");
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE workspace_id = 4 AND name IN ('A', 'B') AND color IS NULL"), 2);
}

}  // namespace

namespace {

namespace env = korvelan::commands::environments;

// Free names are looked up only in the target workspace, so the imported Prod keeps its name even
// though workspace 2 has a Prod. The two imported Devs become 'Dev (1)' and 'Dev (2)'. Positions
// continue after the existing 3 as 4, 5, 6. "Empty", which has no variables, gets no row.
TEST_F(StorageDb, ImportedEnvironmentsGetFreeNamesInTheirWorkspace) {
  exec("INSERT INTO workspaces (id, name, uuid) VALUES (2, 'Other', 'u2');"
       "INSERT INTO environments (name, workspace_id, position) VALUES ('Dev', 1, 3), ('Prod', 2, 0);");
  auto& c = raw();
  const std::vector<env::ImportedEnvironment> envs = {
      {"Dev", {{"a", "1", false}, {"b", "2", true}}},
      {"Empty", {}},
      {"Dev", {{"c", "3", false}}},
      {"Prod", {{"d", "4", false}}},
  };
  ASSERT_TRUE(env::insert_environment_with_vars(c, envs, 1));
  auto names = c.query_map<std::string>(
      "SELECT name || ':' || position || ':' || COALESCE(color, 'NULL') FROM environments WHERE workspace_id = 1 ORDER BY id", {},
      [](const korvelan::db::Row& r) { return r.get<std::string>(0); });
  EXPECT_EQ(*names, (std::vector<std::string>{"Dev:3:NULL", "Dev (1):4:NULL", "Dev (2):5:NULL", "Prod:6:NULL"}));
  // The imported variables keep their order as positions 0 and 1 and keep their secret flag;
  // is_locked is 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM env_vars v JOIN environments e ON e.id = v.env_id WHERE e.name = 'Dev (1)' AND "
                  "((v.key = 'a' AND v.position = 0 AND v.is_secret = 0) OR (v.key = 'b' AND v.position = 1 AND v.is_secret = 1)) "
                  "AND v.is_locked = 0"),
            2);
  // Rows 'Dev (3)' to 'Dev (10000)' join the existing 'Dev (1)' and 'Dev (2)', so every suffix
  // from 1 to 10000 is taken and the next import of "Dev" fails.
  exec("WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
       "INSERT INTO environments (name, workspace_id) SELECT 'Dev (' || i || ')', 1 FROM n;");
  EXPECT_EQ(env::insert_environment_with_vars(c, {{"Dev", {{"x", "y", false}}}}, 1).error(),
            "unique_env_name: exhausted 10000 suffixes for base=\"Dev\"");
}

}  // namespace
