#pragma once
// What the account tests share: a private session bus with a real gnome-keyring on it
// (support/keyring_bus.hpp) and one fake server (sync and account routes on one base URL) per test
// process, and per test a fresh database, application state and dispatcher with every command
// registered, the log in a file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "auth/secret_service.hpp"
#include "context/state.hpp"
#include "db/connection.hpp"
#include "dispatch/dispatcher.hpp"
#include "keychain/keychain.hpp"
#include "platform/log/log.hpp"
#include "support/command_fixture.hpp"
#include "support/files.hpp"
#include "support/keyring_bus.hpp"
#include "sync/fake_server.hpp"

namespace auth_test {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

using korvelan::test_support::KeyringBus;

// The one fake server of this binary.
inline sync_test::FakeServer& server() {
  static sync_test::FakeServer s;
  return s;
}

using Reply = korvelan::test_support::CommandReply;

struct Account {
  std::string email, password, user_id, master_key, private_key, public_key;  // keys as base64url
};

class AuthFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(KeyringBus::get().ready()) << "no keyring on the private session bus";
    ASSERT_TRUE(server().running());
    ::setenv("KORVELAN_SERVER_URL", server().url().c_str(), 1);
    dir_.emplace("korvelan-auth-");
    log_file_ = *dir_ / "korvelan.log";
    ASSERT_TRUE(korvelan::log::install({log_file_, korvelan::log::Console::None}));
    open_app();
  }
  void TearDown() override {
    stop_tasks();
    dispatcher_.reset();
    states_.reset();
    state_.reset();
    korvelan::log::uninstall();
    dir_.reset();
  }

  // A fresh application over the same database file: what a restart of the program sees.
  void open_app() {
    stop_tasks();
    dispatcher_.reset();
    state_.reset();
    open_app_at(*dir_ / "korvelan.db");
  }
  // The application over the database file `file`, every command registered.
  void open_app_at(const fs::path& file) {
    korvelan::test_support::TestStates opened;
    korvelan::test_support::open_test_states(file, opened);
    if (!opened.state) return;
    state_ = opened.state;
    state_->keychain = korvelan::keychain::make_keychain();
    auth_ = opened.auth;
    states_ = opened.managed;
    dispatcher_ = std::make_unique<korvelan::dispatch::Dispatcher>(states_);
    korvelan::app::register_all_commands(*dispatcher_);
  }
  void stop_tasks() {
    if (!state_) return;
    if (auto g = state_->sync_engine.lock(); g && **g) {
      (**g)->request_stop();
      **g = std::nullopt;
    }
  }

  Reply call(const std::string& name, const Json& args = Json::object()) {
    return korvelan::test_support::call_command(*dispatcher_, name, args);
  }
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args.dump() << " -> " << r.text();
    return r.value;
  }
  Json err(const std::string& name, const Json& args = Json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args.dump() << " -> " << r.text();
    return r.value;
  }

  // Registers an account with the fake server (unique e-mail per call).
  Account register_account(const std::string& tag) {
    static int n = 0;
    Account a;
    a.email = tag + std::to_string(++n) + "-" + std::to_string(::getpid()) + "@example.test";
    a.password = " pass word " + tag + " ";
    auto r = server().control("account/register", {{"email", a.email}, {"password", a.password}});
    EXPECT_TRUE(r.is_object()) << "register " << tag;
    if (!r.is_object()) return a;
    a.user_id = r["user_id"];
    a.master_key = r["master_key"];
    a.private_key = r["private_key"];
    a.public_key = r["public_key"];
    return a;
  }
  Json login(const Account& a) { return ok("auth_login", {{"email", a.email}, {"password", a.password}}); }

  std::string log_text() { return korvelan::test_support::read_file(log_file_); }
  korvelan::db::Connection& db() { return *state_->db->lock_ignoring_poison(); }
  std::optional<std::string> sql_text(const std::string& sql) {
    auto r = db().query_row<std::optional<std::string>>(
        sql, {}, [](const korvelan::db::Row& row) { return row.get<std::optional<std::string>>(0); });
    return r ? *r : std::nullopt;
  }
  std::int64_t sql_count(const std::string& sql) {
    auto r = db().query_row<std::int64_t>(sql, {}, [](const korvelan::db::Row& row) { return row.get<std::int64_t>(0); });
    return r ? *r : -1;
  }

  std::optional<korvelan::test_support::TempDir> dir_;
  fs::path log_file_;
  std::shared_ptr<korvelan::context::AppState> state_;
  std::shared_ptr<korvelan::context::AuthState> auth_;
  std::shared_ptr<korvelan::dispatch::ManagedStates> states_;
  std::unique_ptr<korvelan::dispatch::Dispatcher> dispatcher_;
};

}  // namespace auth_test
