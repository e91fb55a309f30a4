// Staging, unstaging and commits.
#include <fmt/format.h>
#include <sys/stat.h>

#include "commands/git/git.hpp"
#include "commands/git/workspace_repo.hpp"
#include "git/repo.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace korvelan::commands::git {
namespace {

namespace kg = korvelan::git;
constexpr std::string_view kStageTarget = "korvelan_lib::commands::git::stage_commit";

// lstat does not follow links, so a dangling symlink still counts as present. Callers check for a
// work directory first, since without one the path would be read relative to the process's current
// directory.
bool in_work_tree(git_repository* r, const std::string& rel) {
  struct stat st {};
  const std::string full = std::string(git_repository_workdir(r) ? git_repository_workdir(r) : "") + rel;
  return ::lstat(full.c_str(), &st) == 0;
}

// A path counts as indexed when it has a normal entry or only conflict entries. So a deleted
// conflicted file can still be staged as a removal.
bool in_index(git_index* index, const std::string& rel) {
  if (git_index_get_bypath(index, rel.c_str(), 0)) return true;
  const git_index_entry *a = nullptr, *o = nullptr, *t = nullptr;
  return git_index_conflict_get(&a, &o, &t, index, rel.c_str()) == 0;
}

Result<void> stage_one(git_repository* r, git_index* index, const std::string& rel) {
  TRY(kg::check_relative_path(rel));
  // A path gone from the work tree but known to the index is staged as its deletion.
  if (git_repository_workdir(r) && !in_work_tree(r, rel) && in_index(index, rel))
    return kg::check(git_index_remove_bypath(index, rel.c_str()));
  return kg::check(git_index_add_bypath(index, rel.c_str()));
}

}  // namespace

// Stages every path or none. The index is written to disk once, after all paths succeed, and a
// failure first forces a re-read from disk. An empty list just writes the index back.
Result<void> git_stage(DbMutex& db, std::int64_t workspace_id, const std::vector<std::string>& files) {
  log::info(kStageTarget, "[git] git_stage: workspace_id={} files={}", workspace_id, files.size());
  auto repo = lock_workspace_repo(db, workspace_id);
  TRY(repo);
  git_index* ix = nullptr;
  TRY(kg::check(git_repository_index(&ix, repo->get())));
  kg::Index index(ix);
  for (const auto& f : files) {
    auto s = stage_one(repo->get(), index.get(), f);
    if (!s) {
      log::error(kStageTarget, "[git] git_stage: failed to stage {}: {}", f, s.error());
      // Drop what this call added in memory so that a later writer of the index does not save it.
      (void)git_index_read(index.get(), 1);
      return s;
    }
  }
  TRY(kg::check(git_index_write(index.get())));
  log::info(kStageTarget, "[git] git_stage: completed {} files staged", files.size());
  return {};
}

// An empty repository has no HEAD to reset from, so listed paths are removed from the index
// outright. Otherwise their entries go back to the HEAD versions. An empty list changes nothing in
// the first case but resets every entry in the second.
Result<void> git_unstage(DbMutex& db, std::int64_t workspace_id, const std::vector<std::string>& files) {
  log::info(kStageTarget, "[git] git_unstage: workspace_id={} files={}", workspace_id, files.size());
  auto repo = lock_workspace_repo(db, workspace_id);
  TRY(repo);
  git_repository* r = repo->get();
  if (kg::repo_is_empty(r)) {
    git_index* ix = nullptr;
    TRY(kg::check(git_repository_index(&ix, r)));
    kg::Index index(ix);
    for (const auto& f : files) {
      TRY(kg::check_relative_path(f));
      auto rm = kg::check(git_index_remove_bypath(index.get(), f.c_str()));
      if (!rm) {
        (void)git_index_read(index.get(), 1);
        return rm;
      }
    }
    TRY(kg::check(git_index_write(index.get())));
  } else {
    git_object* o = nullptr;
    TRY(kg::check(git_revparse_single(&o, r, "HEAD")));
    kg::Object head(o);
    std::vector<char*> specs;
    for (const auto& f : files) {
      if (f.find('\0') != std::string::npos) return fail(std::string(kg::kNulText));
      specs.push_back(const_cast<char*>(f.c_str()));
    }
    // libgit2 wants at least one pathspec: an empty list resets every entry, as "*" does.
    static char kAll[] = "*";
    if (specs.empty()) specs.push_back(kAll);
    git_strarray arr{specs.data(), specs.size()};
    TRY(kg::check(git_reset_default(r, head.get(), &arr)));
  }
  log::info(kStageTarget, "[git] git_unstage: completed {} files unstaged", files.size());
  return {};
}

// The message is checked before the lock is taken. It must be non-blank once trimmed, yet the
// untrimmed text is what gets stored.
Result<void> git_commit(DbMutex& db, std::int64_t workspace_id, const std::string& message) {
  const std::string_view trimmed = text::trim(message);
  log::info(kStageTarget, "[git] git_commit: workspace_id={} message_len={}", workspace_id, trimmed.size());
  if (trimmed.empty()) return fail("Commit message cannot be empty");
  // libgit2 takes the message as a C string: a NUL byte would cut it silently.
  if (message.find('\0') != std::string::npos) return fail(std::string(kg::kNulText));
  auto repo = lock_workspace_repo(db, workspace_id);
  TRY(repo);
  git_repository* r = repo->get();
  git_index* ix = nullptr;
  TRY(kg::check(git_repository_index(&ix, r)));
  kg::Index index(ix);
  // Forcing a re-read picks up the index as git_stage last wrote it to disk, not an older
  // in-memory copy.
  TRY(kg::check(git_index_read(index.get(), 1)));
  git_oid tree_id;
  TRY(kg::check(git_index_write_tree(&tree_id, index.get())));
  git_tree* t = nullptr;
  TRY(kg::check(git_tree_lookup(&t, r, &tree_id)));
  kg::Tree tree(t);
  auto sig = kg::commit_signature(r);
  TRY(sig);
  kg::Object parent;
  git_object* h = nullptr;
  // When HEAD does not resolve, as in a repository with no commits, the commit is made as a root
  // with zero parents. The array then holds a null pointer that the count of 0 keeps libgit2 from
  // reading.
  if (git_revparse_single(&h, r, "HEAD") == 0) {
    kg::Object head(h);
    git_object* c = nullptr;
    TRY(kg::check(git_object_peel(&c, head.get(), GIT_OBJECT_COMMIT)));
    parent.reset(c);
  }
  const ::git_commit* parents[] = {reinterpret_cast<const ::git_commit*>(parent.get())};
  git_oid id;
  // Passing HEAD as the ref to update moves the current branch to the new commit.
  TRY(logged_check(git_commit_create(&id, r, "HEAD", sig->get(), sig->get(), nullptr, message.c_str(), tree.get(), parent ? 1 : 0,
                           parents), kStageTarget, "git_commit"));
  log::info(kStageTarget, "[git] git_commit: completed workspace_id={}", workspace_id);
  return {};
}

}  // namespace korvelan::commands::git
