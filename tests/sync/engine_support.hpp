/*
 * Each test builds an Instance from a fresh temporary directory. The constructor opens and creates
 * the database, registers the commands and creates the client, and inputs() then packs the shared
 * pieces for the engine functions. Tests drive sync either directly with cycle() or in the
 * background with start() and stop(), and inspect results through call(), sql(), query() and
 * count(). inputs() copies timings and wake when it is called, so changes to those fields must
 * come before cycle() or start(). The constants and team_workspace_sql() give the local rows that
 * the fake server is seeded to match.
 */
#pragma once
// One program instance for the engine tests: its own data directory and database, application
// state, dispatcher with the workspace and environment commands, keychain, event recorder and
// sync server client, put together into EngineInputs as session start does.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "commands/environments/environments.hpp"
#include "commands/sync/sync_status.hpp"
#include "commands/workspaces/workspaces.hpp"
#include "context/state.hpp"
#include "db/schema.hpp"
#include "dispatch/dispatcher.hpp"
#include "fake_server.hpp"
#include "platform/json/reader.hpp"
#include "support/event_recorder.hpp"
#include "support/files.hpp"
#include "sync/api_client.hpp"
#include "sync/engine.hpp"
#include "sync/engine_ops.hpp"
#include "sync/with_synced_doc.hpp"

namespace engine_test {

using Json = nlohmann::ordered_json;
namespace ksync = korvelan::sync;

// These ids are used both in the local rows and in the server seed, so both sides name the same
// workspace and organisation.
inline constexpr const char* kTeamWs = "7a2d9c40-1b3e-4f5a-8c6d-2e9f0a1b3c50";
inline constexpr const char* kTeamOrg = "0c9e8d7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";

using Events = korvelan::test_support::EventRecorder;

// Members are destroyed in reverse order, but the destructor calls stop() first. That joins the
// engine thread, whose token lambda reads token_mutex and token_ through this, before either is
// gone.
struct Instance {
  explicit Instance(const std::string& server_url, std::string token = "tok") : token_(std::move(token)) {
    auto conn = korvelan::db::open_database(dir.path() / "korvelan.db");
    EXPECT_TRUE(conn.has_value());
    EXPECT_TRUE(korvelan::db::init_schema(*conn).has_value());
    state = std::make_shared<korvelan::context::AppState>();
    state->db = std::make_shared<korvelan::db::DbMutex>(std::move(*conn));
    state->keychain = korvelan::keychain::make_keychain();
    states = std::make_shared<korvelan::dispatch::ManagedStates>();
    states->manage(state);
    states->manage(std::make_shared<korvelan::context::AuthState>());
    dispatcher = std::make_unique<korvelan::dispatch::Dispatcher>(states);
    korvelan::commands::workspaces::register_workspace_commands(*dispatcher);
    korvelan::commands::environments::register_environment_commands(*dispatcher);
    korvelan::commands::sync::register_sync_commands(*dispatcher);
    auto c = ksync::new_sync_api_client(server_url);
    EXPECT_TRUE(c.has_value());
    client = std::make_shared<ksync::SyncApiClient>(std::move(*c));
    app = std::make_shared<Events>();
  }

  ksync::EngineInputs inputs() {
    ksync::EngineInputs in;
    in.app = app;
    // The token is read under token_mutex on each call, so set_token() on the test thread reaches
    // the engine thread's next read. The lambda captures this, so an Instance must outlive every
    // EngineInputs it hands out.
    in.token = [this]() -> std::optional<std::string> {
      std::lock_guard lk(token_mutex);
      return token_;
    };
    in.client = client;
    in.db = state->db;
    in.doc_registry = state->doc_registry;
    in.keychain = state->keychain;
    in.invitations_count = state->invitations_count;
    in.sync_errors = state->sync_errors;
    in.app_focused = state->app_focused;
    // timings and wake are copied here, so an EngineInputs built earlier keeps the old values.
    in.timings = timings;
    in.wake = wake;
    return in;
  }
  void set_token(std::optional<std::string> t) {
    std::lock_guard lk(token_mutex);
    token_ = std::move(t);
  }

  bool cycle() {
    auto in = inputs();
    // A signed-out instance (token nullopt) runs the cycle with an empty token.
    return ksync::run_sync_cycle(in, in.token().value_or(""));
  }

  // Runs the engine loop on a thread of its own until stop() or destruction.
  void start() {
    auto in = inputs();
    engine = std::jthread([in](std::stop_token st) { ksync::sync_engine_loop(in, st); });
  }
  void stop() {
    if (engine.joinable()) {
      engine.request_stop();
      engine.join();
    }
  }
  ~Instance() { stop(); }

