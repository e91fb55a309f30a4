// A program instance for the kill test and the soak script: one database, the sync engine and the
// event-stream listener running against a sync server, and edits read from stdin.
//
//   sync_engine_peer <db file> <server url> <token> [--init] [--fast] [--second-env]
//
// --init adds the test workspace (two environments) when the database lacks it; --fast uses
// test-sized timings; --second-env edits the second environment instead of the first. Saving an
// environment's variables replaces its whole list, so two peers that must not overwrite each
// other's edits edit different environments.
// stdin lines:  "edit <key> <value>"  sets one variable of the peer's environment (a synced edit)
//               "rename <name>"       renames the peer's environment (a synced edit of one field)
//               "pending"             prints "pending <n>" (queued updates)
//               "quit"                stops the tasks and exits
// stdout lines: "ready", "ok <key> <unix ms>" once an edit committed (key "env-<uuid>" for a rename),
//               "seen <key> <value> <unix ms>" when a rebuild from the server shows a variable value
//               or environment name not seen before, "pending <n>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "commands/environments/environments.hpp"
#include "context/state.hpp"
#include "db/schema.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/json/reader.hpp"
#include "sync/engine.hpp"
#include "sync/sse_client.hpp"
#include "sync/with_synced_doc.hpp"

namespace ksync = korvelan::sync;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kPeerWs = "7a2d9c40-1b3e-4f5a-8c6d-2e9f0a1b3c50";
constexpr const char* kPeerOrg = "0c9e8d7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";
constexpr const char* kPeerEnv = "e1000000-0000-4000-8000-000000000030";
constexpr const char* kPeerEnv2 = "e1000000-0000-4000-8000-000000000031";

