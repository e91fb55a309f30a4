#pragma once
// A private session bus with a real gnome-keyring on it, one per test process: a dbus-daemon of
// its own (no service activation) and a gnome-keyring-daemon whose login keyring is unlocked, both
// under a short temporary home. Started on first use; DBUS_SESSION_BUS_ADDRESS points at the bus from
// then on, and ready() tells whether the keyring took an item.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "auth/secret_service.hpp"
#include "support/child.hpp"

namespace korvelan::test_support {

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
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    // A bus of our own without service directories: nothing is activated behind the test's back
    // (the system's service file would start a keyring daemon on the real home directory).
    std::ofstream(dir_ / "bus.conf") << "<busconfig><type>session</type><listen>unix:path=" << (dir_ / "bus").string()
                                     << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    dbus_ = std::make_unique<Child>(std::vector<std::string>{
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
    keyring_ = std::make_unique<Child>(
        std::vector<std::string>{"env", "HOME=" + dir_.path().string(), "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                 "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "gnome-keyring-daemon", "--foreground",
                                 "--unlock", "--components=secrets"},
        true);
    keyring_->write("keyring-test-password");
    keyring_->close_stdin();
  }
  static std::filesystem::path make_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvkr-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return std::filesystem::temp_directory_path() / ("kvkr-" + std::to_string(::getpid()));
    return tmpl;
  }
  struct Dir {
    explicit Dir(std::filesystem::path p) : p_(std::move(p)) { std::filesystem::create_directories(p_); }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(p_, ec);
    }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return p_ / rel; }
    const std::filesystem::path& path() const { return p_; }
    std::filesystem::path p_;
  };
  Dir dir_;
  std::unique_ptr<Child> dbus_;
  std::unique_ptr<Child> keyring_;
  std::string address_;
  bool ready_ = false;
};


}  // namespace korvelan::test_support
