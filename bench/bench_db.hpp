#pragma once
// A scratch database for one benchmark run: a fresh directory under the temp directory holding
// korvelan.db with the schema in place (the caller removes the directory when done), the
// benches' workspace of folders and requests, and a dispatcher over an application state that
// holds the database, for timing commands the way the UI calls them.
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
#include "db/access.hpp"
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

// Fills workspace `workspace_id` in one transaction: `folders` folders with the ids 1..folders,
// and `requests` POST requests placed in them in turn, each with a small JSON body, two headers
// and `auth` (NULL when none). The folder ids are fixed, so no folder may exist yet.
inline korvelan::Result<void> seed_workspace(korvelan::db::Connection& c, std::int64_t workspace_id, int folders,
                                             int requests, std::optional<std::string_view> auth) {
  namespace db = korvelan::db;
  return db::with_transaction(c, [&](db::Connection& conn) -> korvelan::Result<void> {
    for (int f = 0; f < folders; ++f)
      TRY(conn.execute("INSERT INTO folders (id, name, position, workspace_id, slug, uuid) VALUES (?1, ?2, ?1, ?3, ?4, ?5)",
                       {f + 1, fmt::format("Folder {}", f), workspace_id, fmt::format("folder-{}", f), db::new_uuid()}));
    for (int i = 0; i < requests; ++i) {
      TRY(conn.execute(
          "INSERT INTO requests (name, method, url, body, folder_id, position, workspace_id, slug, uuid, auth, "
          "subprotocols) VALUES (?1, 'POST', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '[]')",
          {fmt::format("Request {}", i), fmt::format("https://example.com/items/{}", i),
           fmt::format("{{\n  \"id\": {},\n  \"name\": \"item\"\n}}", i), i % folders + 1, i, workspace_id,
           fmt::format("request-{}", i), db::new_uuid(), auth}));
      const std::int64_t id = conn.last_insert_rowid();
      for (int h = 0; h < 2; ++h)
        TRY(conn.execute(
            "INSERT INTO request_headers (request_id, key, value, enabled, position, uuid) VALUES (?1, ?2, ?3, 1, ?4, ?5)",
            {id, fmt::format("X-Header-{}", h), fmt::format("value {}", h), h, db::new_uuid()}));
    }
    return {};
  });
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