std::mutex g_out;
void say(const std::string& line) {
  std::lock_guard lk(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The variables of one environment (all variables for an empty uuid), key -> value.
std::map<std::string, std::string> env_vars(korvelan::db::DbMutex& db, const std::string& env_uuid = "") {
  std::map<std::string, std::string> out;
  auto g = db.lock();
  if (!g) return out;
  auto rows = (*g)->query_map<std::pair<std::string, std::string>>(
      "SELECT v.key, v.value FROM env_vars v JOIN environments e ON e.id = v.env_id WHERE ?1 = '' OR e.uuid = ?1",
      {env_uuid},
      [](const korvelan::db::Row& r) -> korvelan::Result<std::pair<std::string, std::string>> {
        auto k = r.get<std::string>(0);
        auto v = r.get<std::string>(1);
        if (!k || !v) return korvelan::fail("row");
        return std::pair{*k, *v};
      });
  if (rows)
    for (auto& [k, v] : *rows) out[k] = v;
  if (env_uuid.empty()) {
    auto names = (*g)->query_map<std::pair<std::string, std::string>>(
        "SELECT 'env-' || uuid, name FROM environments", {},
        [](const korvelan::db::Row& r) -> korvelan::Result<std::pair<std::string, std::string>> {
          auto k = r.get<std::string>(0);
          auto v = r.get<std::string>(1);
          if (!k || !v) return korvelan::fail("row");
          return std::pair{*k, *v};
        });
    if (names)
      for (auto& [k, v] : *names) out[k] = v;
  }
  return out;
}

// Reports the values that arrive from the server.
class Watcher : public korvelan::dispatch::AppHandle {
 public:
  explicit Watcher(std::shared_ptr<korvelan::db::DbMutex> db) : db_(std::move(db)) {}
  void emit(std::string_view event, const nlohmann::ordered_json&) override {
    if (event != "sync:rebuilt" || !remote_) return;
    // Called with the database lock held (before the commit): read after it is released.
    std::thread([this] { scan(); }).detach();
  }
  void remember(const std::string& key, const std::string& value) {
    std::lock_guard lk(m_);
    seen_.insert(key + "=" + value);
  }
  void scan() {
    auto vars = env_vars(*db_);
    std::lock_guard lk(m_);
    for (const auto& [k, v] : vars)
      if (seen_.insert(k + "=" + v).second) say("seen " + k + " " + v + " " + std::to_string(now_ms()));
  }
  bool remote_ = true;

 private:
  std::shared_ptr<korvelan::db::DbMutex> db_;
  std::mutex m_;
  std::set<std::string> seen_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <db> <server url> <token> [--init] [--fast]\n", argv[0]);
    return 2;
  }
  bool init = false, fast = false;
  std::string env_uuid = kPeerEnv;
  for (int i = 4; i < argc; ++i) {
    init = init || std::string(argv[i]) == "--init";
    fast = fast || std::string(argv[i]) == "--fast";
    if (std::string(argv[i]) == "--second-env") env_uuid = kPeerEnv2;
  }
  auto conn = korvelan::db::open_database(argv[1]);
  if (!conn || !korvelan::db::init_schema(*conn)) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  auto state = std::make_shared<korvelan::context::AppState>();
  state->db = std::make_shared<korvelan::db::DbMutex>(std::move(*conn));
  state->keychain = korvelan::keychain::make_keychain();
  if (init) {
    auto g = state->db->lock();
    auto n = (*g)->query_row<std::int64_t>("SELECT COUNT(*) FROM workspaces WHERE uuid = ?1", {kPeerWs},
                                           [](const korvelan::db::Row& r) { return r.get<std::int64_t>(0); });
    if (n && *n == 0) {
      auto r = (*g)->execute_batch(std::string("INSERT INTO workspaces (name, position, uuid, org_uuid) VALUES ('Team', 1, '") +
                                   kPeerWs + "', '" + kPeerOrg +
                                   "');"
                                   "INSERT INTO environments (name, position, workspace_id, uuid) SELECT 'Dev', 0, id, '" +
                                   kPeerEnv + "' FROM workspaces WHERE uuid = '" + kPeerWs +
                                   "';"
                                   "INSERT INTO environments (name, position, workspace_id, uuid) SELECT 'Prod', 1, id, '" +
                                   kPeerEnv2 + "' FROM workspaces WHERE uuid = '" + kPeerWs + "';");
      if (!r) {
        std::fprintf(stderr, "init: %s\n", r.error().c_str());
        return 1;
      }
    }
  }
  auto states = std::make_shared<korvelan::dispatch::ManagedStates>();
  states->manage(state);
  states->manage(std::make_shared<korvelan::context::AuthState>());
  korvelan::dispatch::Dispatcher dispatcher(states);
  korvelan::commands::environments::register_environment_commands(dispatcher);

  auto watcher = std::make_shared<Watcher>(state->db);
  for (const auto& [k, v] : env_vars(*state->db)) watcher->remember(k, v);
  ksync::set_sync_app_handle(watcher);
  auto client = ksync::new_sync_api_client(argv[2]);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().c_str());
    return 1;
  }
  ksync::EngineInputs in;
  in.app = watcher;
  const std::string token = argv[3];
  in.token = [token] { return std::optional<std::string>(token); };
  in.client = std::make_shared<ksync::SyncApiClient>(std::move(*client));
  in.db = state->db;
  in.doc_registry = state->doc_registry;
  in.keychain = state->keychain;
  in.invitations_count = state->invitations_count;
  in.sync_errors = state->sync_errors;
  in.app_focused = state->app_focused;
  ksync::SseOptions sse;
  if (fast) {
    in.timings.backoff_base = std::chrono::milliseconds(30);
    in.timings.debounce = std::chrono::milliseconds(5);
    in.timings.tick = std::chrono::milliseconds(500);
    in.timings.focused_cap = std::chrono::milliseconds(200);
    in.timings.unfocused_cap = std::chrono::milliseconds(200);
    sse.reconnect_delay = std::chrono::milliseconds(100);
  }
  std::jthread engine([in](std::stop_token st) { ksync::sync_engine_loop(in, st); });
  std::jthread listener([&](std::stop_token st) { ksync::sse_client_run(argv[2], in.token, sse, st); });
  say("ready");

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd == "quit") break;
    if (cmd == "pending") {
      auto g = state->db->lock();
      auto n = (*g)->query_row<std::int64_t>("SELECT COUNT(*) FROM pending_updates", {},
                                             [](const korvelan::db::Row& r) { return r.get<std::int64_t>(0); });
      say("pending " + std::to_string(n ? *n : -1));
      continue;
    }
    if (cmd != "edit" && cmd != "rename") continue;
    std::string key, value;
    if (cmd == "rename") {
      key = "env-" + env_uuid;
      words >> value;
    } else {
      words >> key >> value;
    }
    std::int64_t env_id = 0;
    {
      auto g = state->db->lock();
      auto id = (*g)->query_row<std::int64_t>("SELECT id FROM environments WHERE uuid = ?1", {env_uuid},
                                              [](const korvelan::db::Row& r) { return r.get<std::int64_t>(0); });
      env_id = id ? *id : 0;
    }
    bool ok = false;
    std::string answer;
    Json args;
    if (cmd == "rename") {
      args = {{"id", env_id}, {"name", value}};
    } else {
      auto vars = env_vars(*state->db, env_uuid);
      vars[key] = value;
      Json list = Json::array();
      for (const auto& [k, v] : vars) list.push_back({{"key", k}, {"value", v}, {"is_secret", false}});
      args = {{"envId", env_id}, {"vars", list}};
    }
    korvelan::dispatch::Call c{cmd == "rename" ? "rename_environment" : "save_env_vars", korvelan::dispatch::Payload::json(args),
                               [&](bool k, std::string text) {
                                 ok = k;
                                 answer = std::move(text);
                               },
                               nullptr,
                               {}};
    dispatcher.dispatch(std::move(c));
    watcher->remember(key, value);
    say(ok ? "ok " + key + " " + std::to_string(now_ms()) : "failed " + key + " " + answer);
  }
  watcher->remote_ = false;
  listener.request_stop();
  engine.request_stop();
  listener.join();
  engine.join();
  std::fflush(stdout);
  std::_Exit(0);  // rebuild watchers may still be reading; nothing of theirs needs to finish
}
