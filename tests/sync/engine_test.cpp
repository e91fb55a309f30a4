// The sync engine against the fake sync server: two instances (two databases, one organisation)
// exchange edits, merge concurrent ones as yjs does, follow the server's workspace list, share
// and hydrate data keys, survive failing pushes, and the loop answers the wake-up commands.
#include <cstdio>

#include "engine_support.hpp"
#include "keychain/keychain.hpp"
#include "platform/crypto/seal.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/ids.hpp"

using namespace engine_test;
using sync_test::FakeServer;

namespace {

// Each test starts with A holding the team workspace rows and B holding none, both signed in to
// one fake server that lives for the whole suite.
class Engine : public ::testing::Test {
 protected:
  // One server for every test of the suite, reset before each.
  static void SetUpTestSuite() { server_ = new FakeServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // reset clears what earlier tests left on the shared server before the tokens and the team
  // workspace are seeded. Only A gets local rows, so B must learn the workspace from the server.
  void SetUp() override {
    ASSERT_TRUE(fake_.running());
    fake_.control("reset", nlohmann::json::object());
    // Two members of one organisation, each signed in on a machine of their own.
    fake_.control("seed", {{"tokens", {"tok", "tok-b"}},
                           {"workspaces", {{{"uuid", kTeamWs}, {"name", "Team"}, {"org_uuid", kTeamOrg}}}}});
    a_ = std::make_unique<Instance>(fake_.url(), "tok");
    b_ = std::make_unique<Instance>(fake_.url(), "tok-b");
    a_->sql(team_workspace_sql());
  }

  // Every root of a stored document state, decoded by npm yjs.
  Json yjs_json(const korvelan::db::Blob& state) {
    // The node script reads a JSON file with one case: the base64 state and the root names to
    // read. Its stdout is an array whose first entry holds the decoded roots and a pending flag.
    Json cases = Json::array();
    cases.push_back({{"state", korvelan::text::base64_encode(std::string_view(reinterpret_cast<const char*>(state.data()), state.size()))},
                     {"roots", {"workspace_metadata", "folders", "requests", "environments", "env_vars", "folder_vars"}}});
    const auto file = a_->dir.path() / "states.json";
    std::ofstream(file) << cases.dump();
    const std::string cmd = std::string(KORVELAN_NODE) + " " + KORVELAN_SOURCE_DIR + "/tests/peers/state_json.mjs " + file.string();
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
    auto j = Json::parse(out);
    EXPECT_FALSE(j[0]["pending"].get<bool>());
    return j[0]["json"];
  }
  // Returns an empty blob when the column cannot be read, after EXPECT_TRUE has recorded the
  // failure.
  korvelan::db::Blob stored_state(Instance& i) {
    auto g = i.state->db->lock();
    auto b = (*g)->query_row<korvelan::db::Blob>("SELECT ydoc_state FROM workspaces WHERE uuid = ?1", {kTeamWs},
                                                 [](const korvelan::db::Row& r) { return r.get<korvelan::db::Blob>(0); });
    EXPECT_TRUE(b.has_value());
    return b ? *b : korvelan::db::Blob{};
  }
  // Lists the Dev environment's variables as key|value lines in position order; right after SetUp,
  // A gives "host|dev.test\n".
  std::string vars(Instance& i) {
    return i.query("SELECT v.key, v.value FROM env_vars v JOIN environments e ON e.id = v.env_id WHERE e.uuid = '" +
                   std::string(kDevEnv) + "' ORDER BY v.position, v.key");
  }
  // The fake server answers the next `times` matching requests with `status` and an error body
  // whose code is unavailable. That code ends the error text the engine records, for example
  // "post_updates: server 503: unavailable".
  void fail_next(const std::string& method, const std::string& path, int status, int times = 1) {
    fake_.control("fail", {{"method", method}, {"path", path}, {"status", status}, {"times", times},
                           {"body", R"({"error":{"code":"unavailable"}})"}});
  }

  static inline FakeServer* server_ = nullptr;
  // gtest constructs the fixture after SetUpTestSuite, so server_ is already set when this
  // reference is bound.
  FakeServer& fake_ = *server_;
  std::unique_ptr<Instance> a_, b_;
};

TEST_F(Engine, EditsTravelBothWaysAndConcurrentEditsMergeAsYjsDoes) {
  a_->save_vars(kDevEnv, Json::array({{{"key", "host"}, {"value", "a1.test"}, {"is_secret", false}}}));
  EXPECT_TRUE(a_->cycle());
  // A successful cycle drains A's queue: the edit was posted and its pending row deleted.
  EXPECT_EQ(a_->count("SELECT COUNT(*) FROM pending_updates"), 0);

  // B has never seen the workspace: it appears from the server's snapshot, rows and all.
  EXPECT_TRUE(b_->cycle());
  EXPECT_EQ(vars(*b_), "host|a1.test\n");
  EXPECT_EQ(b_->query("SELECT name, org_uuid FROM workspaces WHERE uuid = '" + std::string(kTeamWs) + "'"),
            "Team|" + std::string(kTeamOrg) + "\n");
  auto events = b_->app->take();
  auto has = [&](const std::string& name, const Json& payload) {
    for (const auto& e : events)
      if (e.first == name && e.second == payload) return true;
    return false;
  };
  EXPECT_TRUE(has("sync:rebuilt", kTeamWs));
  EXPECT_TRUE(has("workspaces:changed", nullptr));
  EXPECT_TRUE(has("sync:state-changed", nullptr));
  EXPECT_FALSE(b_->cycle());  // nothing new: unproductive, but still a completed cycle
  EXPECT_EQ(b_->app->count("sync:state-changed"), 1);

  // B's edit reaches A.
  b_->save_vars(kDevEnv, Json::array({{{"key", "host"}, {"value", "b1.test"}, {"is_secret", false}}}));
  EXPECT_TRUE(b_->cycle());
  EXPECT_TRUE(a_->cycle());
  EXPECT_EQ(vars(*a_), "host|b1.test\n");

  // Concurrent edits of the same variable list on both sides, then both sync.
  a_->save_vars(kDevEnv, Json::array({{{"key", "host"}, {"value", "a2.test"}, {"is_secret", false}},
                                      {{"key", "from_a"}, {"value", "1"}, {"is_secret", false}}}));
  b_->save_vars(kDevEnv, Json::array({{{"key", "host"}, {"value", "b2.test"}, {"is_secret", false}},
                                      {{"key", "from_b"}, {"value", "2"}, {"is_secret", false}}}));
  // Order matters. A pushes, then B pushes its own edit and pulls A's, then A pulls B's, so after
  // three cycles both sides have applied both concurrent updates.
  a_->cycle();
  b_->cycle();
  a_->cycle();
  EXPECT_EQ(vars(*a_), vars(*b_));
  EXPECT_EQ(a_->count("SELECT COUNT(*) FROM pending_updates"), 0);
  EXPECT_EQ(b_->count("SELECT COUNT(*) FROM pending_updates"), 0);
  // Both stored documents are the document npm yjs built on the server from the same updates.
  auto server = fake_.control("docs")[kTeamWs];
  auto ja = yjs_json(stored_state(*a_));
  EXPECT_EQ(ja, yjs_json(stored_state(*b_)));
  // ja is an ordered_json and the server document a plain nlohmann::json. Re-parsing turns ja into
  // the plain type, so the comparison ignores key order.
  EXPECT_EQ(nlohmann::json::parse(ja.dump()), server);
  EXPECT_EQ(a_->query("SELECT last_synced_seq FROM workspaces WHERE uuid = '" + std::string(kTeamWs) + "'"),
            b_->query("SELECT last_synced_seq FROM workspaces WHERE uuid = '" + std::string(kTeamWs) + "'"));
}

TEST_F(Engine, RenameArrivesThroughTheDocumentAndARemovedWorkspaceIsReportedNotDeleted) {
  a_->save_vars(kDevEnv, Json::array({{{"key", "host"}, {"value", "x"}, {"is_secret", false}}}));
  a_->cycle();
  b_->cycle();
  b_->app->take();

  // The quotes and the backslash exercise escaping through the document, the pushed metadata and
  // B's stored row.
  a_->call("rename_workspace", {{"id", 2}, {"name", "Renamed \"team\" \\"}});
  a_->cycle();
  EXPECT_TRUE(b_->cycle());
  EXPECT_EQ(b_->query("SELECT name FROM workspaces WHERE uuid = '" + std::string(kTeamWs) + "'"), "Renamed \"team\" \\\n");
  EXPECT_GE(b_->app->count("workspaces:changed"), 1);
  // The server keeps the name the push's metadata carried.
  EXPECT_EQ(fake_.control("state")[kTeamWs]["name"], "Renamed \"team\" \\");

  // Removed on the server: reported once, its rows stay, nothing is pushed or pulled for it.
  b_->app->take();
  // After removeWorkspaces the server no longer lists the workspace, yet B's next cycle still
  // completes and reports it.
  fake_.control("seed", {{"removeWorkspaces", {kTeamWs}}});
  b_->save_vars(kDevEnv, Json::array({{{"key", "host"}, {"value", "after"}, {"is_secret", false}}}));
  EXPECT_TRUE(b_->cycle());
  auto events = b_->app->take();
  Json disappeared;
  int changed = 0;
  for (const auto& [name, payload] : events) {
    if (name == "workspace-disappeared") disappeared = payload;
    changed += name == "workspaces:changed";
  }
  EXPECT_EQ(disappeared.dump(),
            Json({{"uuid", kTeamWs}, {"name", "Renamed \"team\" \\"}, {"org_uuid", kTeamOrg}}).dump());
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(vars(*b_), "host|after\n");
  // The edit saved after the removal is the one row left queued.
  EXPECT_EQ(b_->count("SELECT COUNT(*) FROM pending_updates"), 1);
  {
    auto g = b_->state->doc_registry->lock();
    // The in-memory document is gone from doc_registry even though its SQL rows remain.
    EXPECT_FALSE((*g)->contains(kTeamWs));
  }
}

TEST_F(Engine, AFailedPushIsRetriedAndNothingQueuedIsLost) {
  a_->save_vars(kDevEnv, Json::array({{{"key", "host"}, {"value", "one"}, {"is_secret", false}}}));
  a_->save_vars(kDevEnv, Json::array({{{"key", "host"}, {"value", "two"}, {"is_secret", false}}}));
  // Two saves queue two rows, and the first two posts both fail, so the third cycle is the first
  // that can push.
  fail_next("POST", "/updates$", 503, 2);
  EXPECT_FALSE(a_->cycle());
  {
    auto g = a_->state->sync_errors->lock();
    ASSERT_TRUE((*g)->contains(kTeamWs));
    // Errors are kept per workspace uuid as step, status and the code from the error body.
    EXPECT_EQ((**g)[kTeamWs], "post_updates: server 503: unavailable");
  }
  EXPECT_FALSE(a_->cycle());
  // After two failures nothing has been removed, and both rows wait for the retry.
  EXPECT_EQ(a_->count("SELECT COUNT(*) FROM pending_updates"), 2);
  EXPECT_TRUE(a_->cycle());
  EXPECT_EQ(a_->count("SELECT COUNT(*) FROM pending_updates"), 0);
  {
    auto g = a_->state->sync_errors->lock();
    EXPECT_FALSE((*g)->contains(kTeamWs));
  }
  // Each queued update reached the server once, and the other side sees the last value.
  EXPECT_EQ(fake_.control("state")[kTeamWs]["updates"].size(), 2u);
  b_->cycle();
  EXPECT_EQ(vars(*b_), "host|two\n");

  // A failing page fetch leaves the cursor; the next cycle fetches the same updates again.
  a_->save_vars(kDevEnv, Json::array({{{"key", "host"}, {"value", "three"}, {"is_secret", false}}}));
  a_->cycle();
  // Only B's next GET fails, once, so its cursor stays before A's new update and the following
  // cycle fetches it.
  fail_next("GET", "/updates$", 500);
  b_->cycle();
  EXPECT_EQ(vars(*b_), "host|two\n");
  b_->cycle();
  EXPECT_EQ(vars(*b_), "host|three\n");
}

TEST_F(Engine, AnUpdateThatCannotBeAppliedStopsThePullAndKeepsTheCursorBeforeIt) {
  a_->save_vars(kDevEnv, Json::array({{{"key", "host"}, {"value", "good"}, {"is_secret", false}}}));
  a_->cycle();
  b_->cycle();
  const std::string cursor_sql = "SELECT last_synced_seq FROM workspaces WHERE uuid = '" + std::string(kTeamWs) + "'";
  const auto cursor = b_->query(cursor_sql);
  // This is the server's update count before any bad row is appended; truncating back to it
  // removes each bad row again.
  const auto updates = fake_.control("state")[kTeamWs]["updates"].size();
  struct Case {
    std::string payload, error_prefix;
  } cases[] = {{"not base64!", "b64 update: "}, {"/////w==", "decode: "}};
  for (const auto& c : cases) {
    fake_.control("seed", {{"rawUpdates", {{kTeamWs, {c.payload}}}}});
    b_->app->take();
    EXPECT_FALSE(b_->cycle());
    {
      auto g = b_->state->sync_errors->lock();
      ASSERT_TRUE((*g)->contains(kTeamWs)) << c.payload;
      // rfind at position 0 can match only at the start, so this checks that the error text begins
      // with the prefix.
      EXPECT_EQ((**g)[kTeamWs].rfind(c.error_prefix, 0), 0u) << (**g)[kTeamWs];
    }
    EXPECT_EQ(b_->query(cursor_sql), cursor);
    EXPECT_EQ(vars(*b_), "host|good\n");
    EXPECT_EQ(b_->app->count("sync:rebuilt"), 0);
    // After a decode failure the workspace's document is no longer held in doc_registry.
    if (c.error_prefix == "decode: ") {
      auto g = b_->state->doc_registry->lock();
      EXPECT_FALSE((*g)->contains(kTeamWs));
    }
    fake_.control("seed", {{"truncateUpdates", {{kTeamWs, updates}}}});
  }
  // Once the server no longer serves the bad row, the workspace completes again.
  EXPECT_FALSE(b_->cycle());
  auto g = b_->state->sync_errors->lock();
  EXPECT_FALSE((*g)->contains(kTeamWs));
}

TEST_F(Engine, PushBatchesStopAtAHundredRowsAndALockedWorkspaceOnlyPulls) {
  a_->save_vars(kDevEnv, Json::array({{{"key", "host"}, {"value", "one"}, {"is_secret", false}}}));
  a_->cycle();
  // 101 empty updates queued: 100 go in the first post, the last one in the next.
  std::string rows;
  // 101 identical two-byte payloads, so only the row count decides the batches: 100 in the first
  // post and 1 in the next.
  for (int i = 0; i < 101; ++i) rows += "INSERT INTO pending_updates (workspace_uuid, payload) VALUES ('" + std::string(kTeamWs) + "', x'0000');";
  a_->sql(rows);
  // Clearing the log leaves only this section's requests, so the loop below sees just these two
  // posts.
  fake_.control("clear_log");
  a_->cycle();
  EXPECT_EQ(a_->count("SELECT COUNT(*) FROM pending_updates"), 1);
  a_->cycle();
  EXPECT_EQ(a_->count("SELECT COUNT(*) FROM pending_updates"), 0);
  int posts = 0;
  for (const auto& r : fake_.log())
    if (r["method"] == "POST") {
      auto body = Json::parse(r["body"].get<std::string>());
      EXPECT_EQ(body["updates"].size(), posts == 0 ? 100u : 1u);
      EXPECT_EQ(body["metadata"]["name"], "Team");
      ++posts;
    }
  EXPECT_EQ(posts, 2);

  // The server acknowledges 3 of 5: the 3 lowest rows go, the other 2 wait for the next cycle.
  rows.clear();
  for (int i = 0; i < 5; ++i) rows += "INSERT INTO pending_updates (workspace_uuid, payload) VALUES ('" + std::string(kTeamWs) + "', x'0000');";
  a_->sql(rows);
  // The two highest seqs are the last rows inserted. With the server applying only 3 of 5, exactly
  // these two must remain.
  const auto first_two = a_->query("SELECT seq FROM pending_updates ORDER BY seq DESC LIMIT 2");
  fake_.control("seed", {{"applyAtMost", 3}});
  EXPECT_TRUE(a_->cycle());
  EXPECT_EQ(a_->query("SELECT seq FROM pending_updates ORDER BY seq DESC"), first_two);
  fake_.control("seed", {{"applyAtMost", nullptr}});
  a_->cycle();
  EXPECT_EQ(a_->count("SELECT COUNT(*) FROM pending_updates"), 0);

  // The server locks the workspace: A keeps its queue but still pulls B's edits.
  b_->cycle();
  // The lock is lifted only around B's cycle, so B can push its edit while A's cycle sees the
  // workspace locked; A's save is queued locally.
  fake_.control("seed", {{"patchWorkspaces", {{kTeamWs, {{"locked", true}}}}}});
  a_->save_vars(kDevEnv, Json::array({{{"key", "host"}, {"value", "kept"}, {"is_secret", false}}}));
  b_->save_vars(kDevEnv, Json::array({{{"key", "host"}, {"value", "one"}, {"is_secret", false}},
                                      {{"key", "other"}, {"value", "pulled"}, {"is_secret", false}}}));
  fake_.control("seed", {{"patchWorkspaces", {{kTeamWs, {{"locked", false}}}}}});
  b_->cycle();
  fake_.control("seed", {{"patchWorkspaces", {{kTeamWs, {{"locked", true}}}}}});
  a_->cycle();
  // A stores the server's lock flag, keeps its one pending row and still applies B's pulled
  // variable.
  EXPECT_EQ(a_->query("SELECT sync_locked FROM workspaces WHERE uuid = '" + std::string(kTeamWs) + "'"), "1\n");
  EXPECT_EQ(a_->count("SELECT COUNT(*) FROM pending_updates"), 1);
  EXPECT_NE(vars(*a_).find("pulled"), std::string::npos);
}

TEST_F(Engine, MetadataBackfillRunsOnceAndTheNameRulesHold) {
  struct Case {
    std::string stored, sent;
  } cases[] = {{"A\tB\x07", "A\tB"},
               {std::string(250, 'x'), std::string(200, 'x')},
               {std::string(200, 'y'), std::string(200, 'y')},
               {"\x01\x02\u0085", "Workspace"},
               {"   ", "   "},
               {"\u00e9t\u00e9", "\u00e9t\u00e9"}};
  // The cases show the name rules: the tab is kept and the BEL byte dropped; 250 characters are
  // cut to 200 while exactly 200 stay; a name of only control characters becomes Workspace; blanks
  // and accented letters are kept.
  for (const auto& c : cases) EXPECT_EQ(korvelan::sync::metadata_name(c.stored), c.sent) << c.stored;

  auto missing = korvelan::sync::load_workspace_metadata(*a_->state->db, "no-such");
  EXPECT_EQ(missing.error(), "read workspace row: Query returned no rows");

  fake_.control("clear_log");
  // A single request is expected: a post of no updates carrying the team workspace's metadata.
  ASSERT_TRUE(korvelan::sync::backfill_workspace_metadata(a_->inputs(), "tok").has_value());
  auto log = fake_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["url"], "/workspaces/" + std::string(kTeamWs) + "/updates");
  EXPECT_EQ(nlohmann::json::parse(log[0]["body"].get<std::string>()),
            nlohmann::json::parse(R"({"updates":[],"metadata":{"name":"Team","stored_request_count":0}})"));
  // The flag is set after the post, and the second run sends nothing, as the unchanged log size
  // shows.
  EXPECT_EQ(a_->query("SELECT value FROM ui_state WHERE key = 'sync_metadata_backfill_done_v1'"), "1\n");
  ASSERT_TRUE(korvelan::sync::backfill_workspace_metadata(a_->inputs(), "tok").has_value());
  EXPECT_EQ(fake_.log().size(), 1u);
}

TEST_F(Engine, AKeySharePendingIsGrantedAndHydratedOnTheOtherSide) {
  namespace kc = korvelan::keychain;
  auto pair = [] {
    auto priv = korvelan::crypto::random_key();
    return std::pair{priv, *korvelan::crypto::x25519_public_key(priv)};
  };
  auto [a_priv, a_pub] = pair();
  auto [b_priv, b_pub] = pair();
  kc::keychain_set_keypair(*a_->state->keychain, a_priv, a_pub);
  kc::keychain_set_keypair(*b_->state->keychain, b_priv, b_pub);
  const auto data_key = korvelan::crypto::random_key();
  const auto ws = *korvelan::text::parse_uuid(kTeamWs);
  kc::keychain_set_data_key(*a_->state->keychain, ws, data_key);
  const std::string user_b = "5b0c2d4e-6f70-4a1b-9c2d-3e4f5a6b7c8d";
  // B's public key is seeded on the server as base64url of its 32 bytes.
  const std::string b64_pub = korvelan::text::base64url_encode(std::string_view(reinterpret_cast<const char*>(b_pub.data()), 32));
  fake_.control("seed", {{"tokens", {"tok", "tok-b"}},
                         {"tokenUsers", {{"tok-b", user_b}}},
                         {"pubkeys", {{user_b, {{"public_key_x25519", b64_pub}}}}},
                         {"pendingShares", {{{"workspace_uuid", kTeamWs}, {"user_ids_needing_wrap", {user_b, "not-a-uuid"}}}}}});
  b_->cycle();  // the workspace appears on B, without its key

  // Before A grants access the server holds no key for B, so B's keychain stays without one.
  korvelan::sync::hydrate_missing_data_keys(b_->inputs(), "tok-b");  // 404: nothing yet
  EXPECT_FALSE(kc::keychain_data_key(*b_->state->keychain, ws).has_value());

  // A holds the data key and gets B's public key from the server, and the server then holds one
  // key entry, addressed to user_b.
  korvelan::sync::process_pending_shares(a_->inputs(), "tok");
  auto keys = fake_.control("state")[kTeamWs]["keys"];
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["user_id"], user_b);

