#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

#include "support/files.hpp"

namespace fs = std::filesystem;
namespace klog = korvelan::log;

namespace {

using korvelan::test_support::read_file;

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    klog::uninstall();
    dir_ = korvelan::test_support::per_test_dir("korvelan-log-");
    fs::remove_all(dir_);
    file_ = dir_ / "logs" / "korvelan.log";
  }
  void TearDown() override {
    klog::uninstall();
    fs::remove_all(dir_);
  }
  void install() { ASSERT_TRUE(klog::install({file_, klog::Console::None})); }
  void prefill(std::size_t bytes) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << std::string(bytes, 'x');
  }
  fs::path dir_, file_;
};

// The record written for a message of `n` bytes under target "t".
std::size_t record_size(std::size_t n) { return klog::format_record(0, klog::Level::Info, "t", std::string(n, 'm')).size(); }

}  // namespace

TEST(LogFormat, RecordLineInUtc) {
  EXPECT_EQ(klog::format_record(1700000000, klog::Level::Info, "korvelan_lib", "opening database at /x"),
            "[2023-11-14][22:13:20][INFO][korvelan_lib] opening database at /x\n");
  EXPECT_EQ(klog::format_record(0, klog::Level::Warn, "a::b", "w"), "[1970-01-01][00:00:00][WARN][a::b] w\n");
  EXPECT_EQ(klog::format_record(0, klog::Level::Error, "t", "bad \xFF byte"),
            "[1970-01-01][00:00:00][ERROR][t] bad \xEF\xBF\xBD byte\n");
}

TEST(LogFormat, ControlCharactersAreEscaped) {
  struct Case {
    std::string_view message, written;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"a\nb", "a\\nb"},
      {"cr\r lf\n tab\t", "cr\\r lf\\n tab\\t"},
      {"esc \x1b[31m red", "esc \\u001b[31m red"},
      {"nul \0 del \x7f"sv, "nul \\u0000 del \\u007f"},
      {"c1 \xC2\x85 \xC2\x9F kept \xC2\xA0", "c1 \\u0085 \\u009f kept \xC2\xA0"},
      {"bad \xFF\n", "bad \xEF\xBF\xBD\\n"},
      {"back\\slash stays", "back\\slash stays"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(klog::format_record(0, klog::Level::Info, "t", c.message),
              "[1970-01-01][00:00:00][INFO][t] " + std::string(c.written) + "\n");
  }
  EXPECT_EQ(klog::format_record(0, klog::Level::Info, "a\nb", "m"), "[1970-01-01][00:00:00][INFO][a\\nb] m\n");
}

TEST(LogFormat, LongRecordIsCutWithMarker) {
  const std::string prefix = "[1970-01-01][00:00:00][INFO][t] ";
  // Exactly at the bound: written as it is; one byte more: cut.
  const std::size_t fits = klog::kMaxRecordBytes - prefix.size() - 1;
  EXPECT_EQ(klog::format_record(0, klog::Level::Info, "t", std::string(fits, 'm')), prefix + std::string(fits, 'm') + "\n");
  const std::string over = klog::format_record(0, klog::Level::Info, "t", std::string(fits + 1, 'm'));
  EXPECT_EQ(over.size(), klog::kMaxRecordBytes);
  EXPECT_TRUE(over.ends_with("m [... cut from 8160 bytes]\n")) << over.substr(over.size() - 40);

  struct Case {
    const char* name;
    std::string message;
    std::string unit;  // the record body is made of whole copies of this
  };
  const Case cases[] = {
      {"escapes stay whole", std::string(5000, '\x01'), "\\u0001"},
      {"characters stay whole", [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "\xC3\xA9";
         return s;
       }(), "\xC3\xA9"},
      {"long message", std::string(1u << 20, 'x'), "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rec = klog::format_record(0, klog::Level::Info, "t", c.message);
    const std::string marker = fmt::format(" [... cut from {} bytes]\n", c.message.size());
    EXPECT_LE(rec.size(), klog::kMaxRecordBytes);
    ASSERT_TRUE(rec.starts_with(prefix));
    ASSERT_TRUE(rec.ends_with(marker));
    const std::string body = rec.substr(prefix.size(), rec.size() - prefix.size() - marker.size());
    EXPECT_EQ(body.size() % c.unit.size(), 0u);
    EXPECT_GT(body.size() + c.unit.size() + marker.size() + prefix.size(), klog::kMaxRecordBytes);
    for (std::size_t i = 0; i < body.size(); i += c.unit.size()) ASSERT_EQ(body.compare(i, c.unit.size(), c.unit), 0) << i;
  }
}

// A cut inside a word moves back to the space before it: the head of a URL with a password is
// not left without the "@" that redaction matches on.
TEST(LogFormat, CutInsideWordDropsTheWord) {
  const std::string prefix = "[1970-01-01][00:00:00][INFO][t] ";
  const std::string lead(klog::kMaxRecordBytes - prefix.size() - 30, 'a');
  const std::string rec =
      klog::format_record(0, klog::Level::Info, "t", lead + " https://user:hunter2hunter2hunter2@example.com/path");
  EXPECT_EQ(rec, prefix + lead + " [... cut from " + std::to_string(lead.size() + 52) + " bytes]\n");
  // Without a space shortly before the cut, the cut stays where it is.
  const std::string far = klog::format_record(0, klog::Level::Info, "t", "a " + std::string(20000, 'b'));
  EXPECT_EQ(far.size(), klog::kMaxRecordBytes);
}

TEST_F(LogFile, LevelsAndHeldRecords) {
  klog::warn("korvelan_lib", "before install {}", 1);
  klog::write(klog::Level::Debug, "korvelan_lib", "dropped");
  klog::debug("korvelan_lib", "dropped {}", 2);
  install();
  klog::info("korvelan_lib", "after {}", "install");
  klog::error("x::y", "err");
  klog::write(klog::Level::Trace, "x", "dropped");
  const std::string text = read_file(file_);
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[(WARN|INFO|ERROR)\]\[[a-z_:]+\] .*)");
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    got.push_back(l.substr(22));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"[WARN][korvelan_lib] before install 1", "[INFO][korvelan_lib] after install",
                                           "[ERROR][x::y] err"}));
}