  // The reply callback writes ok and out by reference, so it must have run by the time dispatch
  // returns for call() to see the result. A reply that is not JSON is kept as a JSON string.
  Json call(const std::string& name, const Json& args = Json::object()) {
    Json out;
    bool ok = false;
    korvelan::dispatch::Call c{name, korvelan::dispatch::Payload::json(args),
                               [&](bool k, std::string text) {
                                 ok = k;
                                 auto v = korvelan::json::parse(text);
                                 out = v ? *v : Json(text);
                               },
                               nullptr,
                               {}};
    EXPECT_TRUE(dispatcher->dispatch(std::move(c))) << name;
    EXPECT_TRUE(ok) << name << " " << args.dump() << " -> " << out.dump();
    return out;
  }
  // ASSERT_TRUE is allowed here because the function returns void, and a failure ends only this
  // helper, not the calling test.
  void sql(const std::string& text) {
    auto g = state->db->lock();
    auto r = (*g)->execute_batch(text);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // Each row becomes one line with its columns joined by "|". A column read as text is printed as
  // is; otherwise it is read as an integer, and NULL is printed when neither gives a value.
  std::string query(const std::string& sql) {
    auto g = state->db->lock();
    auto v = (*g)->query_map<std::string>(sql, {}, [](const korvelan::db::Row& r) -> korvelan::Result<std::string> {
      std::string line;
      for (int i = 0; i < r.column_count(); ++i) {
        if (i) line += "|";
        auto s = r.get<std::optional<std::string>>(i);
        if (s && *s) {
          line += **s;
        } else {
          auto n = r.get<std::optional<std::int64_t>>(i);
          line += n && *n ? std::to_string(**n) : "NULL";
        }
      }
      return line;
    });
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error());
    std::string out;
    if (v)
      for (const auto& l : *v) out += l + "\n";
    return out;
  }
  // Parses the leading integer of the query text, so it suits single-value queries: "2\n" gives 2.
  std::int64_t count(const std::string& sql) { return std::stoll(query(sql)); }

  // Sets the variables of the environment (by uuid) through the synced command road.
  void save_vars(const std::string& env_uuid, const Json& vars) {
    // save_env_vars takes the local integer id, so the uuid is first turned into the row id.
    const auto id = count("SELECT id FROM environments WHERE uuid = '" + env_uuid + "'");
    call("save_env_vars", {{"envId", id}, {"vars", vars}});
  }

  korvelan::test_support::TempDir dir{"korvelan-engine-"};
  std::shared_ptr<korvelan::context::AppState> state;
  std::shared_ptr<korvelan::dispatch::ManagedStates> states;
  std::unique_ptr<korvelan::dispatch::Dispatcher> dispatcher;
  std::shared_ptr<ksync::SyncApiClient> client;
  std::shared_ptr<Events> app;
  ksync::EngineTimings timings{};
  // Each instance has its own wake signal unless a test sets this to nullptr before start().
  std::shared_ptr<korvelan::runtime::WakeSignal> wake = std::make_shared<korvelan::runtime::WakeSignal>();
  std::jthread engine;
  std::mutex token_mutex;
  std::optional<std::string> token_;
};

// Test-sized timings: cycles every few hundred milliseconds.
inline ksync::EngineTimings fast_timings() {
  ksync::EngineTimings t;
  t.backoff_base = std::chrono::milliseconds(150);
  t.debounce = std::chrono::milliseconds(20);
  t.tick = std::chrono::milliseconds(300);
  t.focused_cap = std::chrono::milliseconds(300);
  t.unfocused_cap = std::chrono::milliseconds(600);
  return t;
}

// Polls `cond` every 20 ms until it holds or `limit` passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  // cond() is checked once more after the deadline, so a condition that turns true during the last
  // 20 ms sleep still passes. The default 10000 ms limit allows about 500 polls.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A synced workspace with one environment and one variable, as a row set of this machine.
inline std::string team_workspace_sql(int id = 2) {
  const auto i = std::to_string(id);
  return "INSERT INTO workspaces (id, name, position, uuid, org_uuid) VALUES (" + i + ", 'Team', 1, '" + kTeamWs +
         "', '" + kTeamOrg +
         "');"
         "INSERT INTO environments (id, name, position, workspace_id, uuid) VALUES (30, 'Dev', 0, " +
         i +
         ", 'e1000000-0000-4000-8000-000000000030');"
         "INSERT INTO env_vars (env_id, key, value, is_secret, position, uuid) VALUES "
         "(30, 'host', 'dev.test', 0, 0, 'v1000000-0000-4000-8000-000000000001');";
}
// This repeats the environment uuid written by team_workspace_sql(); the two must stay equal for
// vars() and save_vars() to find the rows.
inline constexpr const char* kDevEnv = "e1000000-0000-4000-8000-000000000030";

}  // namespace engine_test