  korvelan::sync::hydrate_missing_data_keys(b_->inputs(), "tok-b");
  auto got = kc::keychain_data_key(*b_->state->keychain, ws);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, data_key);
  // Served: only the id that is no UUID is left; its key is asked for, but nothing is posted.
  fake_.control("clear_log");
  korvelan::sync::process_pending_shares(a_->inputs(), "tok");
  auto log = fake_.log();
  // Two requests and no more: the public-key fetch for the non-UUID id is the last.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["url"], "/users/not-a-uuid/pubkey");
}

TEST_F(Engine, TheCachesFollowTheServer) {
  fake_.control("seed", {{"orgs", {{{"id", "o1"}, {"name", "One"}, {"is_personal", true}, {"is_owner", false}, {"member_count", 1}, {"created_at", "c1"}},
                                   {{"id", "o2"}, {"name", "Two"}, {"is_personal", false}, {"is_owner", true}, {"member_count", 5}, {"created_at", "c2"}}}},
                         {"invitations", {{{"id", "i"}, {"org_id", "o"}, {"org_name", "n"}, {"invited_user_email", "e"},
                                           {"invited_by_email", "b"}, {"expires_at", "x"}, {"created_at", "c"}}}}});
  a_->sql("INSERT INTO org_membership_cache (org_uuid, name, is_personal, is_owner, member_count, joined_at, updated_at) "
          "VALUES ('old', 'Old', 0, 0, 1, 'j', 'u')");
  korvelan::sync::refresh_orgs_cache_into_sqlite(a_->inputs(), "tok");
  // The stale "old" row is gone. joined_at takes the server's created_at, and the flags are stored
  // as 0 or 1.
  EXPECT_EQ(a_->query("SELECT org_uuid, is_personal, is_owner, member_count, joined_at FROM org_membership_cache ORDER BY org_uuid"),
            "o1|1|0|1|c1\no2|0|1|5|c2\n");
  // All rows written by one refresh share a single updated_at value.
  EXPECT_EQ(a_->count("SELECT COUNT(DISTINCT updated_at) FROM org_membership_cache"), 1);
  EXPECT_EQ(a_->state->invitations_count->load(), 1u);
  auto events = a_->app->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "orgs:changed");
  // The order is fixed: orgs:changed first, then invitations:changed carrying the count.
  EXPECT_EQ(events[1], (std::pair<std::string, Json>("invitations:changed", 1)));

  // A duplicate id rolls the whole refresh back; the invitations are still read.
  fake_.control("seed", {{"orgs", {{{"id", "d"}, {"name", "D"}, {"is_personal", false}, {"is_owner", false}, {"member_count", 1}, {"created_at", "c"}},
                                   {{"id", "d"}, {"name", "D"}, {"is_personal", false}, {"is_owner", false}, {"member_count", 1}, {"created_at", "c"}}}},
                         {"invitations", Json::array()}});
  korvelan::sync::refresh_orgs_cache_into_sqlite(a_->inputs(), "tok");
  // The two rows from the first refresh remain because the duplicate id rolled back the whole
  // replacement.
  EXPECT_EQ(a_->count("SELECT COUNT(*) FROM org_membership_cache"), 2);
  events = a_->app->take();
  ASSERT_EQ(events.size(), 1u);
  // Only the invitations event is emitted, with the new count 0.
  EXPECT_EQ(events[0], (std::pair<std::string, Json>("invitations:changed", 0)));

  using namespace std::chrono;
  const auto t = sys_days(year(2026) / 12 / 14) + hours(6) + minutes(22) + seconds(39);
  // A whole second prints no fraction, 250 ms prints three digits and 1 µs prints six, each with a
  // +00:00 offset.
  EXPECT_EQ(korvelan::sync::rfc3339_utc(t), "2026-12-14T06:22:39+00:00");
  EXPECT_EQ(korvelan::sync::rfc3339_utc(t + milliseconds(250)), "2026-12-14T06:22:39.250+00:00");
  EXPECT_EQ(korvelan::sync::rfc3339_utc(t + microseconds(1)), "2026-12-14T06:22:39.000001+00:00");
}

