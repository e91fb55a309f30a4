// The machine fingerprint read from the real operating system, in a network and mount namespace
// the test makes: a known hardware address wins over the host name file; with only loopback the
// trimmed host name file is hashed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/crypto/local_secret.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;

namespace {

const char* kOutVar = "KORVELAN_FINGERPRINT_OUT";

// Runs this test binary's Child.Print inside fresh namespaces after `setup` (shell commands);
// returns the fingerprint it printed, or "" when namespaces can't be made here.
std::string fingerprint_in_namespace(const std::string& setup, const fs::path& dir) {
  const fs::path out = dir / "fingerprint";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string cmd = "unshare --net --mount sh -c '" + setup + " && " + kOutVar + "=" + out.string() + " exec " + self +
                          " --gtest_filter=Child.Print' > " + (dir / "log").string() + " 2>&1";
  if (std::system(cmd.c_str()) != 0) return "";
  return korvelan::test_support::read_file(out);
}

class Fingerprint : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = korvelan::test_support::per_test_dir("korvelan-fingerprint-");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "hostname") << "  build-host-7\n";
    if (std::system("unshare --net --mount true > /dev/null 2>&1") != 0) GTEST_SKIP() << "no namespaces for this user";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string bind_hostname() const { return "mount --bind " + (dir_ / "hostname").string() + " /etc/hostname"; }
  fs::path dir_;
};

}  // namespace

TEST(Child, Print) {
  const char* out = std::getenv(kOutVar);
  if (out == nullptr) GTEST_SKIP() << "only run inside the namespaces";
  std::ofstream(out) << korvelan::crypto::machine_fingerprint();
}

TEST_F(Fingerprint, HardwareAddressWinsOverTheHostName) {
  const std::string fp = fingerprint_in_namespace(
      "ip link add k0 type bridge && ip link set k0 address 02:00:5e:10:00:01 && " + bind_hostname(), dir_);
  ASSERT_FALSE(fp.empty()) << korvelan::test_support::read_file(dir_ / "log");
  EXPECT_EQ(fp, korvelan::crypto::sha256_hex(std::string("\x02\x00\x5e\x10\x00\x01", 6)));
}

TEST_F(Fingerprint, OnlyLoopbackFallsBackToTheTrimmedHostNameFile) {
  const std::string fp = fingerprint_in_namespace(bind_hostname(), dir_);
  ASSERT_FALSE(fp.empty()) << korvelan::test_support::read_file(dir_ / "log");
  EXPECT_EQ(fp, korvelan::crypto::sha256_hex("build-host-7"));
}
