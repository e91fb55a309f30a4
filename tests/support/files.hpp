#pragma once
// Small file helpers shared by the tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvelan::test_support {

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "<temp dir>/<prefix><pid>-<suite>-<test name>": a folder of the running test's own (not created here).
inline std::filesystem::path per_test_dir(const std::string& prefix,
                                          const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test = info ? std::string(info->test_suite_name()) + "-" + info->name() : "none";
  return base / (prefix + std::to_string(::getpid()) + "-" + test);
}

// Removes `dir` with everything in it when the test process ends. The list is made before the exit
// handler is registered, so it is still there when the handler runs (a handler registered while a
// function-local static is being built runs after that static is gone).
inline void remove_at_exit(std::filesystem::path dir) {
  static std::vector<std::filesystem::path> dirs;
  if (dirs.empty())
    std::atexit([] {
      std::error_code ec;
      for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    });
  dirs.push_back(std::move(dir));
}

// A fresh, empty folder of the running test, removed with everything in it when it goes away.
// `in_memory` puts it under /dev/shm when there is one (cheap syncs for database tests).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix, bool in_memory = false)
      : path_(per_test_dir(prefix, in_memory && std::filesystem::is_directory("/dev/shm")
                                       ? std::filesystem::path("/dev/shm")
                                       : std::filesystem::temp_directory_path())) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvelan::test_support
