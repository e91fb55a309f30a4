// Imports into a synced workspace: every piece is one synced edit whose queued update, applied
// with npm yjs to the state before it, gives the state after it.
#include <gtest/gtest.h>

#include "commands/io/io.hpp"
#include "io_db.hpp"
#include "support/node_peer.hpp"
#include "sync/sync_support.hpp"

using io_test::spit;
using storage_test::Json;

namespace {

class SyncedImport : public sync_test::SyncedDb {
 protected:
  void SetUp() override {
    SyncedDb::SetUp();
    korvelan::commands::io::register_io_commands(*dispatcher_);
  }


  // The documents npm yjs reads from each state followed by its updates (the state may be empty):
  // the JSON of the tree's roots.
  using Stage = std::pair<korvelan::db::Blob, std::vector<korvelan::db::Blob>>;
  std::vector<Json> yjs_documents(const std::vector<Stage>& stages) {
    Json cases = Json::array();
    for (const auto& [state, updates] : stages) {
      Json list = Json::array();
      for (const auto& u : updates) list.push_back(b64(u));
      cases.push_back({{"state", state.empty() ? "" : b64(state)},
                       {"updates", list},
                       {"roots", {"folders", "requests", "folder_vars"}}});
    }
    const std::string out =
        korvelan::test_support::run_node_script("peers/state_json.mjs", cases.dump(), *dir_ / "stages.json");
    std::vector<Json> docs;
    const Json results = Json::parse(out, nullptr, false);
    EXPECT_TRUE(results.is_array()) << out;
    if (!results.is_array()) return docs;
    for (const auto& r : results) {
      EXPECT_FALSE(r["pending"].get<bool>()) << "an update needs something that came later";
      docs.push_back(r["json"]);
    }
    return docs;
  }

  // A collection "New" (variables, a request with a header, a direct request file, a sub-folder
  // with a request) beside a root-level request file, which this road does not import.
  std::filesystem::path pick_tree() {
    const auto dir = dir_->path() / "pick";
    spit(dir / "New/_folder.yaml", "slug: new\nname: New\nposition: 4\nvars:\n- key: k\n  value: v\n  secret: false\n");
    spit(dir / "New/a.yaml", "slug: new-a\nname: A\nmethod: GET\nurl: http://a\nheaders:\n- key: H\n  value: '1'\n");
    spit(dir / "New/sub/_folder.yaml", "slug: new-sub\nname: Sub\n");
    spit(dir / "New/sub/b.yaml", "slug: new-b\nname: B\nmethod: POST\nurl: http://b\n");
    spit(dir / "New/root-level.yaml", "name: Direct\nmethod: PUT\nurl: http://r\n");
    spit(dir / "top.yaml", "slug: top\nname: Top\nmethod: GET\nurl: http://t\n");
    return dir;
  }
};

// The uuid of the entry of `map` whose `field` is `value` ("" when none), and the number of such.
std::pair<std::string, int> find_entry(const Json& map, const std::string& field, const std::string& value) {
  std::pair<std::string, int> out{"", 0};
  for (const auto& [uuid, e] : map.items())
    if (e.value(field, "") == value) out = {uuid, out.second + 1};
  return out;
}

}  // namespace

// A collection import is four pieces, each its own update: applied one after the other with yjs,
// each adds what its piece holds and nothing of the pieces after it, and the last gives the
// stored document.
TEST_F(SyncedImport, TheDocumentAfterEachPieceOfACollectionImport) {
  const auto dir = pick_tree();
  const auto before = state();
  const auto queued = payloads().size();
  ASSERT_TRUE(call("import_collections", {{"dir", dir.string()}, {"workspaceId", 2}}).ok);
  const auto all = payloads();
  ASSERT_EQ(all.size(), queued + 4);
  // The state before the import with the first 1, 2, 3 and 4 updates, then the stored state.
  std::vector<Stage> stages;
  for (std::size_t n = 1; n <= 4; ++n)
    stages.push_back({before, {all.begin() + static_cast<std::ptrdiff_t>(queued),
                               all.begin() + static_cast<std::ptrdiff_t>(queued + n)}});
  stages.push_back({state(), {}});
  const auto docs = yjs_documents(stages);
  ASSERT_EQ(docs.size(), 5u);

  // 1: the collection's folder and its variable.
  const auto [folder, folders] = find_entry(docs[0]["folders"], "slug", "new");
  ASSERT_EQ(folders, 1) << docs[0].dump();
  EXPECT_EQ(docs[0]["folders"][folder]["name"], "New");
  EXPECT_EQ(docs[0]["folders"][folder]["position"], 4);
  EXPECT_EQ(docs[0]["folders"][folder]["parent_folder_uuid"], "");
  const auto [var, vars] = find_entry(docs[0]["folder_vars"], "folder_uuid", folder);
  ASSERT_EQ(vars, 1);
  EXPECT_EQ(docs[0]["folder_vars"][var]["key"], "k");
  EXPECT_EQ(docs[0]["folder_vars"][var]["value"], "v");
  for (const char* name : {"A", "Direct", "B"}) EXPECT_EQ(find_entry(docs[0]["requests"], "name", name).second, 0) << name;
  EXPECT_EQ(find_entry(docs[0]["folders"], "slug", "new-sub").second, 0);

  // 2: a.yaml in the folder, with its header; 3: the next direct entry.
  const auto [a, as] = find_entry(docs[1]["requests"], "slug", "new-a");
  ASSERT_EQ(as, 1) << docs[1].dump();
  EXPECT_EQ(docs[1]["requests"][a]["folder_uuid"], folder);
  EXPECT_EQ(docs[1]["requests"][a]["url"], "http://a");
  ASSERT_EQ(docs[1]["requests"][a]["headers"].size(), 1u);
  EXPECT_EQ(docs[1]["requests"][a]["headers"].begin().value()["key"], "H");
  EXPECT_EQ(find_entry(docs[1]["requests"], "name", "Direct").second, 0);
  const auto [direct, directs] = find_entry(docs[2]["requests"], "name", "Direct");
  ASSERT_EQ(directs, 1) << docs[2].dump();
  EXPECT_EQ(docs[2]["requests"][direct]["method"], "PUT");
  EXPECT_EQ(docs[2]["requests"][direct]["folder_uuid"], folder);
  EXPECT_EQ(find_entry(docs[2]["folders"], "slug", "new-sub").second, 0);
  EXPECT_EQ(find_entry(docs[2]["requests"], "name", "B").second, 0);

  // 4: the sub-folder with its request.
  const auto [sub, subs] = find_entry(docs[3]["folders"], "slug", "new-sub");
  ASSERT_EQ(subs, 1) << docs[3].dump();
  EXPECT_EQ(docs[3]["folders"][sub]["parent_folder_uuid"], folder);
  const auto [b, bs] = find_entry(docs[3]["requests"], "slug", "new-b");
  ASSERT_EQ(bs, 1);
  EXPECT_EQ(docs[3]["requests"][b]["folder_uuid"], sub);
  EXPECT_EQ(find_entry(docs[3]["requests"], "name", "Top").second, 0) << "a root-level file is not on this road";
  // Each piece keeps what the ones before it added.
  for (std::size_t i = 1; i < docs.size(); ++i)
    for (const auto& [uuid, e] : docs[i - 1]["folders"].items()) EXPECT_TRUE(docs[i]["folders"].contains(uuid)) << i;
  EXPECT_EQ(docs[3], docs[4]) << "the four updates give the stored document";
}

