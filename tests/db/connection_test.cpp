/*
 * Drives the SQLite connection wrapper against real files in a fresh directory per test. It covers
 * how a database is opened, its file modes, parameter binding and typed column reads with their
 * fixed error texts, the statement cache, the id helpers and transactions that roll back on
 * failure. A last test puts a connection behind a mutex that poisons when a holder throws. Errors
 * come back as text, so most checks compare exact messages.
 */
#include <fmt/format.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "db/access.hpp"
#include "db/connection.hpp"
#include "db_fixture.hpp"
#include "platform/runtime/poison.hpp"
#include "platform/text/ids.hpp"

using namespace korvelan;
using namespace korvelan::db;

using ConnectionTest = DbDir;

TEST_F(ConnectionTest, OpenUsesTheFixedFlagsAndBusyTimeout) {
  auto c = open();
  // A URI file name is accepted, which needs SQLITE_OPEN_URI.
  auto uri = open_database("file:" + file("uri.db").string() + "?cache=private");
  ASSERT_TRUE(uri) << uri.error();
  EXPECT_TRUE(std::filesystem::exists(file("uri.db")));
  // Extended result codes are on: a unique violation reports SQLITE_CONSTRAINT_UNIQUE.
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (k TEXT UNIQUE)"));
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1)", {"a"}));
  auto dup = c.execute("INSERT INTO t VALUES (?1)", {"a"});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().starts_with("UNIQUE constraint failed")) << dup.error();
  EXPECT_EQ(sqlite3_extended_errcode(c.raw()), SQLITE_CONSTRAINT_UNIQUE);

  // The parent directory is not created, so the open fails with SQLite's own message.
  auto bad = open_database(dir_ / "missing-dir" / "x.db");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unable to open database file");
}

