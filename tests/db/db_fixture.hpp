#pragma once
// A fresh directory per test holding real SQLite files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "db/connection.hpp"
#include "support/files.hpp"

class DbDir : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name = "korvelan.db") const { return dir_ / name; }
  // A failed open ends the test (the exception is its failure); the connection is never read then.
  korvelan::db::Connection open(const std::string& name = "korvelan.db") {
    auto c = korvelan::db::open_database(file(name));
    if (!c) throw std::runtime_error("open_database(" + file(name).string() + ") failed: " + c.error());
    return std::move(*c);
  }
  // Every schema step commits on its own; a memory-backed directory keeps the syncs cheap.
  korvelan::test_support::TempDir dir_{"korvelan-db-", true};
};

inline std::int64_t count(korvelan::db::Connection& c, const std::string& sql) {
  auto n = c.query_row<std::int64_t>(sql, {}, [](const korvelan::db::Row& r) { return r.get<std::int64_t>(0); });
  EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error());
  return n.value_or(-1);
}
