#pragma once
// The storage fixture with the import commands registered, and a file writer.
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/import/import.hpp"
#include "storage/support.hpp"

namespace import_test {

class ImportDb : public storage_test::StorageDb {
 protected:
  void SetUp() override {
    StorageDb::SetUp();
    korvelan::commands::import::register_import_commands(*dispatcher_);
    ASSERT_TRUE(dispatcher_->registration_problems().empty());
  }
  // Writes `text` to a file of the test directory and returns its path.
  std::string file(const std::string& name, const std::string& text) {
    const auto p = dir_->path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
};

}  // namespace import_test
