#pragma once
// A fresh database file with the schema and a keychain of the test's own: the set-up the
// document and rebuild tests share.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "db/connection.hpp"
#include "db/schema.hpp"
#include "keychain/keychain.hpp"
#include "support/files.hpp"

namespace sync_test {

inline constexpr const char* kDocWs = "6f1c1a52-3b7e-4c59-9a51-0a4c2d8e7b10";

class SchemaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = korvelan::db::Connection::open(dir_ / "test.db");
    ASSERT_TRUE(c.has_value()) << c.error();
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(korvelan::db::init_schema(*conn_).has_value());
    kc_ = korvelan::keychain::make_keychain();
  }
  void TearDown() override { conn_.reset(); }

  korvelan::test_support::TempDir dir_{"korvelan-sync-"};
  std::optional<korvelan::db::Connection> conn_;
  std::shared_ptr<korvelan::keychain::Keychain> kc_;
};

}  // namespace sync_test
