// A process killed (SIGKILL) right after a synced edit answered keeps the edit: its row, its
// queued update and a stored document state that holds it, with the database in WAL mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crdt/doc.hpp"
#include "support/child.hpp"
#include "support/driver.hpp"

namespace ts = korvelan::test_support;
namespace crdt = korvelan::crdt;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Used both as the uuid of the inserted workspace row and in the queries that read its queue and
// stored state.
constexpr const char* kWs = "0b7f4a10-5c2e-4d8a-9e61-3f2a7c9d1e40";

// Opens the database file directly through SQLite, outside the driver, and returns column 0 of
// each result row as raw bytes; open or prepare failures are recorded as test failures rather than
// ending the test.
std::vector<Bytes> blobs(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::vector<Bytes> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
    out.emplace_back(p, p + sqlite3_column_bytes(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

}  // namespace

TEST(SyncedEditKill, AnsweredEditSurvivesSigkill) {
  ts::TempDir dir("korvelan-synced-kill-");
  ts::run_driver_ok(dir.path(), "");
  ts::driver_sql(dir.path(), std::string("INSERT INTO workspaces (id, name, position, uuid, org_uuid) VALUES (2, 'Team', 1, '") +
                                 kWs + "', 'org-1');"
                                 "INSERT INTO environments (id, name, position, workspace_id, uuid) VALUES "
                                 "(30, 'Dev', 0, 2, 'e0000000-0000-4000-8000-0000000000aa');"
                                 "INSERT INTO env_vars (env_id, key, value, is_secret, position, uuid) VALUES "
                                 "(30, 'host', 'dev.test', 0, 0, 'ev000000-0000-4000-8000-0000000000aa');");
  // WAL mode is a precondition here, because the survival check below relies on the commits still
  // sitting in the -wal file after the kill.
  EXPECT_EQ(ts::driver_query(dir.path(), "PRAGMA journal_mode"), "wal\n");

  // XDG_DATA_HOME points the driver at the data under the temporary directory, so it works on the
  // rows inserted above.
  ts::Child driver({"env", "XDG_DATA_HOME=" + (dir.path() / "data").string(), KORVELAN_BINARY_DIR "/korvelan-driver"}, true);
  ASSERT_TRUE(driver.started());
  // Sends one save command as a JSON line and reads lines until the reply carrying the same id
  // arrives, waiting up to 20 s for each line; the reply must report ok.
  auto save = [&](int id, const std::string& value) {
    const nlohmann::json line = {{"id", id},
                                 {"cmd", "save_env_vars"},
                                 {"args", {{"envId", 30}, {"vars", {{{"key", "host"}, {"value", value}, {"is_secret", false}}}}}}};
    ASSERT_TRUE(driver.write(line.dump() + "\n"));
    for (;;) {
      auto reply = driver.read_line(std::chrono::seconds(20));
      ASSERT_TRUE(reply.has_value()) << "no answer to edit " << id;
      auto j = nlohmann::json::parse(*reply, nullptr, false);
      if (!j.is_object() || !j.contains("id")) continue;  // an event
      ASSERT_EQ(j["id"], id);
      ASSERT_TRUE(j["ok"].get<bool>()) << *reply;
      return;
    }
  };
  save(1, "first.test");
  save(2, "killed.test");
  // The kill is sent only after the second edit was answered, so the process gets no chance to run
  // any shutdown step.
  ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
  ASSERT_TRUE(driver.wait_exit(std::chrono::seconds(10)).has_value());

  // The last commits are still in the log, which the next open reads.
  const auto db_path = ts::driver_db_path(dir.path());
  // The -wal file still existing shows the last commits were not folded into the main file before
  // the process died.
  ASSERT_TRUE(std::filesystem::exists(db_path.string() + "-wal"));
  EXPECT_EQ(ts::driver_query(dir.path(), "SELECT value FROM env_vars WHERE uuid = 'ev000000-0000-4000-8000-0000000000aa'"),
            "killed.test\n");
  EXPECT_EQ(ts::driver_query(dir.path(), "PRAGMA integrity_check"), "ok\n");
  auto payloads = blobs(db_path, std::string("SELECT payload FROM pending_updates WHERE workspace_uuid = '") + kWs +
                                     "' ORDER BY seq");
  // One queued update per answered save.
  ASSERT_EQ(payloads.size(), 2u);
  auto state = blobs(db_path, std::string("SELECT ydoc_state FROM workspaces WHERE uuid = '") + kWs + "'");
  ASSERT_EQ(state.size(), 1u);

  // The stored state is the document the queued updates give, and it holds the last edit.
  crdt::Doc stored(1), replayed(2);
  ASSERT_TRUE(stored.apply_update_v1(state[0]).has_value());
  for (const auto& p : payloads) ASSERT_TRUE(replayed.apply_update_v1(p).has_value());
  // No pending entries means the saved state applied without any missing dependency.
  EXPECT_FALSE(stored.has_pending());
  EXPECT_EQ(stored.to_json(), replayed.to_json());
  auto var = stored.root_map("env_vars")->get("ev000000-0000-4000-8000-0000000000aa");
  ASSERT_TRUE(var.has_value());
  EXPECT_EQ(*var->as_map()->get("value")->as_string(), "killed.test");
  // Re-encoding the stored doc gives exactly the bytes of the ydoc_state column.
  EXPECT_EQ(stored.encode_state_as_update().value(), state[0]);
}
