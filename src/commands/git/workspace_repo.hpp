#pragma once
// The opening steps of the git commands that work on a working copy while holding the database
// lock: the lock, the workspace's bound directory and its repository, kept together for as long
// as the command runs.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/git/git.hpp"
#include "git/repo.hpp"
#include "platform/log/log.hpp"

namespace korvelan::commands::git {

struct LockedRepo {
  // Declared first, so the repository is closed before the lock goes.
  DbMutex::Guard conn;
  std::string path;
  korvelan::git::Repo repo;

  git_repository* get() const { return repo.get(); }
};

// Takes the database lock, reads the bound directory and opens the repository there; each step's
// error as it stands. The lock is held until the result is destroyed.
Result<LockedRepo> lock_workspace_repo(DbMutex& db, std::int64_t workspace_id);

// The result of a libgit2 call that ends a command's work: a negative `code` is the library's
// error text, logged as "[git] <command>: <text>" under `target` and returned as the failure.
inline Result<void> logged_check(int code, std::string_view target, std::string_view command) {
  if (code >= 0) return {};
  std::string msg = korvelan::git::last_error_text();
  log::error(target, "[git] {}: {}", command, msg);
  return fail(std::move(msg));
}

}  // namespace korvelan::commands::git
