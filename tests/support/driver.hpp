#pragma once
// One run of the headless driver over a batch of protocol lines, and SQL on the database file it
// keeps, for the tests that drive it from outside.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.hpp"

namespace korvelan::test_support {

// The driver's own folder under a run folder's data directory (XDG_DATA_HOME=<dir>/data).
inline std::filesystem::path driver_app_dir(const std::filesystem::path& dir) {
  return dir / "data" / "com.korvelan.desktop";
}
inline std::filesystem::path driver_db_path(const std::filesystem::path& dir) { return driver_app_dir(dir) / "korvelan.db"; }

struct DriverRun {
  int status;  // the exit code; 128 + the signal when a signal ended it
  std::string out;
  std::string err;
};

// Runs korvelan-driver once with XDG_DATA_HOME=<dir>/data over `input`, through <dir>/in, <dir>/out
// and <dir>/err. `env` goes to env(1) before the data folder (`-u NAME`, `NAME='value'`);
// `wrapper` is a command line the driver runs under (strace).
inline DriverRun run_driver(const std::filesystem::path& dir, const std::string& input, const std::string& env = "",
                            const std::string& wrapper = "") {
  std::ofstream(dir / "in") << input;
  const std::string cmd = "env " + env + " XDG_DATA_HOME='" + (dir / "data").string() + "' " + wrapper + " '" +
                          KORVELAN_BINARY_DIR "/korvelan-driver' < '" + (dir / "in").string() + "' > '" +
                          (dir / "out").string() + "' 2> '" + (dir / "err").string() + "'";
  const int status = std::system(cmd.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(dir / "out"), read_file(dir / "err")};
}

// A run that must end with 0 (its log is the failure message); its standard output.
inline std::string run_driver_ok(const std::filesystem::path& dir, const std::string& input) {
  DriverRun r = run_driver(dir, input);
  EXPECT_EQ(r.status, 0) << r.err;
  return std::move(r.out);
}

// Runs `sql` (one or more statements) on the driver's database under `dir`; the last inserted row id.
inline std::int64_t driver_sql(const std::filesystem::path& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(driver_db_path(dir).c_str(), &db), SQLITE_OK) << driver_db_path(dir);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << "\n" << sql;
  sqlite3_free(err);
  const std::int64_t id = sqlite3_last_insert_rowid(db);
  sqlite3_close(db);
  return id;
}

// The rows of one query on the driver's database under `dir`: columns "|"-separated as text
// (NULL for null), one row per line.
inline std::string driver_query(const std::filesystem::path& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(driver_db_path(dir).c_str(), &db), SQLITE_OK) << driver_db_path(dir);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  std::string out;
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* v = sqlite3_column_text(st, i);
      out += (i ? "|" : "") + std::string(v ? reinterpret_cast<const char*>(v) : "NULL");
    }
    out += "\n";
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// A test with a fresh folder of its own for driver runs, removed when the test ends.
class DriverBatchTest : public ::testing::Test {
 protected:
  explicit DriverBatchTest(const std::string& prefix) : dir_(prefix) {}

  // The standard output of one run that must succeed.
  std::string run_batch(const std::string& input) { return run_driver_ok(dir_.path(), input); }
  // The standard error of the last run.
  std::string err_log() const { return read_file(dir_ / "err"); }
  std::int64_t sql(const std::string& statement) { return driver_sql(dir_.path(), statement); }
  std::string query(const std::string& statement) { return driver_query(dir_.path(), statement); }

  TempDir dir_;
};

}  // namespace korvelan::test_support
