#pragma once
// The storage fixture with the collection file commands registered, and small tree helpers.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "commands/io/io.hpp"
#include "storage/support.hpp"

namespace io_test {

class IoDb : public storage_test::StorageDb {
 protected:
  void SetUp() override {
    StorageDb::SetUp();
    korvelan::commands::io::register_io_commands(*dispatcher_);
    ASSERT_TRUE(dispatcher_->registration_problems().empty());
  }
  std::filesystem::path tmp() const { return dir_->path(); }
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every regular file below `root`, by relative path, with its bytes.
inline std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[std::filesystem::relative(e.path(), root).generic_string()] = slurp(e.path());
  return out;
}

}  // namespace io_test
