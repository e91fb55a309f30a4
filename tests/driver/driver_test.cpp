// Start-up through the headless driver: a real data directory, a real database file, the log.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/driver.hpp"
#include "support/sanitizer.hpp"
#include "korvelan_version.hpp"

namespace fs = std::filesystem;

namespace {

using korvelan::test_support::DriverRun;
using korvelan::test_support::read_file;

class DriverTest : public korvelan::test_support::DriverBatchTest {
 protected:
  DriverTest() : DriverBatchTest("korvelan-driver-") {}

  // Runs the driver without the server-choice variables of the calling shell, with the given
  // extra environment assignments. `wrapper` is a command line the driver runs under (strace).
  DriverRun run(const std::string& input, const std::string& env = "", const std::string& wrapper = "") {
    return korvelan::test_support::run_driver(dir_.path(), input, "-u KORVELAN_ENV -u KORVELAN_SERVER_URL " + env,
                                              wrapper);
  }

  fs::path app_dir() const { return korvelan::test_support::driver_app_dir(dir_.path()); }

  // Every row of every table, as text, to compare two states of the database.
  std::string dump_db() {
    std::string out;
    std::istringstream tables(query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"));
    for (std::string t; std::getline(tables, t);) out += "#" + t + "\n" + query("SELECT * FROM \"" + t + "\"");
    return out;
  }
};

}  // namespace

TEST_F(DriverTest, ProtocolAnswersAndNotFound) {
  auto r = run(
      "{\"id\":1,\"cmd\":\"get_os\",\"args\":{}}\n"
      "{\"id\":2,\"cmd\":\"Get_os\",\"args\":{}}\n"
      "{\"id\":3,\"cmd\":\"get_os \",\"args\":{}}\n"
      "{\"id\":4,\"cmd\":\"get_server_target\",\"args\":{}}\n"
      "{\"id\":5,\"cmd\":\"get_os\",\"bytes\":\"AAEC\"}\n",
      "KORVELAN_ENV=' local '");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"id\":1,\"ok\":true,\"value\":\"linux\"}\n"
            "{\"id\":2,\"ok\":false,\"error\":\"Command Get_os not found\"}\n"
            "{\"id\":3,\"ok\":false,\"error\":\"Command get_os  not found\"}\n"
            "{\"id\":4,\"ok\":true,\"value\":{\"url\":\"http://localhost:8082\",\"label\":\"local\"}}\n"
            "{\"id\":5,\"ok\":true,\"value\":\"linux\"}\n");
}

TEST_F(DriverTest, FreshStartCreatesDatabaseAndLogsInOrder) {
  auto r = run("");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(app_dir() / "korvelan.db"));
  std::string dump = dump_db();
  for (const char* t : {"workspaces", "folders", "requests", "request_headers", "request_params", "folder_vars",
                        "environments", "env_vars", "cookies", "client_certificates", "request_history",
                        "oauth_tokens", "account", "org_membership_cache", "pending_updates", "ui_state"}) {
    EXPECT_NE(dump.find(std::string("#") + t + "\n"), std::string::npos) << t;
  }
  EXPECT_NE(dump.find("#workspaces\n1|Default|"), std::string::npos) << dump;

  std::string log = read_file(app_dir() / "logs" / "korvelan.log");
  std::istringstream lines(log);
  std::vector<std::string> messages;
  for (std::string line; std::getline(lines, line);) {
    // [YYYY-MM-DD][HH:MM:SS][LEVEL][target] message
    ASSERT_GE(line.size(), 23u) << line;
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line.substr(11, 2), "][");
    EXPECT_EQ(line.substr(21, 2), "][");
    messages.push_back(line.substr(line.find("] ", 23) + 2));
  }
  ASSERT_GE(messages.size(), 3u) << log;
  const std::string starting = "korvelan " + std::string(korvelan::kVersion) + " starting";
  EXPECT_EQ(messages[0], starting);
  EXPECT_EQ(messages[1], "opening database at " + (app_dir() / "korvelan.db").string());
  EXPECT_EQ(messages[2], "database initialized");
  EXPECT_NE(log.find("[INFO][korvelan_lib] " + starting + "\n"), std::string::npos);
  // The console copy goes to standard error, never into the protocol.
  EXPECT_NE(r.err.find(starting), std::string::npos);
  EXPECT_EQ(r.out, "");
}

TEST_F(DriverTest, SecondStartChangesNoRow) {
  ASSERT_EQ(run("").status, 0);
  std::string first = dump_db();
  ASSERT_EQ(run("").status, 0);
  EXPECT_EQ(dump_db(), first);
}

