// Imports into a synced workspace: every piece is one synced edit whose queued update, applied
// with npm yjs to the state before it, gives the state after it.
#include <gtest/gtest.h>

#include "commands/io/io.hpp"
#include "io_db.hpp"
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

  // Runs the command and collects one triple per update it queued.
  std::size_t run(const std::string& cmd, const Json& args, bool expect_ok = true) {
    const auto before_state = state();
    const auto before = payloads().size();
    auto r = call(cmd, args);
    EXPECT_EQ(r.ok, expect_ok) << cmd << " " << r.text();
    last_error = r.text();
    const auto rows = payloads();
    // Only the last state is known; a single update is checked against the states around it.
    if (rows.size() == before + 1)
      triples.push_back({before_state.empty() ? "" : b64(before_state), b64(rows.back()), b64(state())});
    return rows.size() - before;
  }

  std::vector<sync_test::Triple> triples;
  std::string last_error;
};

}  // namespace

TEST_F(SyncedImport, EachPieceQueuesOneUpdateAndEarlierPiecesStay) {
  const auto dir = dir_->path() / "pick";
  spit(dir / "New/_folder.yaml", "slug: new\nname: New\nposition: 4\nvars:\n- key: k\n  value: v\n  secret: false\n");
  spit(dir / "New/a.yaml", "slug: new-a\nname: A\nmethod: GET\nurl: http://a\nheaders:\n- key: H\n  value: '1'\n");
  spit(dir / "New/sub/_folder.yaml", "slug: new-sub\nname: Sub\n");
  spit(dir / "New/sub/b.yaml", "slug: new-b\nname: B\nmethod: POST\nurl: http://b\n");
  spit(dir / "New/root-level.yaml", "name: Skipped\nmethod: GET\nurl: http://r\n");
  spit(dir / "top.yaml", "slug: top\nname: Top\nmethod: GET\nurl: http://t\n");  // root-level: not on this road

  // Root piece, a.yaml, root-level.yaml (a direct entry of the collection), sub: four updates.
  EXPECT_EQ(run("import_collections", {{"dir", dir.string()}, {"workspaceId", 2}}), 4u);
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
  run("import_collections", {{"dir", dir.string()}, {"workspaceId", 2}}, false);
  EXPECT_EQ(last_error, "missing field `method`");
  EXPECT_GT(payloads().size(), queued);  // the moved entries before c.yaml were committed
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE name = 'C' OR slug = 'new-d'"), 0);
  // The root's variables were replaced, not doubled, although the document only gains entries.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_vars v JOIN folders f ON f.id = v.folder_id WHERE f.slug = 'new'"), 1);

  // One request file and one environment file: one update each, the REDACTED secret kept.
  spit(dir_->path() / "one.yaml", "slug: one\nname: One\nmethod: GET\nurl: http://one\n");
  EXPECT_EQ(run("import_request_file", {{"path", (dir_->path() / "one.yaml").string()}, {"workspaceId", 2}}), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE slug = 'one' AND folder_id IS NULL AND workspace_id = 2"), 1);
  spit(dir_->path() / "prod.yaml", "name: Prod\nvars:\n- key: password\n  value: REDACTED\n  secret: true\n"
                                   "- key: extra\n  value: x\n  secret: false\n");
  EXPECT_EQ(run("import_korvelan_environment", {{"path", (dir_->path() / "prod.yaml").string()}, {"workspaceId", 2}}), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM env_vars WHERE env_id = 31 AND key = 'password' AND value = 'env-secret'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM env_vars WHERE env_id = 31 AND key = 'extra'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM env_vars WHERE env_id = 31"), 2);
  // Directory import of environments: one piece per file.
  spit(dir_->path() / "envs/environments/Dev.yaml", "name: Dev\ncolor: '#000'\nvars: []\n");
  EXPECT_EQ(run("import_environments", {{"path", (dir_->path() / "envs").string()}, {"workspaceId", 2}}), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE id = 30 AND color = '#ff0000'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM env_vars WHERE env_id = 30"), 0);

  check_with_yjs(triples);
}
