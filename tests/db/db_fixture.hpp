#pragma once
// A fresh directory per test holding real SQLite files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "db/connection.hpp"

class DbDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests commit often; a memory-backed directory keeps the syncs cheap.
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    dir_ = base /
           ("korvelan-db-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path file(const std::string& name = "korvelan.db") const { return dir_ / name; }
  korvelan::db::Connection open(const std::string& name = "korvelan.db") {
    auto c = korvelan::db::open_database(file(name));
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return std::move(*c);
  }
  std::filesystem::path dir_;
};

inline std::int64_t count(korvelan::db::Connection& c, const std::string& sql) {
  auto n = c.query_row<std::int64_t>(sql, {}, [](const korvelan::db::Row& r) { return r.get<std::int64_t>(0); });
  EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error());
  return n.value_or(-1);
}
