#pragma once
// A scratch database for one benchmark run: a fresh directory under the temp directory holding
// korvelan.db with the schema in place. The caller removes the directory when done.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/schema.hpp"

namespace korvelan_bench {

inline std::filesystem::path scratch_dir(std::string_view name) {
  return std::filesystem::temp_directory_path() / fmt::format("korvelan-bench-{}-{}", name, ::getpid());
}

// Recreates `dir` empty and opens a new database in it; fails with "open: ..." or "init_schema: ...".
inline korvelan::Result<korvelan::db::Connection> open_scratch_database(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto conn = korvelan::db::open_database(dir / "korvelan.db");
  if (!conn) return korvelan::fail("open: " + conn.error());
  if (auto r = korvelan::db::init_schema(*conn); !r) return korvelan::fail("init_schema: " + r.error());
  return conn;
}

}  // namespace korvelan_bench