TEST_F(ConnectionTest, DatabaseAndJournalAreOwnerOnly) {
  namespace fs = std::filesystem;
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  {
    auto c = open();
    // A newly created database file gets mode 0600.
    EXPECT_EQ(mode(file()), fs::perms::owner_read | fs::perms::owner_write);
    // A journal made during a write transaction takes the mode of the database.
    ASSERT_TRUE(c.execute_batch("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1);"));
    // A -journal file during the open transaction shows the connection uses a rollback journal.
    ASSERT_TRUE(fs::exists(file("korvelan.db-journal")));
    EXPECT_EQ(mode(file("korvelan.db-journal")), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(c.execute_batch("COMMIT"));
  }
  // Files left with looser modes are narrowed when the database is opened.
  std::ofstream(file("korvelan.db-journal")) << "";
  fs::permissions(file(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(file("korvelan.db-journal"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_all);
  auto c = open();
  // Only group and other bits are removed: the file set to 0744 becomes 0700, keeping the owner's
  // execute bit, and the 0670 journal becomes 0600.
  EXPECT_EQ(mode(file()), fs::perms::owner_all);
  EXPECT_EQ(mode(file("korvelan.db-journal")), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConnectionTest, ParametersAndTypedReads) {
  auto c = open();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE v (i INTEGER, t TEXT, r REAL, b BLOB, n TEXT)"));
  const std::string with_nul("a\0b", 3);
  const Blob blob{0, 1, 255};
  std::optional<std::string> none;
  // The text with an inner NUL must round-trip whole, so its full length is bound rather than read
  // up to the NUL. The empty optional binds NULL.
  ASSERT_TRUE(c.execute("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5)", {std::int64_t{1} << 40, with_nul, 2.5, blob, none}));
  EXPECT_EQ(c.last_insert_rowid(), 1);
  // true and the integer 1 both bind as integers. The 1 lands in column r, whose REAL affinity
  // stores it as 1.0.
  ASSERT_TRUE(c.execute("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5)", {true, "x", 1, Blob{}, std::optional<std::string>("y")}));

  using Cols = std::tuple<std::int64_t, std::string, double, Blob, std::optional<std::string>>;
  auto row = c.query_row<Cols>("SELECT i, t, r, b, n FROM v WHERE rowid = 1", {}, [](const Row& r) {
    return r.get_all<std::int64_t, std::string, double, Blob, std::optional<std::string>>();
  });
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(std::get<0>(*row), std::int64_t{1} << 40);
  EXPECT_EQ(std::get<1>(*row), with_nul);
  EXPECT_EQ(std::get<2>(*row), 2.5);
  EXPECT_EQ(std::get<3>(*row), blob);
  EXPECT_FALSE(std::get<4>(*row));
  EXPECT_EQ(*c.query_row<bool>("SELECT i FROM v WHERE rowid = 2", {}, [](const Row& r) { return r.get<bool>(0); }), true);
  // Empty values stay empty values, not NULL.
  ASSERT_TRUE(c.execute("INSERT INTO v (t, b) VALUES (?1, ?2)", {std::string_view(), Blob{}}));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM v WHERE t = '' AND typeof(b) = 'blob' AND length(b) = 0"), 1);

  // Wrong storage types and missing rows give the fixed texts.
  struct Case {
    std::string sql;
    std::string error;
    // Chooses the reader: true reads column 0 as text, false reads it as a 64-bit integer and
    // turns it into text.
    bool text;
  };
  // Reads never convert between storage types: NULL, integer, text or REAL read as the wrong type
  // fail. The message names the column by its alias, as "name" in the first case.
  const Case cases[] = {
      {"SELECT n AS name FROM v WHERE rowid = 1", "Invalid column type Null at index: 0, name: name", true},
      {"SELECT i, t FROM v WHERE rowid = 1", "Invalid column type Integer at index: 0, name: i", true},
      {"SELECT t FROM v WHERE rowid = 1", "Invalid column type Text at index: 0, name: t", false},
      {"SELECT r FROM v WHERE rowid = 1", "Invalid column type Real at index: 0, name: r", false},
      {"SELECT i FROM v WHERE rowid = 99", "Query returned no rows", false},
  };
  for (const auto& k : cases) {
    auto r = k.text ? c.query_row<std::string>(k.sql, {}, [](const Row& r) { return r.get<std::string>(0); })
                    : c.query_row<std::string>(k.sql, {}, [](const Row& r) -> Result<std::string> {
                        auto v = r.get<std::int64_t>(0);
                        if (!v) return fail(v.error());
                        return std::to_string(*v);
                      });
    ASSERT_FALSE(r) << k.sql;
    EXPECT_EQ(r.error(), k.error);
  }
  // Reading several columns stops at the first one of the wrong type and names it.
  auto mixed = c.query_row<std::tuple<std::int64_t, std::int64_t>>(
      "SELECT i, t FROM v WHERE rowid = 1", {}, [](const Row& r) { return r.get_all<std::int64_t, std::int64_t>(); });
  EXPECT_EQ(mixed.error(), "Invalid column type Text at index: 1, name: t");
  auto count_err = c.execute("INSERT INTO v (i) VALUES (?1)", {1, 2});
  // The parameter count is checked against the statement before it runs.
  EXPECT_EQ(count_err.error(), "Wrong number of parameters passed to query. Got 2, needed 1");
  auto missing = c.execute("INSERT INTO nowhere VALUES (1)");
  EXPECT_EQ(missing.error(), "no such table: nowhere");
}

TEST_F(ConnectionTest, CachedStatementsAreReusedAndReset) {
  auto c = open();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  sqlite3_stmt* first = nullptr;
  {
    auto st = c.prepare("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(st);
    first = st->raw();
    ASSERT_TRUE(*st->step());  // left mid-iteration: must be reset when returned
  }
  auto st = c.prepare("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(st);
  // Returning the handle puts the statement back in the cache, so the same SQL gets the same
  // sqlite3_stmt again. It has been reset to before the first row, so collect_ids sees 1, 2, 3.
  EXPECT_EQ(st->raw(), first);
  auto ids = collect_ids(*st);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{1, 2, 3}));
  // While one handle is out, the same SQL gets its own statement.
  auto other = c.prepare("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(other);
  EXPECT_NE(other->raw(), first);
  // Trailing statements are refused rather than dropped, and execute refuses SQL that yields rows.
  EXPECT_EQ(c.prepare("SELECT 1; SELECT 2").error(), "Multiple statements provided");
  EXPECT_EQ(c.execute("SELECT x FROM t").error(), "Execute returned results - did you mean to call query?");
}

TEST_F(ConnectionTest, IdHelpers) {
  EXPECT_TRUE(id_placeholders(0).empty());
  // Placeholders are numbered from 1, and zero ids give an empty list.
  EXPECT_EQ(id_placeholders(1), std::vector<std::string>{"?1"});
  EXPECT_TRUE(id_placeholder_list(12).ends_with("?11, ?12"));
  EXPECT_EQ(id_placeholder_list(3), "?1, ?2, ?3");

  auto c = open();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER); INSERT INTO t VALUES (1,1),(2,2),(3,3);"));
  const std::int64_t three[] = {1, 2, 3};
  // Three ids against two placeholders fail before anything is deleted, as the unchanged count
  // shows.
  auto wrong = execute_with_ids(c, "DELETE FROM t WHERE id IN (?1, ?2)", three);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Wrong number of parameters passed to query. Got 3, needed 2");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM t"), 3);
  auto n = execute_with_ids(c, fmt::format("DELETE FROM t WHERE id IN ({})", id_placeholder_list(2)),
                            std::span<const std::int64_t>(three, 2));
  ASSERT_TRUE(n);
  // The result is the number of rows changed.
  EXPECT_EQ(*n, 2u);

  ASSERT_TRUE(c.execute_batch("CREATE TABLE u (id INTEGER); INSERT INTO u VALUES (5), (NULL), (7);"));
  auto st = c.prepare("SELECT id FROM u ORDER BY rowid");
  auto ids = collect_ids(*st);
  ASSERT_FALSE(ids);
  // collect_ids returns the typed-read error for the NULL in the second row instead of skipping
  // it.
  EXPECT_EQ(ids.error(), "Invalid column type Null at index: 0, name: id");

  const std::string a = new_uuid(), b = new_uuid();
  EXPECT_NE(a, b);
  EXPECT_TRUE(text::is_uuid_text(a));
  // Index 14 of the 36-character text is the UUID version digit, 4 for random ids.
  EXPECT_EQ(a[14], '4');
}

TEST_F(ConnectionTest, TransactionsRollBackOnFailure) {
  auto c = open();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (k TEXT UNIQUE)"));
  // The second insert breaks the UNIQUE key. with_transaction returns that error unchanged and
  // rolls back the first insert too.
  auto r = with_transaction(c, [](Connection& c) -> Result<std::size_t> {
    if (auto a = c.execute("INSERT INTO t VALUES ('a')"); !a) return a;
    return c.execute("INSERT INTO t VALUES ('a')");
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("UNIQUE constraint failed"));
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM t"), 0);
  ASSERT_TRUE(with_transaction(c, [](Connection& c) { return c.execute("INSERT INTO t VALUES ('b')"); }));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM t"), 1);
}

TEST_F(ConnectionTest, FailedCommitRollsBackAndReturnsCommitError) {
  auto c = open();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);"));
  sqlite3_busy_timeout(c.raw(), 50);  // keep the test short; the real timeout is 5000 ms
  // Another process-like connection holds a read lock, so COMMIT cannot get its exclusive lock.
  auto reader = open();
  // Stepping once inside an open read transaction holds a shared lock on the file until the reader
  // ends it.
  ASSERT_TRUE(begin(reader));
  auto rd = reader.prepare("SELECT x FROM t");
  ASSERT_TRUE(*rd->step());

  ASSERT_TRUE(begin(c));
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (2)"));
  auto committed = commit(c);
  ASSERT_FALSE(committed);
  // The busy timeout runs out and commit reports SQLite's message. It then rolls back, so no
  // transaction is left open.
  EXPECT_EQ(committed.error(), "database is locked");
  EXPECT_FALSE(c.in_transaction());

  { auto done = std::move(*rd); }
  rollback(reader);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM t"), 1);  // the insert is gone
  ASSERT_TRUE(begin(c));                              // and the next BEGIN works
  ASSERT_TRUE(commit(c));
}

TEST_F(ConnectionTest, PoisonedDatabaseLock) {
  runtime::PoisonMutex<Connection> db(open());
  {
    auto g = db.lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE((*g)->execute_batch("CREATE TABLE t (x INTEGER)"));
  }
  std::thread failing([&] {
    try {
      auto g = db.lock();
      (void)(*g)->execute("INSERT INTO t VALUES (1)");
      // Leaving the guard's scope by an exception poisons the mutex; the catch only keeps the
      // thread from terminating the process.
      throw std::runtime_error("task failed while holding the lock");
    } catch (const std::exception&) {
    }
  });
  failing.join();
  // Poisoning lasts: each later lock attempt fails with the same text, not only the first.
  for (int i = 0; i < 2; ++i) {
    auto g = db.lock();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), std::string(kPoisonedLock));
  }
}
