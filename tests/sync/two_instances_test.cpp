// Two program processes (korvelan-driver), each with its own data directory and its own keychain
// on a private session bus, signed in through auth_login as two members of one organisation on
// one fake server. Session start runs the real engine, event listener and refresher with their
// real timings; everything is driven and read through the command channel, and the stored
// documents are compared with the one npm yjs builds on the server from the same updates.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/secret_service.hpp"
#include "fake_server.hpp"
#include "platform/text/base64.hpp"
#include "support/child.hpp"
#include "support/driver.hpp"
#include "support/files.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace ts = korvelan::test_support;
using namespace std::chrono_literals;

// A dbus-daemon without service directories and a gnome-keyring-daemon (login keyring unlocked)
// on it, under a short directory of its own (unix socket paths stay within 108 bytes).
class PrivateKeyring {
 public:
  PrivateKeyring() : dir_(make_dir()) {
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    std::ofstream(dir_ / "bus.conf") << "<busconfig><type>session</type><listen>unix:path=" << (dir_ / "bus").string()
                                     << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    dbus_ = std::make_unique<ts::Child>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"});
    if (auto line = dbus_->read_line()) address_ = *line;
  }
  ~PrivateKeyring() {
    keyring_.reset();
    dbus_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& address() const { return address_; }

  // Starts the keyring daemon and waits until an item can be written on this bus. The probe
  // uses this process's keychain client, which reads the bus address from the environment.
  bool start() {
    if (address_.empty()) return false;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    start_daemon();
    auto probe = *korvelan::auth::open_keychain_entry("korvelan-probe", "probe");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (korvelan::auth::secret_service_set(probe, "x")) {
        (void)korvelan::auth::secret_service_delete(probe);
        return true;
      }
      if (keyring_->wait_exit(0ms)) start_daemon();
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  void start_daemon() {
    keyring_ = std::make_unique<ts::Child>(
        std::vector<std::string>{"env", "HOME=" + dir_.string(), "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                 "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "gnome-keyring-daemon", "--foreground",
                                 "--unlock", "--components=secrets"},
        true);
    keyring_->write("keyring-test-password");
    keyring_->close_stdin();
  }
  static fs::path make_dir() {
    std::string tmpl = (fs::temp_directory_path() / "kvti-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fs::temp_directory_path() / ("kvti-" + std::to_string(::getpid()));
    return tmpl;
  }
  fs::path dir_;
  std::unique_ptr<ts::Child> dbus_;
  std::unique_ptr<ts::Child> keyring_;
  std::string address_;
};

struct Answer {
  bool ok = false;
  Json value;
};

// One running korvelan-driver: its own home and data directory, keychain and server URL.
class Program {
 public:
  Program(const std::string& tag, const std::string& bus, const std::string& server_url)
      : dir_("korvelan-two-" + tag + "-"),
        child_(std::vector<std::string>{"env", "-u", "KORVELAN_ENV", "HOME=" + dir_.path().string(),
                                        "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                        "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                        "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
                                        "DBUS_SESSION_BUS_ADDRESS=" + bus, "KORVELAN_SERVER_URL=" + server_url,
                                        KORVELAN_BINARY_DIR "/korvelan-driver"},
               true) {}

  // Sends one call; its id.
  int send(const std::string& cmd, const Json& args = Json::object()) {
    const int id = next_++;
    child_.write(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    return id;
  }
  Answer answer(int id, std::chrono::milliseconds limit = 20s) {
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    auto line = child_.wait_line([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, limit);
    if (!line) return {false, "no answer to call " + std::to_string(id)};
    auto j = Json::parse(line->second);
    return {j["ok"].get<bool>(), j["ok"] == true ? j["value"] : j["error"]};
  }
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    auto a = answer(send(cmd, args));
    EXPECT_TRUE(a.ok) << tag() << " " << cmd << " " << args.dump() << " -> " << a.value.dump() << "\n" << log_tail();
    return a.value;
  }

  std::string query(const std::string& sql) { return ts::driver_query(dir_.path(), sql); }
  // The stored document state of a workspace, as standard base64.
  std::string stored_state(const std::string& uuid) {
    std::string hex = query("SELECT hex(ydoc_state) FROM workspaces WHERE uuid = '" + uuid + "'");
    while (!hex.empty() && hex.back() == '\n') hex.pop_back();
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return korvelan::text::base64_encode(bytes);
  }
  // Closes the input; the exit status once the driver has ended by itself.
  std::optional<int> finish(std::chrono::milliseconds limit) {
    child_.close_stdin();
    return child_.wait_exit(limit);
  }
  std::string log_tail() const {
    std::string text = ts::read_file(ts::driver_app_dir(dir_.path()) / "logs" / "korvelan.log");
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }
  std::string tag() const { return dir_.path().filename().string(); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  ts::TempDir dir_;
  ts::ChildLines child_;
  int next_ = 1;
};

// Polls `cond` every 100 ms until it holds or `limit` passes.
template <class F>
bool within(std::chrono::milliseconds limit, F cond) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The one request of a workspace as list_requests gives it (null when there is not exactly one).
Json only_request(Program& p, std::int64_t workspace_id) {
  auto rows = p.ok("list_requests", {{"workspaceId", workspace_id}});
  return rows.is_array() && rows.size() == 1 ? rows[0] : Json(nullptr);
}

// update_request arguments that keep every field of `row` except those in `change`.
Json update_args(const Json& row, const Json& change) {
  Json a = {{"id", row["id"]}, {"method", row["method"]}, {"url", row["url"]}, {"headers", row["headers"]},
            {"params", row["params"]}, {"body", row["body"]}, {"bodyType", row["body_type"]}};
  for (const auto& [k, v] : change.items()) a[k] = v;
  return a;
}

// Every root of each base64 state, decoded by npm yjs.
std::vector<Json> yjs_roots(const std::vector<std::string>& states, const fs::path& file) {
  Json cases = Json::array();
  for (const auto& s : states)
    cases.push_back({{"state", s}, {"roots", {"workspace_metadata", "folders", "requests", "environments", "env_vars", "folder_vars"}}});
  std::ofstream(file) << cases.dump();
  const std::string cmd = std::string(KORVELAN_NODE) + " " + KORVELAN_SOURCE_DIR "/tests/peers/state_json.mjs " + file.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  std::vector<Json> docs;
  for (auto& r : Json::parse(out)) {
    EXPECT_FALSE(r["pending"].get<bool>());
    docs.push_back(r["json"]);
  }
  return docs;
}

TEST(TwoSignedInPrograms, ASharedWorkspaceAndEditsBothWaysMergedAsYjsDoes) {
  sync_test::FakeServer server;
  ASSERT_TRUE(server.running());
  PrivateKeyring keyring_a, keyring_b;
  ASSERT_TRUE(keyring_a.start()) << "no keyring on the first private bus";
  ASSERT_TRUE(keyring_b.start()) << "no keyring on the second private bus";

  // Two accounts, members of one organisation whose public keys the server knows.
  struct Member {
    std::string email, password, user_id, public_key;
  };
  auto enrol = [&](const std::string& tag) {
    Member m{tag + "-" + std::to_string(::getpid()) + "@example.test", "pass " + tag, "", ""};
    auto r = server.control("account/register", {{"email", m.email}, {"password", m.password}});
    EXPECT_TRUE(r.is_object()) << tag;
    if (r.is_object()) m.user_id = r["user_id"], m.public_key = r["public_key"];
    return m;
  };
  const Member ma = enrol("ann"), mb = enrol("bob");
  const std::string org = "5d3c1b2a-0f9e-4d8c-b7a6-958473625140";
  server.control("seed",
                 {{"orgs", {{{"id", org}, {"name", "Team"}, {"is_personal", false}, {"is_owner", true}, {"member_count", 2}, {"created_at", "t"}}}},
                  {"members", {{org, {{{"user_id", ma.user_id}, {"email", ma.email}, {"is_owner", true}, {"joined_at", "t"}},
                                      {{"user_id", mb.user_id}, {"email", mb.email}, {"is_owner", false}, {"joined_at", "t"}}}}}},
                  {"pubkeys", {{ma.user_id, {{"public_key_x25519", ma.public_key}}},
                               {mb.user_id, {{"public_key_x25519", mb.public_key}}}}}});

  Program a("a", keyring_a.address(), server.url());
  Program b("b", keyring_b.address(), server.url());
  EXPECT_EQ(a.ok("auth_login", {{"email", ma.email}, {"password", ma.password}})["user_uuid"], ma.user_id);
  EXPECT_EQ(b.ok("auth_login", {{"email", mb.email}, {"password", mb.password}})["user_uuid"], mb.user_id);
  // Both listeners are on the event stream before anything is pushed.
  ASSERT_TRUE(within(10s, [&] { return server.control("streams")["streams"] == 2; })) << a.log_tail();

  // A shares its workspace (with one request) with the organisation; it appears on B.
  a.ok("save_request", {{"name", "ping"}, {"method", "GET"}, {"url", "http://a.test/0"}, {"headers", Json::array()},
                        {"params", Json::array()}, {"body", ""}, {"folderId", nullptr}, {"workspaceId", 1}});
  const std::string ws = a.ok("push_workspace_to_sync", {{"workspaceId", 1}, {"orgUuid", org}}).get<std::string>();
  std::int64_t b_ws = 0;
  ASSERT_TRUE(within(15s, [&] {
    for (const auto& w : b.ok("list_workspaces"))
      if (w["uuid"] == ws) b_ws = w["id"].get<std::int64_t>();
    return b_ws != 0 && !only_request(b, b_ws).is_null();
  })) << b.log_tail();
  EXPECT_EQ(only_request(b, b_ws)["url"], "http://a.test/0");

  // An edit on each side arrives on the other.
  a.ok("update_request", update_args(only_request(a, 1), {{"url", "http://a.test/1"}}));
  EXPECT_TRUE(within(15s, [&] { return only_request(b, b_ws)["url"] == "http://a.test/1"; })) << b.log_tail();
  b.ok("update_request", update_args(only_request(b, b_ws), {{"body", "from b"}}));
  EXPECT_TRUE(within(15s, [&] { return only_request(a, 1)["body"] == "from b"; })) << a.log_tail();
  const Json base_a = only_request(a, 1);
  ASSERT_TRUE(within(15s, [&] { return only_request(b, b_ws)["body"] == base_a["body"]; }));
  const Json base_b = only_request(b, b_ws);

  // Concurrent edits of one request: both calls go out before either side can have pulled the
  // other's (a push waits for the debounce first).
  const int ca = a.send("update_request", update_args(base_a, {{"url", "http://a.test/2"}, {"method", "PUT"}}));
  const int cb = b.send("update_request", update_args(base_b, {{"url", "http://b.test/2"}, {"body", "b2"}}));
  EXPECT_TRUE(a.answer(ca).ok);
  EXPECT_TRUE(b.answer(cb).ok);
  auto settled = [&](Program& p) {
    auto st = server.control("state")[ws]["updates"];
    const std::string last = st.empty() ? "0" : std::to_string(st.back().get<std::int64_t>());
    return p.query("SELECT COUNT(*) FROM pending_updates") == "0\n" &&
           p.query("SELECT last_synced_seq FROM workspaces WHERE uuid = '" + ws + "'") == last + "\n";
  };
  ASSERT_TRUE(within(20s, [&] { return settled(a) && settled(b); })) << a.log_tail() << "\n---\n" << b.log_tail();

  // Both stored documents are the one npm yjs built on the server from the same updates, and
  // both sides show the same request.
  const auto docs = yjs_roots({a.stored_state(ws), b.stored_state(ws)}, a.dir() / "states.json");
  // Compared as unordered objects: map keys come in the order each side integrated them.
  const nlohmann::json on_server = server.control("docs")[ws], mine = nlohmann::json::parse(docs[0].dump());
  EXPECT_EQ(mine, on_server);
  EXPECT_EQ(mine, nlohmann::json::parse(docs[1].dump()));
  Json ra = only_request(a, 1), rb = only_request(b, b_ws);
  for (const char* field : {"name", "method", "url", "body", "headers", "params"}) EXPECT_EQ(ra[field], rb[field]) << field;
  EXPECT_TRUE(ra["url"] == "http://a.test/2" || ra["url"] == "http://b.test/2") << ra.dump();

  // Both programs end by themselves with their sessions running.
  EXPECT_EQ(a.finish(15s), std::optional<int>(0));
  EXPECT_EQ(b.finish(15s), std::optional<int>(0));
}

}  // namespace
