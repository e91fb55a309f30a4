// The remote commands against real peers started once per suite: sshd on a free port with its own
// host key (ed25519 user key through a key file, ~/.ssh auto-detection and an ssh-agent; the host
// checked against known_hosts), and `git http-backend` behind HTTPS with Basic credentials.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "git/repo.hpp"
#include "git_support.hpp"
#include "platform/log/log.hpp"
#include "support/child.hpp"
#include "support/node_peer.hpp"

using namespace git_test;
using korvelan::test_support::Child;

namespace {

const fs::path kRemoteRoot = fs::temp_directory_path() / ("korvelan-git-remote-" + std::to_string(::getpid()));
const fs::path kHome = kRemoteRoot / "home";

// libgit2 reads HOME once: every test of this binary shares one home made before it starts.
const bool kRemoteHomeSet = [] {
  fs::create_directories(kHome / ".ssh");
  ::setenv("HOME", kHome.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::unsetenv("SSH_AUTH_SOCK");
  return true;
}();

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool wait_port(int port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

std::string user_name() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "root";
}

// A workspace whose copy has one commit on main and whose origin is `url` (a bare repository
// at `bare`, served by the suite's peer).
class RemoteWorkspace : public GitWorkspace {
 protected:
  void start(const fs::path& bare, const std::string& url) {
    sh("rm -rf '" + bare.string() + "' && git init -q --bare -b main '" + bare.string() + "'");
    seed_rows();
    bind_new();
    git("config user.name Tester");
    git("config user.email tester@example.test");
    git("symbolic-ref HEAD refs/heads/main");
    commit_all("base");
    git("remote add origin '" + url + "'");
  }
  void set_ui(const std::string& key, const std::string& value) {
    auto g = db_->lock();
    ASSERT_TRUE((*g)->execute("INSERT OR REPLACE INTO ui_state (key, value) VALUES (?1, ?2)", {key, value}));
  }
  std::string bare_head(const fs::path& bare) { return trimmed(sh("git -C '" + bare.string() + "' rev-parse main")); }
};

// ---- SSH

class GitSsh : public RemoteWorkspace {
 protected:
  static void SetUpTestSuite() {
    const fs::path d = kRemoteRoot / "sshd";
    fs::create_directories(d);
    fs::create_directories("/run/sshd");
    sh("ssh-keygen -q -t ed25519 -N '' -f '" + (d / "host_key").string() + "'");
    sh("ssh-keygen -q -t ed25519 -N '' -C user -f '" + (d / "user_key").string() + "'");
    sh("ssh-keygen -q -t ed25519 -N '' -C stranger -f '" + (d / "other_key").string() + "'");
    fs::copy_file(d / "user_key.pub", d / "authorized_keys", fs::copy_options::overwrite_existing);
    port_ = free_port();
    std::ofstream(d / "sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (d / "host_key").string()
                                     << "\nPidFile " << (d / "sshd.pid").string() << "\nAuthorizedKeysFile "
                                     << (d / "authorized_keys").string()
                                     << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                        "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nStrictModes no\n"
                                        "UsePAM no\nLogLevel ERROR\n";
    sshd_ = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", (d / "sshd_config").string()},
                                    true);
    ASSERT_TRUE(wait_port(port_)) << "sshd did not start";
    known_host_line_ = "[127.0.0.1]:" + std::to_string(port_) + " " + read(d / "host_key.pub");
  }
  static void TearDownTestSuite() {
    agent_.reset();
    sshd_.reset();
  }
  void SetUp() override {
    GitWorkspace::SetUp();
    fs::remove_all(kHome / ".ssh");
    fs::create_directories(kHome / ".ssh");
    write(kHome / ".ssh" / "known_hosts", known_host_line_);
    ::unsetenv("SSH_AUTH_SOCK");
    bare_ = dir_ / "origin.git";
    start(bare_, "ssh://" + user_name() + "@127.0.0.1:" + std::to_string(port_) + bare_.string());
  }
  static fs::path key(const std::string& name) { return kRemoteRoot / "sshd" / name; }

  static inline int port_ = 0;
  static inline std::unique_ptr<Child> sshd_, agent_;
  static inline std::string known_host_line_;
  fs::path bare_;
};

TEST_F(GitSsh, KeyFileSettingPushesAndFetches) {
  set_ui("git_ssh_key_path", key("user_key").string());
  auto p = cg::git_push(*db_, 1);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, "Pushed main to origin/main");
  EXPECT_EQ(bare_head(bare_), head_sha());
  ASSERT_TRUE(cg::git_fetch(*db_, 1));
  EXPECT_EQ(trimmed(git("rev-parse origin/main")), head_sha());
}

TEST_F(GitSsh, UnknownHostIsRefused) {
  set_ui("git_ssh_key_path", key("user_key").string());
  write(kHome / ".ssh" / "known_hosts", "");
  auto p = cg::git_push(*db_, 1);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "invalid or unknown remote ssh hostkey");
  EXPECT_EQ(trimmed(sh("git -C '" + bare_.string() + "' rev-parse --verify -q main")), "");
  // A different key recorded for the host is refused as well.
  write(kHome / ".ssh" / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + read(key("other_key.pub")));
  auto q = cg::git_push(*db_, 1);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), "invalid or unknown remote ssh hostkey");
}