// Syncs of a start, counted by strace: a fresh profile commits its schema once; a start on a
// profile already set up (folders in workspaces, requests in folders) writes nothing.
TEST_F(DriverTest, StartUpSyncsCountedWithStrace) {
  KORVELAN_SKIP_UNDER_SANITIZER();
  if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const fs::path trace = dir_ / "strace.txt";
  auto syncs = [&] {
    fs::remove(trace);
    auto r = run("", "", "strace -f -c -e trace=fdatasync,fsync -o '" + trace.string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    // Summary lines: "% time  seconds  usecs/call  calls  [errors]  syscall"; none when no call.
    long calls = 0;
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
      if (w.size() >= 5 && (w.back() == "fdatasync" || w.back() == "fsync")) calls += std::stol(w[3]);
    }
    return calls;
  };
  const long fresh = syncs();
  EXPECT_LE(fresh, 8);
  EXPECT_GT(fresh, 0);

  sql("INSERT INTO workspaces (id, name) VALUES (2, 'second');"
      "INSERT INTO folders (id, name, workspace_id) VALUES (1, 'a', 1), (2, 'b', 2);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
      "INSERT INTO requests (name, method, url, folder_id, workspace_id) "
      "SELECT 'r' || i, 'GET', 'http://x/' || i, 1 + i % 2, 1 + i % 2 FROM n;"
      "INSERT INTO environments (name) VALUES ('env');");
  EXPECT_GT(syncs(), 0);  // this start gives the new rows their slugs and uuids
  EXPECT_EQ(syncs(), 0);
}

// The data directory, the database and the log are the owner's alone after a fresh start, and
// looser modes found at a later start are narrowed.
TEST_F(DriverTest, FilesAreOwnerOnly) {
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  ASSERT_EQ(run("").status, 0);
  EXPECT_EQ(mode(app_dir()), fs::perms::owner_all);
  EXPECT_EQ(mode(app_dir() / "korvelan.db"), rw);
  EXPECT_EQ(mode(app_dir() / "logs" / "korvelan.log"), rw);

  const auto loose = fs::perms::group_read | fs::perms::others_read;
  fs::permissions(app_dir(), fs::perms::owner_all | loose | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(app_dir() / "korvelan.db", rw | loose);
  fs::permissions(app_dir() / "logs" / "korvelan.log", rw | loose);
  ASSERT_EQ(run("").status, 0);
  EXPECT_EQ(mode(app_dir()), fs::perms::owner_all);
  EXPECT_EQ(mode(app_dir() / "korvelan.db"), rw);
  EXPECT_EQ(mode(app_dir() / "logs" / "korvelan.log"), rw);
}

// A 100 MiB argument passes from the input line to the handler and back into the answer
// without being copied at every step. Peak memory of the driver, from the kernel's count.
TEST_F(DriverTest, LargeArgumentPeakMemory) {
  KORVELAN_SKIP_UNDER_SANITIZER();
  const std::size_t size = std::size_t{100} << 20;
  auto r = run("{\"id\":1,\"cmd\":\"create_workspace\",\"args\":{\"name\":\"" + std::string(size, 'n') + "\"}}\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\"id\":1,\"ok\":true,\"value\":{\"id\":2,\"name\":\"nnnn"));
  EXPECT_GT(r.out.size(), size);
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  const double peak = static_cast<double>(usage.ru_maxrss) * 1024;
  std::printf("peak %.0f MiB for a %zu MiB argument (%.2f times)\n", peak / (1 << 20), size >> 20, peak / size);
  // It was 9.2 times before the argument path stopped copying, 3.1 while the answer still
  // copied the name; now the line and its parsed value, or the value and the answer text, are
  // the most held at once.
  EXPECT_LT(peak, 3.0 * static_cast<double>(size));
}

TEST_F(DriverTest, DataDirectoryThatIsAFileEndsStartUp) {
  fs::create_directories(dir_ / "data");
  std::ofstream(app_dir()) << "not a directory";
  auto r = run("{\"id\":1,\"cmd\":\"get_os\"}\n");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Failed to setup app: error encountered during setup hook: File exists (os error 17)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(DriverTest, TelemetryOptInReadError) {
  ASSERT_EQ(run("").status, 0);
  sql("INSERT INTO ui_state(key, value) VALUES ('telemetry_opt_in', X'74727565')");
  auto r = run("{\"id\":1,\"cmd\":\"get_os\"}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("[WARN][korvelan_lib] telemetry_opt_in read error: Invalid column type Blob at index: 0, "
                       "name: value"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "{\"id\":1,\"ok\":true,\"value\":\"linux\"}\n");
}
