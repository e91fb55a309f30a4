/*
 * Each StorageDb test gets fresh state. SetUp opens the test states in a new temporary directory,
 * builds a dispatcher over the managed states, and registers the workspace, UI-state and
 * environment commands. call, ok and err run commands and record the expected outcome. exec, count
 * and raw reach the connection directly.
 */
#pragma once
// A real database file in a temporary directory, the application state around it, and a
// dispatcher with the storage commands registered.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "commands/environments/environments.hpp"
#include "commands/ui_state/ui_state.hpp"
#include "commands/workspaces/workspaces.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "app/commands.hpp"
#include "context/state.hpp"
#include "dispatch/dispatcher.hpp"
#include "support/command_fixture.hpp"
#include "support/files.hpp"

namespace storage_test {

using Json = nlohmann::ordered_json;

using Reply = korvelan::test_support::CommandReply;

class StorageDb : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("korvelan-storage-");
    korvelan::test_support::TestStates opened;
    korvelan::test_support::open_test_states(*dir_ / "korvelan.db", opened);
    // If opening failed, the test stops here and leaves the pointers null.
    if (HasFatalFailure()) return;
    state_ = opened.state;
    auth_ = opened.auth;
    states_ = opened.managed;
    dispatcher_ = std::make_unique<korvelan::dispatch::Dispatcher>(states_);
    korvelan::commands::workspaces::register_workspace_commands(*dispatcher_);
    korvelan::commands::ui_state::register_ui_state_commands(*dispatcher_);
    korvelan::commands::environments::register_environment_commands(*dispatcher_);
    ASSERT_TRUE(dispatcher_->registration_problems().empty());
  }
  // Teardown runs from the dispatcher, through the states it was built on, to the directory last,
  // after every holder of the connection is released.
  void TearDown() override {
    dispatcher_.reset();
    states_.reset();
    state_.reset();
    dir_.reset();
  }

  Reply call(const std::string& name, const Json& args = Json::object()) {
    return korvelan::test_support::call_command(*dispatcher_, name, args);
  }
  // ok expects success and returns the reply value, while err expects failure and returns its
  // text. Both print the command, its arguments and the reply when the expectation fails.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args.dump() << " -> " << r.text();
    return r.value;
  }
  std::string err(const std::string& name, const Json& args = Json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args.dump() << " -> " << r.text();
    return r.text();
  }

  // Runs SQL directly on the connection (fixture rows, checks).
  void exec(const std::string& sql) {
    auto g = state_->db->lock();
    ASSERT_TRUE(g.has_value());
    auto r = (*g)->execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << r.error() << "\n" << sql;
  }
  // count returns -1 after recording the failure, so tests keep going with a value that cannot
  // match a real count.
  std::int64_t count(const std::string& sql) {
    auto g = state_->db->lock();
    auto n = (*g)->query_row<std::int64_t>(sql, {}, [](const korvelan::db::Row& r) { return r.get<std::int64_t>(0); });
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error()) << " " << sql;
    return n ? *n : -1;
  }
  korvelan::db::Connection& raw() { return *state_->db->lock_ignoring_poison(); }

  // This is held in an optional so that it is created in SetUp and destroyed at a chosen point in
  // TearDown.
  std::optional<korvelan::test_support::TempDir> dir_;
  std::shared_ptr<korvelan::context::AppState> state_;
  std::shared_ptr<korvelan::context::AuthState> auth_;
  std::shared_ptr<korvelan::dispatch::ManagedStates> states_;
  std::unique_ptr<korvelan::dispatch::Dispatcher> dispatcher_;
};

}  // namespace storage_test
