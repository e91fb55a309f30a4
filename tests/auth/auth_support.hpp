#pragma once
// What the account tests share: a private session bus with a real gnome-keyring on it and one
// fake server (sync and account routes on one base URL) per test binary, and per test a fresh
// database, application state and dispatcher with every command registered, the log in a file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "auth/secret_service.hpp"
#include "context/state.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "dispatch/dispatcher.hpp"
#include "keychain/keychain.hpp"
#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "sync/fake_server.hpp"

namespace auth_test {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A dbus-daemon and a gnome-keyring-daemon (its login keyring unlocked) for this process.
class KeyringBus {
 public:
  static KeyringBus& get() {
    static KeyringBus bus;
    return bus;
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  // A short directory of its own: socket paths under it must stay within the 108 bytes of a unix
  // socket address, whatever the test's name.
  KeyringBus() : dir_(make_dir()) {
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    // A bus of our own without service directories: nothing is activated behind the test's back
    // (the system's service file would start a keyring daemon on the real home directory).
    std::ofstream(dir_ / "bus.conf") << "<busconfig><type>session</type><listen>unix:path=" << (dir_ / "bus").string()
                                     << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    dbus_ = std::make_unique<korvelan::test_support::Child>(std::vector<std::string>{
        "dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"});
    auto line = dbus_->read_line();
    if (!line) return;
    address_ = *line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    start_keyring();
    // Ready once an item can be written and removed; a daemon that went away is started again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto probe = *korvelan::auth::open_keychain_entry("korvelan-probe", "probe");
    while (std::chrono::steady_clock::now() < deadline) {
      if (korvelan::auth::secret_service_set(probe, "x")) {
        (void)korvelan::auth::secret_service_delete(probe);
        ready_ = true;
        return;
      }
      if (keyring_->wait_exit(std::chrono::milliseconds(0))) start_keyring();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  void start_keyring() {
    keyring_ = std::make_unique<korvelan::test_support::Child>(
        std::vector<std::string>{"env", "HOME=" + dir_.path().string(), "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                 "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "gnome-keyring-daemon", "--foreground",
                                 "--unlock", "--components=secrets"},
        true);
    keyring_->write("keyring-test-password");
    keyring_->close_stdin();
  }
  static fs::path make_dir() {
    std::string tmpl = (fs::temp_directory_path() / "kvkr-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fs::temp_directory_path() / ("kvkr-" + std::to_string(::getpid()));
    return tmpl;
  }
  struct Dir {
    explicit Dir(fs::path p) : p_(std::move(p)) { fs::create_directories(p_); }
    ~Dir() {
      std::error_code ec;
      fs::remove_all(p_, ec);
    }
    fs::path operator/(const fs::path& rel) const { return p_ / rel; }
    const fs::path& path() const { return p_; }
    fs::path p_;
  };
  Dir dir_;
  std::unique_ptr<korvelan::test_support::Child> dbus_;
  std::unique_ptr<korvelan::test_support::Child> keyring_;
  std::string address_;
  bool ready_ = false;
};

// The one fake server of this binary.
inline sync_test::FakeServer& server() {
  static sync_test::FakeServer s;
  return s;
}

struct Reply {
  bool ok = false;
  Json value;
  std::string text() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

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
    auto conn = korvelan::db::open_database(*dir_ / "korvelan.db");
    ASSERT_TRUE(conn.has_value()) << conn.error();
    ASSERT_TRUE(korvelan::db::init_schema(*conn).has_value());
    state_ = std::make_shared<korvelan::context::AppState>();
    state_->db = std::make_shared<korvelan::db::DbMutex>(std::move(*conn));
    state_->keychain = korvelan::keychain::make_keychain();
    auth_ = std::make_shared<korvelan::context::AuthState>();
    states_ = std::make_shared<korvelan::dispatch::ManagedStates>();
    states_->manage(state_);
    states_->manage(auth_);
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
    Reply out;
    bool answered = false;
    korvelan::dispatch::Call c{name, korvelan::dispatch::Payload::json(args),
                               [&](bool ok, std::string text) {
                                 answered = true;
                                 out.ok = ok;
                                 auto v = korvelan::json::parse(text);
                                 out.value = v ? *v : Json(text);
                               },
                               nullptr,
                               {}};
    EXPECT_TRUE(dispatcher_->dispatch(std::move(c))) << name;
    EXPECT_TRUE(answered) << name;
    return out;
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