TEST_F(SyncedImport, EachPieceQueuesOneUpdateAndEarlierPiecesStay) {
  const auto dir = pick_tree();

  // Root piece, a.yaml, root-level.yaml (a direct entry of the collection), sub: four updates;
  // top.yaml is not imported.
  EXPECT_EQ(run_queued("import_collections", {{"dir", dir.string()}, {"workspaceId", 2}}), 4u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE workspace_id = 2 AND slug = 'new' AND position = 4 AND "
                  "parent_folder_id IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests r JOIN folders f ON f.id = r.folder_id WHERE f.slug = 'new-sub' AND "
                  "r.slug = 'new-b'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM request_headers h JOIN requests r ON r.id = h.request_id WHERE r.slug = 'new-a'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE slug = 'top'"), 0);
  // Direct entries take the root folder's next free positions in file-name order.
  EXPECT_EQ(count("SELECT position FROM requests WHERE slug = 'new-a'"), 0);
  EXPECT_EQ(count("SELECT position FROM folders WHERE slug = 'new-sub'"), 2);
  rebuilt_events();

  // A broken third entry: the pieces before it stay committed, its own leaves nothing.
  spit(dir / "New/c.yaml", "name: C\nurl: http://c\n");
  spit(dir / "New/d.yaml", "slug: new-d\nname: D\nmethod: GET\nurl: http://d\n");
  const auto queued = payloads().size();
  run_queued("import_collections", {{"dir", dir.string()}, {"workspaceId", 2}}, false);
  EXPECT_EQ(last_error, "missing field `method`");
  EXPECT_GT(payloads().size(), queued);  // the moved entries before c.yaml were committed
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE name = 'C' OR slug = 'new-d'"), 0);
  // The root's variables were replaced, not doubled, although the document only gains entries.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_vars v JOIN folders f ON f.id = v.folder_id WHERE f.slug = 'new'"), 1);

  // One request file and one environment file: one update each, the REDACTED secret kept.
  spit(dir_->path() / "one.yaml", "slug: one\nname: One\nmethod: GET\nurl: http://one\n");
  EXPECT_EQ(run_queued("import_request_file", {{"path", (dir_->path() / "one.yaml").string()}, {"workspaceId", 2}}), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE slug = 'one' AND folder_id IS NULL AND workspace_id = 2"), 1);
  spit(dir_->path() / "prod.yaml", "name: Prod\nvars:\n- key: password\n  value: REDACTED\n  secret: true\n"
                                   "- key: extra\n  value: x\n  secret: false\n");
  EXPECT_EQ(run_queued("import_korvelan_environment", {{"path", (dir_->path() / "prod.yaml").string()}, {"workspaceId", 2}}), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM env_vars WHERE env_id = 31 AND key = 'password' AND value = 'env-secret'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM env_vars WHERE env_id = 31 AND key = 'extra'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM env_vars WHERE env_id = 31"), 2);
  // Directory import of environments: one piece per file.
  spit(dir_->path() / "envs/environments/Dev.yaml", "name: Dev\ncolor: '#000'\nvars: []\n");
  EXPECT_EQ(run_queued("import_environments", {{"path", (dir_->path() / "envs").string()}, {"workspaceId", 2}}), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE id = 30 AND color = '#ff0000'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM env_vars WHERE env_id = 30"), 0);

  check_with_yjs(triples);
}