TEST_F(Engine, TheLoopSyncsOnItsTimerAndOnTheWakeUpCommands) {
  // Timings must be set before start(), because inputs() copies them as the loop begins.
  a_->timings = fast_timings();
  b_->timings = fast_timings();
  a_->start();
  b_->start();
  a_->save_vars(kDevEnv, Json::array({{{"key", "host"}, {"value", "looped"}, {"is_secret", false}}}));
  EXPECT_TRUE(eventually([&] { return vars(*b_) == "host|looped\n"; })) << vars(*b_);
  b_->save_vars(kDevEnv, Json::array({{{"key", "host"}, {"value", "back"}, {"is_secret", false}}}));
  EXPECT_TRUE(eventually([&] { return vars(*a_) == "host|back\n"; })) << vars(*a_);
  // The tick work ran too: the caches were refreshed.
  EXPECT_TRUE(eventually([&] { return a_->app->count("invitations:changed") > 0; }));
  a_->stop();
  b_->stop();

  // With a long timer, trigger_sync_now and set_app_focused(true) start a cycle through the
  // process-wide signal that every committed edit raises too.
  Instance c(fake_.url());
  c.timings.backoff_base = std::chrono::milliseconds(60000);
  c.timings.tick = std::chrono::milliseconds(60000);
  // With wake null this loop depends on the process-wide sync_wake_signal().
  c.wake = nullptr;
  // Emptying the process-wide signal discards the wake-ups raised by the edits earlier in this
  // test, which would otherwise start a cycle at once.
  korvelan::sync::sync_wake_signal().take();
  c.start();
  // Waiting lets requests from the loop's start land before the log is cleared, so lists() counts
  // only later ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fake_.control("clear_log");
  auto lists = [&] {
    int n = 0;
    for (const auto& r : fake_.log()) n += r["url"] == "/workspaces";
    return n;
  };
  // The assertion below reads asked and the server log's at field as milliseconds since the epoch,
  // so their difference is the delay from the command to the list request.
  const auto asked = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  c.call("trigger_sync_now");
  EXPECT_TRUE(eventually([&] { return lists() == 1; }, std::chrono::milliseconds(3000)));
  // The cycle waited for the real 400 ms debounce.
  for (const auto& r : fake_.log()) {
    if (r["url"] == "/workspaces") {
      EXPECT_GE(r["at"].get<long long>() - asked, 400);
    }
  }
  EXPECT_EQ(c.query("SELECT name FROM workspaces WHERE uuid = '" + std::string(kTeamWs) + "'"), "Team\n");
  c.call("set_app_focused", {{"focused", false}});
  // While unfocused nothing triggers a cycle: 600 ms pass with no new list request.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(lists(), 1);
  c.call("set_app_focused", {{"focused", true}});
  EXPECT_TRUE(eventually([&] { return lists() == 2; }, std::chrono::milliseconds(3000)));
  // Signed out: a wake-up runs no cycle.
  c.set_token(std::nullopt);
  c.call("trigger_sync_now");
  // With the token cleared, the wake-up must leave the list count at 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(lists(), 2);
}

}  // namespace
