// Postman and Insomnia imports into a synced workspace: every piece is one synced edit with one
// queued update (checked with npm yjs), and a failing piece removes what the import stored.
#include <gtest/gtest.h>

#include "import_db.hpp"
#include "sync/sync_support.hpp"

using storage_test::Json;

namespace {

class SyncedImport : public sync_test::SyncedDb {
 protected:
  void SetUp() override {
    SyncedDb::SetUp();
    korvelan::commands::import::register_import_commands(*dispatcher_);
  }
  std::string file(const std::string& name, const std::string& text) {
    const auto p = dir_->path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
};

constexpr const char* kTree = R"({"info":{"name":"Synced"},"item":[
  {"name":"F","item":[{"name":"Inner","request":{"url":"https://x/i","auth":{"type":"bearer","bearer":[{"key":"token","value":"t"}]}}}]},
  {"name":"A","request":{"url":"https://x/a","header":[{"key":"H","value":"1"}]}},
  {"name":"B","request":{"url":"https://x/b?q=1"}}]})";

}  // namespace

TEST_F(SyncedImport, EveryTopLevelItemIsOnePieceAndAFailedPieceIsRemovedAgain) {
  // Root folder, two requests, one folder: four updates and four events.
  EXPECT_EQ(run_queued("import_postman", {{"path", file("c.json", kTree)}, {"workspaceId", 2}}), 4u);
  EXPECT_EQ(rebuilt_events(), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'Synced' AND parent_folder_id IS NULL AND workspace_id = 2"), 1);
  EXPECT_EQ(count("SELECT position FROM requests WHERE name = 'B' AND workspace_id = 2"), 1);
  EXPECT_EQ(count("SELECT position FROM folders WHERE name = 'F' AND workspace_id = 2"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM request_headers h JOIN requests r ON r.id = h.request_id WHERE r.name = 'A'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM request_params p JOIN requests r ON r.id = p.request_id WHERE r.name = 'B'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE name = 'Inner' AND auth LIKE '%\"token\":\"t\"%'"), 1);

  // Replace mode: the old root folder goes in one synced delete, then the four pieces again.
  EXPECT_EQ(run_queued("import_postman", {{"path", file("c.json", kTree)}, {"workspaceId", 2}}), 5u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'Synced' AND workspace_id = 2"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE name IN ('A', 'B', 'Inner') AND workspace_id = 2"), 3);
  rebuilt_events();

  // The second piece fails: the root folder and the first piece are deleted again.
  exec("CREATE TRIGGER boom BEFORE INSERT ON requests WHEN NEW.name = 'B' BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  const auto rows_before = count("SELECT COUNT(*) FROM requests") + count("SELECT COUNT(*) FROM folders");
  run_queued("import_postman", {{"path", file("c.json", kTree)}, {"workspaceId", 2}, {"mode", "copy"}}, false);
  EXPECT_EQ(last_error, "import_postman synced: boom");
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests") + count("SELECT COUNT(*) FROM folders"), rows_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'Synced (1)'"), 0);
  exec("DROP TRIGGER boom;");
  rebuilt_events();

  // Environments: replace deletes Dev in one synced edit, the store is one more; a secret keeps
  // its value in the row.
  EXPECT_EQ(run_queued("import_postman_environment",
                {{"path", file("e.json", R"({"name":"Dev","values":[{"key":"pw","value":"s3","type":"secret"},
                                                                    {"key":"host","value":"h"}]})")},
                 {"workspaceId", 2}}),
            2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE id = 30"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM env_vars v JOIN environments e ON e.id = v.env_id WHERE e.name = 'Dev' AND "
                  "v.key = 'pw' AND v.value = 's3' AND v.is_secret = 1"),
            1);
  EXPECT_EQ(run_queued("import_insomnia_environment",
                {{"path", file("i.yaml", "environments:\n  name: Base\n  data: {k: v}\n")}, {"workspaceId", 2}}),
            1u);
  // An empty list in a synced workspace: nothing queued, still null.
  EXPECT_EQ(run_queued("import_insomnia_environment", {{"path", file("n.yaml", "collection: []\n")}, {"workspaceId", 2}}), 0u);
  EXPECT_EQ(run_queued("import_insomnia", {{"path", file("v5.yaml", "name: V5\ncollection:\n  - name: R\n    url: http://r\n")},
                                    {"workspaceId", 2}}),
            2u);
  check_with_yjs(triples);
}
