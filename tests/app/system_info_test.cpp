/*
 * Tests the operating-system description built from os-release and lsb-release style files, given
 * as paths, and the key order and fixed values of the system-info record.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/shell/system_info.hpp"
#include "korvelan_version.hpp"

namespace {

std::filesystem::path write_temp(const std::string& name, const std::string& content) {
  auto p = std::filesystem::temp_directory_path() / ("korvelan-sysinfo-" + name);
  std::ofstream(p) << content;
  return p;
}

}  // namespace

TEST(SystemInfo, OsVersionFromReleaseFiles) {
  struct Case {
    std::string os_release;  // "" = file absent
    std::string lsb_release;
    std::string expected;
  };
  // NAME and VERSION_ID come from os-release, and PRETTY_NAME is not used, so the Debian case
  // reports unknown. lsb-release fills in what os-release lacks: in the sixth case the name comes
  // from os-release and version 9 from lsb-release. With neither file the result is plain Linux.
  const Case cases[] = {
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\n", "", "Linux (Ubuntu 24.04)"},
      {"NAME=\"Ubuntu\"\n", "", "Linux (Ubuntu)"},
      {"VERSION_ID=\"24.04\"\n", "", "Linux (unknown 24.04)"},
      {"PRETTY_NAME=\"Debian GNU/Linux 12\"\nVERSION_ID=\"12\"\n", "", "Linux (unknown 12)"},
      {"", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n", "Linux (Ubuntu 22.04)"},
      {"NAME=Debian\n", "DISTRIB_RELEASE=9\n", "Linux (Debian 9)"},
      {"", "", "Linux"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Paths that are never written stand for a missing file. A temp file replaces them only when
    // the case has content, and the index i keeps each case's files apart.
    auto os = std::filesystem::temp_directory_path() / "korvelan-sysinfo-missing-os";
    auto lsb = std::filesystem::temp_directory_path() / "korvelan-sysinfo-missing-lsb";
    if (!c.os_release.empty()) os = write_temp("os" + std::to_string(i), c.os_release);
    if (!c.lsb_release.empty()) lsb = write_temp("lsb" + std::to_string(i), c.lsb_release);
    EXPECT_EQ(korvelan::commands::shell::os_long_version(os, lsb), c.expected) << i;
    ++i;
  }
}

TEST(SystemInfo, RecordKeysInOrder) {
  auto info = korvelan::commands::shell::system_info();
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  // The record keeps insertion order, so comparing the key list checks the order as well as the
  // presence of each key.
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "os", "os_version", "arch"}));
  EXPECT_EQ(info["app_version"], std::string(korvelan::kVersion));
  EXPECT_EQ(info["arch"], "x86_64");
}
