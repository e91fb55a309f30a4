// An engine process killed (SIGKILL) at random points while it edits and syncs, 50 times over one
// database: every edit it acknowledged survives, and once a last run has drained the outbox the
// server's document (built by npm yjs from every update it was sent, repeats included) is the
// local document.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_server.hpp"
#include "support/child.hpp"
#include "support/files.hpp"

namespace ts = korvelan::test_support;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {
constexpr const char* kKillWs = "7a2d9c40-1b3e-4f5a-8c6d-2e9f0a1b3c50";
constexpr const char* kKillOrg = "0c9e8d7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";

// Two text columns of every row as a map (the variables of the database by default).
std::map<std::string, std::string> local_vars(const std::filesystem::path& path,
                                              const std::string& sql = "SELECT key, value FROM env_vars") {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::map<std::string, std::string> out;
  auto text = [&](int i) {
    auto* p = sqlite3_column_text(st, i);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  };
  while (sqlite3_step(st) == SQLITE_ROW) out[text(0)] = sqlite3_column_count(st) > 1 ? text(1) : std::string();
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::vector<std::string> peer_argv(const std::filesystem::path& db, const std::string& url) {
  return {KORVELAN_BINARY_DIR "/tests/sync/sync_engine_peer", db.string(), url, "tok", "--init", "--fast"};
}
}  // namespace

TEST(SyncEngineKill, KilledMidCycleLosesNoAcknowledgedEditAndEndsEqualToTheServer) {
  sync_test::FakeServer fake;
  ASSERT_TRUE(fake.running());
  fake.control("seed", {{"workspaces", {{{"uuid", kKillWs}, {"name", "Team"}, {"org_uuid", kKillOrg}}}}});
  ts::TempDir dir("korvelan-engine-kill-");
  const auto db = dir.path() / "korvelan.db";
  std::mt19937 rng(20261216);
  std::map<std::string, std::string> acknowledged;
  int next = 0;

  for (int run = 0; run < 50; ++run) {
    ts::Child peer(peer_argv(db, fake.url()), true);
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.read_line(20s).value_or(""), "ready") << "run " << run;
    // A few edits, each answered before the next; the kill lands during a later cycle or edit.
    const int edits = std::uniform_int_distribution<int>(1, 2)(rng);
    for (int e = 0; e < edits; ++e) {
      const std::string key = "k" + std::to_string(next++);
      ASSERT_TRUE(peer.write("edit " + key + " v" + std::to_string(run) + "\n"));
      for (;;) {
        auto line = peer.read_line(20s);
        ASSERT_TRUE(line.has_value()) << "no answer to " << key;
        if (line->rfind("ok " + key + " ", 0) == 0) {
          acknowledged[key] = "v" + std::to_string(run);
          break;
        }
        ASSERT_EQ(line->rfind("failed", 0), std::string::npos) << *line;
      }
    }
    // One more edit left unanswered, then the kill at a random point of what follows.
    ASSERT_TRUE(peer.write("edit k" + std::to_string(next++) + " late\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(rng)));
    ASSERT_EQ(::kill(peer.pid(), SIGKILL), 0);
    ASSERT_TRUE(peer.wait_exit(10s).has_value());
  }

  // A last run drains the outbox.
  ts::Child peer(peer_argv(db, fake.url()), true);
  ASSERT_EQ(peer.read_line(20s).value_or(""), "ready");
  bool drained = false;
  for (int i = 0; i < 200 && !drained; ++i) {
    ASSERT_TRUE(peer.write("pending\n"));
    auto line = peer.read_line(10s);
    ASSERT_TRUE(line.has_value());
    drained = *line == "pending 0";
    if (!drained) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(drained);
  ASSERT_TRUE(peer.write("quit\n"));
  ASSERT_EQ(peer.wait_exit(10s).value_or(-1), 0);

  // The server's document: every acknowledged edit, and the same variables as the local rows.
  auto doc = fake.control("docs")[kKillWs];
  std::map<std::string, std::string> server_vars;
  for (const auto& [uuid, v] : doc["env_vars"].items()) server_vars[v["key"].get<std::string>()] = v["value"].get<std::string>();
  for (const auto& [k, v] : acknowledged) {
    ASSERT_TRUE(server_vars.contains(k)) << k;
    EXPECT_EQ(server_vars[k], v) << k;
  }
  EXPECT_EQ(local_vars(db), server_vars);
  // Nothing is left to send, and the stored state went through every kill intact.
  EXPECT_EQ(local_vars(db, "SELECT 'n', COUNT(*) FROM pending_updates"), (std::map<std::string, std::string>{{"n", "0"}}));
  EXPECT_EQ(local_vars(db, "PRAGMA integrity_check").begin()->first, "ok");
}
