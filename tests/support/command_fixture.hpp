#pragma once
// What the command tests of several areas share: the application state over a real database
// file (schema applied) with a fresh sign-in state, and one call of a command through a dispatcher
// with its answer read back as JSON.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "context/state.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/json/reader.hpp"

namespace korvelan::test_support {

struct CommandReply {
  bool ok = false;
  nlohmann::ordered_json value;
  std::string text() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

// Dispatches `name` with `args` and waits for its answer (a test failure when it is not
// dispatched or never answers). An answer that is not JSON is kept as a string.
inline CommandReply call_command(dispatch::Dispatcher& dispatcher, const std::string& name,
                                 const nlohmann::ordered_json& args) {
  CommandReply out;
  bool answered = false;
  dispatch::Call c{name, dispatch::Payload::json(args),
                   [&](bool ok, std::string text) {
                     answered = true;
                     out.ok = ok;
                     auto v = korvelan::json::parse(text);
                     out.value = v ? *v : nlohmann::ordered_json(text);
                   },
                   nullptr,
                   {}};
  EXPECT_TRUE(dispatcher.dispatch(std::move(c))) << name;
  EXPECT_TRUE(answered) << name;
  return out;
}

// The states a dispatcher serves: the application state over one database file and a sign-in
// state nobody is signed in to.
struct TestStates {
  std::shared_ptr<context::AppState> state;
  std::shared_ptr<context::AuthState> auth;
  std::shared_ptr<dispatch::ManagedStates> managed;
};

// Opens (or creates) the database at `file`, applies the schema and builds the states around it;
// a failure is a fatal test failure and leaves `out` empty.
inline void open_test_states(const std::filesystem::path& file, TestStates& out) {
  out = {};
  auto conn = db::open_database(file);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto init = db::init_schema(*conn);
  ASSERT_TRUE(init.has_value()) << init.error();
  out.state = std::make_shared<context::AppState>();
  out.state->db = std::make_shared<db::DbMutex>(std::move(*conn));
  out.auth = std::make_shared<context::AuthState>();
  out.managed = std::make_shared<dispatch::ManagedStates>();
  out.managed->manage(out.state);
  out.managed->manage(out.auth);
}

}  // namespace korvelan::test_support
