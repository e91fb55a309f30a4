// The synced paths of the workspace and environment commands on a synced workspace: rows,
// ydoc_state and exactly one queued update per edit (checked with npm yjs), no-op and failing
// edits, ids kept by uuid, one "sync:rebuilt" per edit, no secret in the document.
#include "sync_support.hpp"

#include "sync/document.hpp"
#include "sync/with_synced_doc.hpp"

using sync_test::Json;
using sync_test::kWs;
using sync_test::SyncedDb;
namespace ksync = korvelan::sync;

namespace {

struct Edit {
  std::string cmd;
  Json args;
  std::string check;  // a COUNT(*) query that gives 1 after the edit
};

TEST_F(SyncedDb, EveryCommandChangesRowsStateAndQueuesOneUpdate) {
  const std::vector<Edit> edits = {
      {"rename_workspace", {{"id", 2}, {"name", "Renamed"}}, "SELECT COUNT(*) FROM workspaces WHERE id = 2 AND name = 'Renamed'"},
      {"create_environment", {{"name", "Stage"}, {"workspaceId", 2}},
       "SELECT COUNT(*) FROM environments WHERE workspace_id = 2 AND name = 'Stage' AND position = 2"},
      {"rename_environment", {{"id", 30}, {"name", "Development"}},
       "SELECT COUNT(*) FROM environments WHERE id = 30 AND name = 'Development'"},
      {"reorder_environments", {{"ids", {31, 30}}},
       "SELECT COUNT(*) FROM environments WHERE id = 31 AND position = 0 AND EXISTS (SELECT 1 FROM environments WHERE id = 30 AND position = 1)"},
      {"set_env_color", {{"id", 31}, {"color", "#00f"}}, "SELECT COUNT(*) FROM environments WHERE id = 31 AND color = '#00f'"},
      {"set_env_color", {{"id", 30}, {"color", nullptr}}, "SELECT COUNT(*) FROM environments WHERE id = 30 AND color IS NULL"},
      {"duplicate_environment", {{"id", 31}},
       "SELECT COUNT(*) FROM env_vars v JOIN environments e ON e.id = v.env_id WHERE e.name = 'Prod (2)' AND v.key = 'password' "
       "AND v.value = 'env-secret' AND v.is_secret = 1 AND v.is_locked = 0"},
      {"save_env_vars",
       {{"envId", 30},
        {"vars", Json::array({{{"key", "host"}, {"value", "dev2.test"}, {"is_secret", false}},
                              {{"key", "api_key"}, {"value", "saved-secret"}, {"is_secret", true}}})}},
       "SELECT COUNT(*) FROM env_vars WHERE env_id = 30 AND key = 'api_key' AND value = 'saved-secret' AND is_locked = 0 "
       "AND position = 1"},
      {"delete_environment", {{"id", 31}},
       "SELECT COUNT(*) = 0 FROM environments WHERE id = 31 OR EXISTS (SELECT 1 FROM env_vars WHERE env_id = 31)"},
  };
  std::vector<sync_test::Triple> triples;
  for (const auto& e : edits) {
    const auto before = state();
    const auto queued = payloads().size();
    ok(e.cmd, e.args);
    const auto after = state();
    const auto rows = payloads();
    ASSERT_EQ(rows.size(), queued + 1) << e.cmd;
    EXPECT_NE(after, before) << e.cmd;
    EXPECT_EQ(count(e.check), 1) << e.cmd;
    EXPECT_EQ(rebuilt_events(), 1) << e.cmd;
    triples.push_back({before.empty() ? "" : b64(before), b64(rows.back()), b64(after)});
  }
  // Rows keep their ids by uuid through every rebuild; what left the document is gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE id IN (20, 21) AND workspace_id = 2"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id IN (10, 11)"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM request_headers WHERE uuid = 'h0000000-0000-4000-8000-000000000001' AND request_id = 20"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE id = 30"), 1);
  // The kept key reused its uuid; the request auth stayed readable; the other workspace is untouched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM env_vars WHERE uuid = 'ev000000-0000-4000-8000-000000000001' AND value = 'dev2.test'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE id = 20 AND auth LIKE '%request-secret%' AND auth_locked = 0"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE uuid = 'r-other' AND workspace_id = 1"), 1);
  // No secret value anywhere in the stored document or the queued updates.
  const auto final_state = state();
  std::string raw(final_state.begin(), final_state.end());
  for (const auto& p : payloads()) raw.append(p.begin(), p.end());
  for (const char* secret : {"request-secret", "folder-secret", "env-secret", "saved-secret"})
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  check_with_yjs(triples);
}

TEST_F(SyncedDb, AnEditThatChangesNothingQueuesNothing) {
  ok("rename_environment", {{"id", 30}, {"name", "Dev2"}});
  rebuilt_events();
  const auto before = state();
  // An environment row the document does not hold: reordering it changes nothing in the document.
  exec("INSERT INTO environments (id, name, workspace_id, uuid) VALUES (40, 'Stray', 2, 'e-stray');");
  ok("reorder_environments", {{"ids", {40}}});
  EXPECT_EQ(payloads().size(), 1u);
  EXPECT_EQ(state(), before);
  EXPECT_EQ(rebuilt_events(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE id = 40"), 1);  // no rebuild ran
}

TEST_F(SyncedDb, AFailingEditLeavesEverythingAsItWas) {
  ok("rename_environment", {{"id", 30}, {"name", "Dev2"}});
  rebuilt_events();
  const auto before = state();
  ASSERT_TRUE(ksync::doc_registry_get(*state_->doc_registry, kWs).has_value());
  exec("INSERT INTO environments (id, name, workspace_id, uuid) VALUES (40, 'Stray', 2, 'e-stray');");
  EXPECT_EQ(err("rename_environment", {{"id", 40}, {"name", "x"}}),
            "rename_environment synced: environment e-stray not found in synced doc");
  EXPECT_EQ(err("delete_environment", {{"id", 40}}),
            "delete_environment synced: environment e-stray not found in synced doc");
  EXPECT_EQ(payloads().size(), 1u);
  EXPECT_EQ(state(), before);
  EXPECT_EQ(rebuilt_events(), 0);
  EXPECT_FALSE(ksync::doc_registry_get(*state_->doc_registry, kWs).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE id = 40 AND name = 'Stray'"), 1);
  // A failure inside the rebuild (a uuid another workspace already uses) rolls the edit back too.
  exec("INSERT INTO environments (name, workspace_id, uuid) VALUES ('Elsewhere', 1, 'e-taken');");
  {
    auto g = state_->db->lock();
    auto r = ksync::with_synced_doc(**g, *state_->doc_registry, kWs,
                                    [](korvelan::db::Connection&, korvelan::crdt::Doc& doc, korvelan::crdt::Transaction& tx)
                                        -> korvelan::Result<void> {
                                      auto e = doc.get_or_insert_map("environments").insert_map(tx, "e-taken");
                                      e.set_string(tx, "name", "Clash");
                                      return {};
                                    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "observer: UNIQUE constraint failed: environments.uuid");
  }
  EXPECT_EQ(payloads().size(), 1u);
  EXPECT_EQ(state(), before);
  EXPECT_EQ(rebuilt_events(), 0);
  EXPECT_FALSE(ksync::doc_registry_get(*state_->doc_registry, kWs).has_value());
  // The next edit starts again from the stored state.
  ok("rename_workspace", {{"id", 2}, {"name", "After"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE id = 2 AND name = 'After'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE name = 'Clash'"), 0);
}

TEST_F(SyncedDb, FirstEditOfABuiltDocumentQueuesTheWholeState) {
  // No stored state yet: the document is built from the rows, and the one queued update carries
  // the build too, so no item of it is stranded (applied to no state at all it gives the new state).
  ASSERT_TRUE(state().empty());
  ok("set_env_color", {{"id", 31}, {"color", "#abc"}});
  ASSERT_EQ(payloads().size(), 1u);
  // A second edit reuses the registered document and queues only its own delta.
  const auto mid = state();
  ok("rename_workspace", {{"id", 2}, {"name", "Second"}});
  auto rows = payloads();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_LT(rows[1].size(), rows[0].size());
  check_with_yjs({{"", b64(rows[0]), b64(mid)}, {b64(mid), b64(rows[1]), b64(state())}});
}

TEST_F(SyncedDb, WithoutADataKeyRequestAuthNeverEntersTheDocument) {
  korvelan::keychain::keychain_clear(sync_test::process_keychain());
  EXPECT_EQ(err("rename_workspace", {{"id", 2}, {"name", "x"}}),
            std::string("rename_workspace synced: build doc: no data_key for ws ") + kWs);
  EXPECT_TRUE(state().empty());
  EXPECT_TRUE(payloads().empty());
}

TEST_F(SyncedDb, LocalWorkspaceEditsTouchNoDocument) {
  ok("rename_workspace", {{"id", 1}, {"name", "Local"}});
  auto env = ok("create_environment", {{"name", "L"}, {"workspaceId", 1}});
  ok("save_env_vars", {{"envId", env["id"]}, {"vars", Json::array({{{"key", "k"}, {"value", "v"}, {"is_secret", true}}})}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_updates"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE ydoc_state IS NOT NULL"), 0);
  EXPECT_EQ(rebuilt_events(), 0);
}

}  // namespace

#include "fake_server.hpp"

namespace {

TEST_F(SyncedDb, DeletingASyncedWorkspaceDeletesItOnTheServerFirst) {
  sync_test::FakeServer fake;
  ASSERT_TRUE(fake.running());
  fake.control("seed", {{"workspaces", {{{"uuid", kWs}, {"name", "Team API"}, {"org_uuid", "org-1"}}}}});
  ok("rename_workspace", {{"id", 2}, {"name", "Queued"}});
  ASSERT_EQ(payloads().size(), 1u);
  korvelan::commands::workspaces::ServerAccess server;
  server.access_token = [] { return korvelan::Result<std::string>(std::string("tok")); };
  server.client = [&] { return ksync::new_sync_api_client(fake.url()); };
  namespace ws = korvelan::commands::workspaces;

  // A server failure keeps everything, still synced.
  fake.control("fail", {{"method", "DELETE"}, {"path", "^/workspaces/"}, {"status", 500}, {"body", ""}});
  auto failed = ws::delete_workspace(*state_->db, *state_->doc_registry, server, 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "server 500: delete_workspace_failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE id = 2 AND org_uuid IS NOT NULL"), 1);
  EXPECT_EQ(payloads().size(), 1u);

  ASSERT_TRUE(ws::delete_workspace(*state_->db, *state_->doc_registry, server, 2));
  auto log = fake.log();
  EXPECT_EQ(log.back()["method"], "DELETE");
  EXPECT_EQ(log.back()["url"], std::string("/workspaces/") + kWs);
  EXPECT_EQ(log.back()["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE id = 2"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE workspace_id = 2"), 0);
  EXPECT_TRUE(payloads().empty());
  EXPECT_FALSE(ksync::doc_registry_get(*state_->doc_registry, kWs).has_value());

  // Already gone on the server (404): the local clean-up still happens.
  exec("INSERT INTO workspaces (id, name, uuid, org_uuid) VALUES (5, 'Again', 'ws-5', 'org-1');"
       "INSERT INTO pending_updates (workspace_uuid, payload) VALUES ('ws-5', x'00');");
  ASSERT_TRUE(ws::delete_workspace(*state_->db, *state_->doc_registry, server, 5));
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE id = 5"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_updates WHERE workspace_uuid = 'ws-5'"), 0);
}

// Through the command: the bearer token is the signed-in session's; signed out, nothing happens.
TEST_F(SyncedDb, DeleteCommandUsesTheSignedInSessionsToken) {
  sync_test::FakeServer fake;
  ASSERT_TRUE(fake.running());
  fake.control("seed", {{"workspaces", {{{"uuid", kWs}, {"name", "Team API"}, {"org_uuid", "org-1"}}}}});
  ::setenv("KORVELAN_SERVER_URL", fake.url().c_str(), 1);

  EXPECT_EQ(err("delete_workspace", {{"id", 2}}), "not_logged_in");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE id = 2"), 1);

  korvelan::context::AuthSession session;
  session.access_token = "tok";
  auth_->set_session(session);
  EXPECT_TRUE(ok("delete_workspace", {{"id", 2}}).is_null());
  ::unsetenv("KORVELAN_SERVER_URL");
  auto log = fake.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["method"], "DELETE");
  EXPECT_EQ(log.back()["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE id = 2"), 0);
}

}  // namespace
