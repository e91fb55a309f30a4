#pragma once
// A scratch database for one benchmark run: a fresh directory under the temp directory holding
// korvelan.db with the schema in place (the caller removes the directory when done), and a
// dispatcher over an application state that holds it, for timing commands the way the UI calls
// them.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "context/state.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan_bench {

inline std::filesystem::path scratch_dir(std::string_view name) {
  return std::filesystem::temp_directory_path() / fmt::format("korvelan-bench-{}-{}", name, ::getpid());
}

// Recreates `dir` empty and opens a new database in it; fails with "open: ..." or "init_schema: ...".
inline korvelan::Result<korvelan::db::Connection> open_scratch_database(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto conn = korvelan::db::open_database(dir / "korvelan.db");
  if (!conn) return korvelan::fail("open: " + conn.error());
  if (auto r = korvelan::db::init_schema(*conn); !r) return korvelan::fail("init_schema: " + r.error());
  return conn;
}

// The application state with `conn` as its database and a dispatcher over it holding the commands
// `register_commands` binds.
struct BenchApp {
  std::shared_ptr<korvelan::context::AppState> state;
  std::unique_ptr<korvelan::dispatch::Dispatcher> dispatcher;

  // Calls the command `cmd` (run inside the call) with `args`: its answer text, or none once its
  // error is printed.
  std::optional<std::string> call(std::string_view cmd, const nlohmann::ordered_json& args) {
    bool ok = false;
    std::string answer;
    dispatcher->dispatch(korvelan::dispatch::Call{std::string(cmd), korvelan::dispatch::Payload::json(args),
                                                  [&](bool good, std::string text) {
                                                    ok = good;
                                                    answer = std::move(text);
                                                  },
                                                  nullptr,
                                                  {}});
    if (!ok) {
      fmt::print(stderr, "{}: {}\n", cmd, answer);
      return std::nullopt;
    }
    return answer;
  }
};

template <class Register>
BenchApp bench_app(korvelan::db::Connection conn, Register register_commands) {
  BenchApp app;
  app.state = std::make_shared<korvelan::context::AppState>();
  app.state->db = std::make_shared<korvelan::runtime::PoisonMutex<korvelan::db::Connection>>(std::move(conn));
  auto states = std::make_shared<korvelan::dispatch::ManagedStates>();
  states->manage(app.state);
  app.dispatcher = std::make_unique<korvelan::dispatch::Dispatcher>(std::move(states));
  register_commands(*app.dispatcher);
  return app;
}

}  // namespace korvelan_bench