TEST_F(GitSsh, OneKeyFilePerOperationThenTheExhaustedError) {
  // The configured key wins over the auto-detected one; when the server refuses it, no other
  // key file is offered.
  fs::copy_file(key("user_key"), kHome / ".ssh" / "id_ed25519");
  set_ui("git_ssh_key_path", key("other_key").string());
  auto p = cg::git_push(*db_, 1);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(),
            "SSH authentication failed: server rejected all keys. Make sure the correct key is authorized on the remote.");
  // Without the setting ~/.ssh/id_ed25519 is found.
  set_ui("git_ssh_key_path", "");
  auto q = cg::git_push(*db_, 1);
  ASSERT_TRUE(q) << q.error();
}

TEST_F(GitSsh, AgentKeysAreUsedFirst) {
  const fs::path sock = kRemoteRoot / "agent.sock";
  fs::remove(sock);
  agent_ = std::make_unique<Child>(std::vector<std::string>{"ssh-agent", "-D", "-a", sock.string()}, true);
  for (int i = 0; i < 200 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(sh("SSH_AUTH_SOCK='" + sock.string() + "' ssh-add -q '" + key("user_key").string() + "'"), "");
  ::setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
  auto p = cg::git_push(*db_, 1);
  ::unsetenv("SSH_AUTH_SOCK");
  agent_.reset();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(bare_head(bare_), head_sha());
}

// ---- HTTPS

constexpr const char* kHttpUser = "git-user";
constexpr const char* kHttpPassword = "hunter2-Pa55word";

class GitHttps : public RemoteWorkspace {
 protected:
  static void SetUpTestSuite() {
    const fs::path d = kRemoteRoot / "https";
    fs::create_directories(d / "repos");
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
       "-addext subjectAltName=DNS:localhost -keyout '" + (d / "key.pem").string() + "' -out '" +
       (d / "cert.pem").string() + "'");
    korvelan::git::ensure_init();
    git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, (d / "cert.pem").c_str(), nullptr);
    auto info = korvelan::test_support::start_node_peer(
        node_, "peers/git_http_server.mjs",
        {(d / "cert.pem").string(), (d / "key.pem").string(), (d / "repos").string(), kHttpUser, kHttpPassword});
    ASSERT_TRUE(info.is_object());
    port_ = info["port"].get<int>();
  }
  static void TearDownTestSuite() { node_.reset(); }
  void SetUp() override {
    GitWorkspace::SetUp();
    bare_ = kRemoteRoot / "https" / "repos" / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".git");
    start(bare_, "https://localhost:" + std::to_string(port_) + "/" + bare_.filename().string());
  }
  static inline int port_ = 0;
  static inline std::unique_ptr<Child> node_;
  fs::path bare_;
};

TEST_F(GitHttps, StoredCredentialsAuthenticateAndNeverReachTheLog) {
  const fs::path log_file = dir_ / "korvelan.log";
  ASSERT_TRUE(korvelan::log::install({log_file, korvelan::log::Console::None}));
  auto none = cg::git_fetch(*db_, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Authentication failed. No SSH key found and no HTTPS credentials configured.");
  ASSERT_TRUE(cg::git_save_credentials(*db_, 1, kHttpUser, "wrong-password"));
  EXPECT_EQ(cg::git_fetch(*db_, 1).error(),
            "Authentication failed. No SSH key found and no HTTPS credentials configured.");
  ASSERT_TRUE(cg::git_save_credentials(*db_, 1, kHttpUser, kHttpPassword));
  auto p = cg::git_push(*db_, 1);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(bare_head(bare_), head_sha());
  ASSERT_TRUE(cg::git_fetch(*db_, 1));
  auto pull = cg::git_pull(*db_, 1);
  ASSERT_TRUE(pull) << pull.error();
  EXPECT_FALSE(pull->imported);
  korvelan::log::uninstall();
  const std::string log = read(log_file);
  EXPECT_NE(log.find("[git] git_push: completed"), std::string::npos) << log;
  EXPECT_EQ(log.find(kHttpPassword), std::string::npos);
  EXPECT_EQ(sh("grep -c '" + std::string(kHttpPassword) + "' '" + (dir_ / "korvelan.db").string() + "' '" +
               repo_.string() + "/.git/config'"),
            (dir_ / "korvelan.db").string() + ":0\n" + repo_.string() + "/.git/config:0\n");
}

TEST_F(GitHttps, PushRefusedByTheRemoteCarriesItsText) {
  ASSERT_TRUE(cg::git_save_credentials(*db_, 1, kHttpUser, kHttpPassword));
  write(bare_ / "hooks" / "pre-receive", "#!/bin/sh\nexit 1\n");
  fs::permissions(bare_ / "hooks" / "pre-receive", fs::perms::owner_all);
  auto p = cg::git_push(*db_, 1);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "Push rejected for refs/heads/main: pre-receive hook declined");
}

}  // namespace
