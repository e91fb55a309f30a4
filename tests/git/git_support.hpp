#pragma once
// A database with one workspace bound to a working copy, and the git CLI for making and checking
// repositories.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "commands/git/git.hpp"
#include "db/schema.hpp"
#include "support/files.hpp"

namespace git_test {

namespace fs = std::filesystem;
namespace cg = korvelan::commands::git;

// Output of a shell command (stdout and stderr); the exit status through `status`.
inline std::string sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

inline void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read(const fs::path& p) { return korvelan::test_support::read_file(p); }

class GitWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = korvelan::test_support::per_test_dir("korvelan-git-");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto conn = korvelan::db::open_database(dir_ / "korvelan.db");
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(korvelan::db::init_schema(*conn));
    db_ = std::make_unique<cg::DbMutex>(std::move(*conn));
    repo_ = dir_ / "repo";
  }
  void TearDown() override {
    db_.reset();
    sh("chmod -R u+rwx '" + dir_.string() + "'");
    fs::remove_all(dir_);
  }
  // git in the working copy, with a fixed identity.
  std::string git(const std::string& args, const fs::path& where = {}, int* status = nullptr) {
    const fs::path w = where.empty() ? repo_ : where;
    return sh("git -C '" + w.string() + "' -c user.name=Tester -c user.email=tester@example.test " + args, status);
  }
  std::string head_sha(const fs::path& where = {}) { return trimmed(git("rev-parse HEAD", where)); }
  void exec(const std::string& sql) {
    auto r = (*db_->lock())->execute_batch(sql);
    ASSERT_TRUE(r) << r.error();
  }
  std::string query(const std::string& sql) {
    auto g = db_->lock();
    auto rows = (*g)->query_map<std::string>(sql, {}, [](const korvelan::db::Row& r) -> korvelan::Result<std::string> {
      std::string line;
      for (int i = 0; i < r.column_count(); ++i) {
        auto v = r.get<std::optional<std::string>>(i);
        if (!v) {
          auto n = r.get<std::int64_t>(i);
          line += (i ? "|" : "") + (n ? std::to_string(*n) : std::string("?"));
        } else {
          line += (i ? "|" : "") + (*v ? **v : std::string("NULL"));
        }
      }
      return line;
    });
    EXPECT_TRUE(rows) << sql;
    std::string out;
    if (rows)
      for (auto& l : *rows) out += l + "\n";
    return out;
  }
  // A new repository bound to workspace 1 (init through the command).
  void bind_new() {
    auto r = cg::git_configure(*db_, 1, repo_.string(), true);
    ASSERT_TRUE(r) << r.error();
  }
  // Workspace 1 gets one request and one environment with a secret.
  void seed_rows() {
    exec("INSERT INTO requests (name, method, url, workspace_id, slug, position) VALUES "
         "('List users','GET','https://api.example.test/users',1,'list-users',0);"
         "INSERT INTO environments (name, workspace_id, position) VALUES ('dev', 1, 0);"
         "INSERT INTO env_vars (env_id, key, value, is_secret, position) VALUES "
         "((SELECT id FROM environments WHERE name='dev'),'token','s3cret-value',1,0),"
         "((SELECT id FROM environments WHERE name='dev'),'host','api.example.test',0,1);");
  }
  // Export, stage everything and commit through the commands.
  void commit_all(const std::string& message) {
    ASSERT_TRUE(cg::git_sync_export(*db_, 1));
    auto st = cg::git_status(*db_, 1);
    ASSERT_TRUE(st) << st.error();
    std::vector<std::string> files = st->untracked;
    for (auto& f : st->unstaged) files.push_back(f.path);
    auto s = cg::git_stage(*db_, 1, files);
    ASSERT_TRUE(s) << s.error();
    auto c = cg::git_commit(*db_, 1, message);
    ASSERT_TRUE(c) << c.error();
  }

  fs::path dir_;
  fs::path repo_;
  std::unique_ptr<cg::DbMutex> db_;
};

}  // namespace git_test
