// The edit helper: which body runs for which target, the errors it gives before either body runs,
// and the prefix of a failing synced change (nothing of it stays).
#include "sync_support.hpp"

#include "sync/edit.hpp"

using sync_test::SyncedDb;
namespace ksync = korvelan::sync;
using korvelan::Result;

namespace {

// Which body an edit ran ("local", "synced") or the error it gave.
class EditHelper : public SyncedDb {
 protected:
  std::string run(const ksync::EditTarget& target, const ksync::SyncedChange& change = {}) {
    std::string ran;
    auto r = ksync::edit(
        *state_->db, *state_->doc_registry, {"probe_edit", "korvelan_lib::tests"}, target,
        [&](const ksync::Edit& e) -> Result<void> {
          ran = "local ws=" + std::to_string(e.workspace_id());
          return {};
        },
        [&](const ksync::Edit& e) -> Result<void> {
          ran = "synced ws=" + std::to_string(e.workspace_id());
          if (e.target.entity_uuid) ran += " uuid=" + *e.target.entity_uuid;
          if (change) {
            TRY(e.change(change));
          }
          return {};
        });
    return r ? ran : "error: " + r.error();
  }
};

TEST_F(EditHelper, TargetsChooseTheRoadUnderTheLock) {
  exec("INSERT INTO requests (id, name, method, url, workspace_id) VALUES (40, 'No uuid', 'GET', 'http://x', 2)");
  exec("INSERT INTO folders (id, name, workspace_id, uuid) VALUES (41, 'Local', 1, 'f-local')");
  const std::vector<std::pair<ksync::EditTarget, std::string>> cases = {
      {ksync::EditTarget::workspace(1), "local ws=1"},
      {ksync::EditTarget::workspace(2), "synced ws=2"},
      {ksync::EditTarget::workspace(77), "error: Query returned no rows"},
      {ksync::EditTarget::entity("folders", 10), "synced ws=2 uuid=f0000000-0000-4000-8000-000000000010"},
      {ksync::EditTarget::entity("folders", 41), "local ws=1"},
      {ksync::EditTarget::entity("requests", 40), "error: request 40 in synced workspace has no uuid"},
      {ksync::EditTarget::entity("requests", 999), "error: Query returned no rows"},
      {ksync::EditTarget::entity("cookies", 1), "error: resolve_entity_sync_target: invalid table cookies"},
      // The item's workspace alone: a missing uuid does not matter.
      {ksync::EditTarget::workspace_of("requests", 40), "synced ws=2"},
      {ksync::EditTarget::workspace_of("environments", 30), "synced ws=2"},
      // A folder decides the workspace; one that names no folder leaves the given workspace.
      {ksync::EditTarget::folder_or_workspace(11, 1), "synced ws=2"},
      {ksync::EditTarget::folder_or_workspace(999, 1), "local ws=1"},
      {ksync::EditTarget::folder_or_workspace(std::nullopt, 2), "synced ws=2"},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(run(target), want);
}

TEST_F(EditHelper, FailingSyncedChangeIsPrefixedAndLeavesNothing) {
  const auto before = state();
  const auto names = count("SELECT COUNT(*) FROM requests WHERE name = 'Changed'");
  auto failing = [](korvelan::db::Connection& c, korvelan::crdt::Doc& doc,
                    korvelan::crdt::Transaction& tx) -> Result<void> {
    auto reqs = ksync::doc_root(doc, "requests");
    TRY(reqs);
    auto e = reqs->get("r0000000-0000-4000-8000-000000000020")->as_map();
    e->set_string(tx, "name", "Changed");
    TRY(c.execute("UPDATE requests SET name = 'Changed' WHERE id = 21"));
    return korvelan::fail("boom");
  };
  EXPECT_EQ(run(ksync::EditTarget::entity("requests", 20), failing), "error: probe_edit synced: boom");
  EXPECT_EQ(state(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE name = 'Changed'"), names);
  EXPECT_EQ(payloads().size(), 0u);
  // The lock is free again and the next edit goes through.
  auto rename = [](korvelan::db::Connection&, korvelan::crdt::Doc& doc, korvelan::crdt::Transaction& tx) -> Result<void> {
    auto reqs = ksync::doc_root(doc, "requests");
    TRY(reqs);
    reqs->get("r0000000-0000-4000-8000-000000000020")->as_map()->set_string(tx, "name", "Changed");
    return {};
  };
  EXPECT_EQ(run(ksync::EditTarget::entity("requests", 20), rename),
            "synced ws=2 uuid=r0000000-0000-4000-8000-000000000020");
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE id = 20 AND name = 'Changed'"), 1);
  EXPECT_EQ(payloads().size(), 1u);
}

}  // namespace