TEST_F(LogFile, KeepOneRule) {
  const std::size_t rec = record_size(10);
  struct Case {
    const char* name;
    std::optional<std::size_t> existing;  // bytes in the file before install
    std::size_t message;                  // message length of the one record logged
    std::size_t expected_size;            // file size afterwards
  };
  const Case cases[] = {
      {"no file", std::nullopt, 10, rec},
      {"small file appended", 100, 10, 100 + rec},
      {"record reaching the limit exactly is appended", klog::kMaxFileBytes - rec, 10, klog::kMaxFileBytes},
      {"39999 bytes then a record: restarted", 39999, 10, rec},
      {"exactly the limit at start: restarted", klog::kMaxFileBytes, 10, rec},
      {"over the limit at start: restarted", klog::kMaxFileBytes + 500, 10, rec},
      // A record over the bound is cut, so the history before it stays.
      {"huge record cut and appended", 100, 50000, 100 + klog::kMaxRecordBytes},
      {"record of a 40000-byte name after history", 30000, 40000, 30000 + klog::kMaxRecordBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    klog::uninstall();
    fs::remove_all(dir_);
    if (c.existing) prefill(*c.existing);
    install();
    klog::info("t", "{}", std::string(c.message, 'm'));
    EXPECT_EQ(fs::file_size(file_), c.expected_size);
  }
}

TEST_F(LogFile, FileIsOwnerOnly) {
  auto mode = [&] { return fs::status(file_).permissions() & fs::perms::all; };
  const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  install();
  klog::info("t", "x");
  EXPECT_EQ(mode(), owner_rw);
  klog::uninstall();
  // A looser file found at start is narrowed; a file started anew is created owner-only.
  fs::permissions(file_, fs::perms::all);
  install();
  EXPECT_EQ(mode(), fs::perms::owner_all);
  for (int i = 0; i < 7; ++i) klog::info("t", "{}", std::string(klog::kMaxRecordBytes, 'x'));
  EXPECT_LT(fs::file_size(file_), klog::kMaxFileBytes);
  EXPECT_EQ(mode(), owner_rw);
}

TEST_F(LogFile, FileKeepsUnderLimitOverManyRecords) {
  install();
  for (int i = 0; i < 2000; ++i) {
    klog::info("t", "record number {}", i);
    ASSERT_LE(fs::file_size(file_), klog::kMaxFileBytes);
  }
  const std::string text = read_file(file_);
  EXPECT_NE(text.find("record number 1999\n"), std::string::npos);
  EXPECT_EQ(text.find("record number 0\n"), std::string::npos);
}

// A line feed in a logged name cannot forge a second record.
TEST_F(LogFile, InjectedLineStaysInItsRecord) {
  install();
  klog::info("korvelan_lib::commands::workspaces", "duplicate_workspace: name={}",
             "x\n[2026-01-01][00:00:00][ERROR][korvelan_lib] forged\r\n");
  const std::string text = read_file(file_);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(text.ends_with("name=x\\n[2026-01-01][00:00:00][ERROR][korvelan_lib] forged\\r\\n\n")) << text;
}

TEST_F(LogFile, ConcurrentRecordsStayWholeLines) {
  install();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) klog::info("t", "thread {} line {} \xC3\x28 end", t, i);
    });
  for (auto& th : threads) th.join();
  const std::string text = read_file(file_);
  EXPECT_TRUE(korvelan::text::is_valid_utf8(text));
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) EXPECT_TRUE(l.ends_with(" end")) << l;
}

// The headless driver keeps standard output for its protocol: with the stderr switch no record
// reaches fd 1.
TEST_F(LogFile, ConsoleSwitchSendsRecordsToStderr) {
  const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
  fs::create_directories(dir_);
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  const int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fo, 1);
  ::dup2(fe, 2);
  (void)klog::install({file_, klog::Console::Stderr});
  klog::info("korvelan_lib", "to the side channel");
  klog::uninstall();
  (void)klog::install({std::nullopt, klog::Console::Stdout});
  klog::warn("korvelan_lib", "to stdout");
  klog::uninstall();
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(fo);
  ::close(fe);
  ::close(saved_out);
  ::close(saved_err);
  const std::string o = read_file(out), e = read_file(err);
  EXPECT_EQ(e.find("to stdout"), std::string::npos);
  EXPECT_NE(e.find("[INFO][korvelan_lib] to the side channel\n"), std::string::npos);
  EXPECT_EQ(o.find("side channel"), std::string::npos);
  EXPECT_NE(o.find("[WARN][korvelan_lib] to stdout\n"), std::string::npos);
  EXPECT_NE(read_file(file_).find("to the side channel"), std::string::npos);
}
