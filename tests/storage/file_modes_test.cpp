// The database runs with a write-ahead log, and its log and shared-memory index are the owner's
// alone like the database file; looser modes left by an earlier run are narrowed on open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "db/connection.hpp"
#include "db/schema.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
namespace db = korvelan::db;

TEST(DatabaseFiles, LogAndIndexAreOwnerOnly) {
  korvelan::test_support::TempDir dir("korvelan-db-modes-");
  const fs::path file = dir / "korvelan.db";
  const mode_t old_mask = ::umask(022);  // what SQLite's 0644 would leave open
  auto conn = db::open_database(file);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  ASSERT_TRUE(db::init_schema(*conn).has_value());
  ASSERT_TRUE(conn->execute("INSERT INTO workspaces (name) VALUES ('w')").has_value());
  EXPECT_EQ(conn->query_row<std::string>("PRAGMA journal_mode", {}, [](const db::Row& r) { return r.get<std::string>(0); }).value(),
            "wal");
  EXPECT_EQ(conn->query_row<std::int64_t>("PRAGMA synchronous", {}, [](const db::Row& r) { return r.get<std::int64_t>(0); }).value(),
            1);  // NORMAL
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path p = file.string() + suffix;
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(mode(p), rw) << p;
  }
  // Files of a run that did not close (the first connection stays open) with looser modes.
  for (const char* suffix : {"-wal", "-shm"}) fs::permissions(file.string() + suffix, rw | fs::perms::group_read | fs::perms::others_read);
  auto second = db::open_database(file);
  ASSERT_TRUE(second.has_value()) << second.error();
  for (const char* suffix : {"-wal", "-shm"}) EXPECT_EQ(mode(file.string() + suffix), rw) << suffix;
  ::umask(old_mask);
}
