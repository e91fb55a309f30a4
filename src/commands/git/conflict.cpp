// Finishing a merge that stopped on conflicts by taking each listed file whole from one side.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/git/git.hpp"
#include "commands/git/workspace_repo.hpp"
#include "git/repo.hpp"
#include "platform/log/log.hpp"
#include "services/collection_files/files.hpp"

namespace korvelan::json {
// Both fields are required by Record; whether keep is "ours" or "theirs" is checked only later, in
// git_resolve_conflicts.
Result<commands::git::ConflictResolution> Decoder<commands::git::ConflictResolution>::decode(const Value& v) {
  commands::git::ConflictResolution c;
  TRY(Record("ConflictResolution").field("file_path", c.file_path).field("keep", c.keep).decode(v));
  return c;
}
}  // namespace korvelan::json

namespace korvelan::commands::git {
namespace {

namespace kg = korvelan::git;
constexpr std::string_view kConflictTarget = "korvelan_lib::commands::git::conflict";

// Writes the chosen side's entry into the work tree through libgit2's checkout of a one-entry
// index: the entry's mode is kept and no symbolic link on the way is followed.
Result<void> write_side(git_repository* r, const git_index_entry& side, const std::string& rel) {
  git_index* tmp = nullptr;
  TRY(kg::check(git_index_new(&tmp)));
  kg::Index one(tmp);
  git_index_entry e = side;
  // Clearing the stage bits makes the copied side an ordinary entry of the temporary index rather
  // than a conflict side.
  e.flags &= ~GIT_INDEX_ENTRY_STAGEMASK;
  e.path = rel.c_str();
  TRY(kg::check(git_index_add(one.get(), &e)));
  git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
  // FORCE overwrites the conflicted file and its markers, DONT_UPDATE_INDEX leaves the repository
  // index to the caller, and DISABLE_PATHSPEC_MATCH takes the path literally, so glob characters
  // in a file name match no other file.
  opts.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DONT_UPDATE_INDEX | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
  // git_strarray takes non-const char pointers, hence the cast.
  char* paths[] = {const_cast<char*>(rel.c_str())};
  opts.paths = {paths, 1};
  return kg::check(git_checkout_index(r, one.get(), &opts));
}

// No directory on the way to `rel` may be a symbolic link: the side is written only inside the
// work tree. A link standing at the file itself is removed (the link, never its target).
Result<void> check_no_link_on_path(const std::string& workdir, const std::string& rel) {
  std::size_t pos = 0;
  // Each slash ends one parent prefix: for "a/b/c.json" the loop checks "a", then "a/b"; pos++
  // starts the next search after the slash. The work directory from libgit2 ends with a slash, so
  // plain concatenation forms the path.
  while ((pos = rel.find('/', pos)) != std::string::npos) {
    const std::string prefix = rel.substr(0, pos++);
    struct stat st {};
    // A failing lstat, such as a directory that doesn't exist yet, is not an error here.
    if (::lstat((workdir + prefix).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail(fmt::format("Cannot write '{}': '{}' is a symbolic link", rel, prefix));
  }
  struct stat st {};
  // Removing the link lets checkout write a regular file in its place instead of writing through
  // it; a failed unlink reports the errno text.
  if (::lstat((workdir + rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink((workdir + rel).c_str()) != 0)
    return fail(services::collection_files::io_error_text(errno));
  return {};
}

}  // namespace

Result<void> git_resolve_conflicts(DbMutex& db, std::int64_t workspace_id,
                                   const std::vector<ConflictResolution>& resolutions) {
  log::info(kConflictTarget, "[git] git_resolve_conflicts: workspace_id={} conflicts_to_resolve={}", workspace_id,
            resolutions.size());
  auto repo = lock_workspace_repo(db, workspace_id);
  TRY(repo);
  git_repository* r = repo->get();
  // A bare repository has no work tree to write a side into.
  if (!git_repository_workdir(r)) return fail(std::string(kg::kBareText));
  git_index* ix = nullptr;
  TRY(kg::check(git_repository_index(&ix, r)));
  kg::Index index(ix);
  for (const auto& res : resolutions) {
    // Index stage 2 holds the current branch's side and stage 3 the merged-in side.
    int stage;
    if (res.keep == "ours")
      stage = 2;
    else if (res.keep == "theirs")
      stage = 3;
    else
      return fail(fmt::format("Invalid resolution strategy: {}", res.keep));
    TRY(kg::check_tree_path(res.file_path));
    const git_index_entry* entry = git_index_get_bypath(index.get(), res.file_path.c_str(), stage);
    // A missing entry means that side has no version of the path: the file is not in conflict, or
    // that side deleted it.
    if (!entry) return fail(fmt::format("No stage {} entry for '{}'. Is this file in conflict?", stage, res.file_path));
    git_blob* b = nullptr;
    // The blob is only looked up, which confirms the side's object exists; its content isn't read
    // here.
    TRY(kg::check(git_blob_lookup(&b, r, &entry->id)));
    kg::Blob blob(b);
    TRY(check_no_link_on_path(git_repository_workdir(r), res.file_path));
    TRY(write_side(r, *entry, res.file_path));
    // Adding the written file by path gives it a stage-0 entry and drops that path's conflict
    // stages.
    TRY(kg::check(git_index_add_bypath(index.get(), res.file_path.c_str())));
  }
  // The index is written before the leftover check, so this call's resolutions stay recorded even
  // when leftovers stop the commit.
  TRY(kg::check(git_index_write(index.get())));
  const auto left = kg::list_conflicts(r);
  if (!left.empty()) {
    std::string joined;
    // For leftovers a.json and b.json this gives "a.json, b.json".
    for (const auto& p : left) joined += (joined.empty() ? "" : ", ") + p;
    return fail(fmt::format("Cannot commit: {} file(s) still have unresolved conflicts: {}", left.size(), joined));
  }
  git_oid tree_id;
  TRY(kg::check(git_index_write_tree(&tree_id, index.get())));
  git_tree* t = nullptr;
  TRY(kg::check(git_tree_lookup(&t, r, &tree_id)));
  kg::Tree tree(t);
  auto sig = kg::commit_signature(r);
  TRY(sig);
  auto head_commit_found = kg::peel_head_commit(r);
  TRY(head_commit_found);
  kg::Object head_commit = std::move(*head_commit_found);
  git_reference* mh = nullptr;
  TRY(kg::check(git_reference_lookup(&mh, r, "MERGE_HEAD")));
  kg::Reference merge_head(mh);
  git_object* mc = nullptr;
  TRY(kg::check(git_reference_peel(&mc, merge_head.get(), GIT_OBJECT_COMMIT)));
  kg::Object merge_commit(mc);
  // HEAD is the first parent and MERGE_HEAD the second; both objects were peeled to commits, which
  // makes the casts hold.
  const ::git_commit* parents[] = {reinterpret_cast<const ::git_commit*>(head_commit.get()),
                                 reinterpret_cast<const ::git_commit*>(merge_commit.get())};
  git_oid id;
  // Passing "HEAD" moves the current branch to the new commit.
  TRY(kg::check(git_commit_create(&id, r, "HEAD", sig->get(), sig->get(), nullptr, "Merge conflict resolution",
                                  tree.get(), 2, parents)));
  // Cleanup removes MERGE_HEAD and the other merge state, so the repository is no longer
  // mid-merge.
  TRY(kg::check(git_repository_state_cleanup(r)));
  // The re-import makes the workspace rows match the resolved files; if it fails, the commit and
  // cleanup above remain.
  auto imp = import_repo_tree(*repo->conn, workspace_id, repo->path);
  if (!imp) {
    log::error(kConflictTarget, "[git] git_resolve_conflicts: {}", imp.error());
    return imp;
  }
  log::info(kConflictTarget, "[git] git_resolve_conflicts: completed workspace_id={} resolved={}", workspace_id,
            resolutions.size());
  return {};
}

}  // namespace korvelan::commands::git
