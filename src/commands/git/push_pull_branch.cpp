// Hard reset, branches and checkout, the remote commands and the merge of a local branch.
#include <fmt/format.h>
#include <sys/stat.h>

#include <memory>
#include <system_error>

#include "commands/git/git.hpp"
#include "commands/git/workspace_repo.hpp"
#include "git/credentials.hpp"
#include "git/repo.hpp"
#include "platform/log/log.hpp"
#include "services/collection_files/files.hpp"

namespace korvelan::commands::git {
namespace {

namespace fs = std::filesystem;
namespace kg = korvelan::git;
// The log target passed with every message this file writes, including failures reported through
// logged_check.
constexpr std::string_view kBranchTarget = "korvelan_lib::commands::git::push_pull_branch";

// What the remote commands need from the database, carried out of remote_setup so that the lock
// can be released before any network work.
struct RemoteSetup {
  std::string path;
  std::optional<kg::GitCredentials> auth;
};

// The opening steps of the remote commands: the path and the authentication data under the lock.
Result<RemoteSetup> remote_setup(DbMutex& db, std::int64_t workspace_id) {
  // The guard is a local, so the lock is released once the path and credentials are in the result.
  // Fetch, pull and push then talk to the remote without it, and git_pull takes it again only for
  // the import.
  auto conn = db.lock();
  TRY(conn);
  auto path = workspace_repo_path(**conn, workspace_id);
  TRY(path);
  return RemoteSetup{std::move(*path), kg::load_git_auth(**conn, workspace_id)};
}

// Fails with the library's error when the repository has no remote called origin.
Result<kg::Remote> lookup_origin(git_repository* r) {
  git_remote* rm = nullptr;
  TRY(kg::check(git_remote_lookup(&rm, r, "origin")));
  return kg::Remote(rm);
}

// Origin and the fetch options whose callbacks answer with the workspace's credentials. The
// callbacks' state sits on the heap because the options point at it and the set-up is moved.
struct OriginFetch {
  kg::Remote origin;
  std::unique_ptr<kg::RemotePayload> payload;
  git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
};

// Origin is looked up first, so a missing remote fails before any callback state is built. The
// credentials are moved into the heap payload, which leaves the caller's optional moved-from.
Result<OriginFetch> origin_fetch(git_repository* r, std::optional<kg::GitCredentials> auth) {
  auto origin = lookup_origin(r);
  TRY(origin);
  OriginFetch f;
  f.origin = std::move(*origin);
  f.payload = std::make_unique<kg::RemotePayload>(kg::RemotePayload{{std::move(auth)}});
  kg::build_remote_callbacks(f.options.callbacks, *f.payload);
  return f;
}

// Returns true when any file has a staged change or a work-tree change. With the flags cleared,
// untracked and ignored files are not listed, so they never block a checkout. When the status list
// cannot be built the answer is false and the checkout goes on.
bool tracked_changes(git_repository* r) {
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.flags = 0;
  git_status_list* l = nullptr;
  if (git_status_list_new(&l, r, &opts) < 0) return false;
  kg::StatusList list(l);
  const unsigned mask = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED |
                        GIT_STATUS_INDEX_RENAMED | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED | GIT_STATUS_WT_RENAMED;
  const std::size_t n = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list.get(), i);
    // An entry marked conflicted is skipped even when it also carries one of the masked bits.
    if (e && (e->status & mask) && !(e->status & GIT_STATUS_CONFLICTED)) return true;
  }
  return false;
}

enum class Analysis { UpToDate, FastForward, Normal };
// Up-to-date is tested before fast-forward, so a result with both bits counts as up-to-date. Any
// result with neither bit becomes Normal, which the callers pass to merge_into_head.
Result<Analysis> analyse(git_repository* r, const git_annotated_commit* c) {
  git_merge_analysis_t a;
  git_merge_preference_t pref;
  const git_annotated_commit* heads[] = {c};
  TRY(kg::check(git_merge_analysis(&a, &pref, r, heads, 1)));
  if (a & GIT_MERGE_ANALYSIS_UP_TO_DATE) return Analysis::UpToDate;
  if (a & GIT_MERGE_ANALYSIS_FASTFORWARD) return Analysis::FastForward;
  return Analysis::Normal;
}

}  // namespace

nlohmann::ordered_json to_json(const GitBranches& b) {
  return {{"current", b.current}, {"local", b.local}, {"remote", b.remote}};
}
nlohmann::ordered_json to_json(const GitPullResult& r) { return {{"conflicts", r.conflicts}, {"imported", r.imported}}; }
nlohmann::ordered_json to_json(const GitMergeResult& r) { return {{"conflicts", r.conflicts}, {"merged", r.merged}}; }

// Works in three phases under one database lock. Tracked files go back to the HEAD commit, then
// untracked files and folders are deleted from disk, then the database is rebuilt from the
// resulting tree.
Result<void> git_reset_hard(DbMutex& db, std::int64_t workspace_id) {
  log::warn(kBranchTarget, "[git] git_reset_hard: DESTRUCTIVE op workspace_id={}", workspace_id);
  auto repo = lock_workspace_repo(db, workspace_id);
  TRY(repo);
  git_repository* r = repo->get();
  // An empty repository has no HEAD commit to reset to, so only the untracked sweep and the import
  // run.
  if (!kg::repo_is_empty(r)) {
    auto commit_found = kg::peel_head_commit(r);
    TRY(commit_found);
    kg::Object commit = std::move(*commit_found);
    git_checkout_options copts = GIT_CHECKOUT_OPTIONS_INIT;
    TRY(kg::check(git_reset(r, commit.get(), GIT_RESET_HARD, &copts)));
  }
  const char* wd = git_repository_workdir(r);
  if (!wd) return fail(std::string(kg::kBareText));
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  // Recursion lists the files inside untracked folders one by one. Ignored files are not
  // requested, so the sweep leaves them in place.
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* l = nullptr;
  TRY(kg::check(git_status_list_new(&l, r, &opts)));
  kg::StatusList list(l);
  const std::size_t n = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list.get(), i);
    if (!e) break;
    if (!(e->status & GIT_STATUS_WT_NEW)) continue;
    const std::string rel = kg::entry_path(e);
    // An empty path is skipped, so the work directory itself is never handed to remove_all.
    if (rel.empty()) continue;
    const fs::path full = fs::path(wd) / rel;
    std::error_code ec;
    // stat follows links, so a link to a folder takes the remove_all branch. A failed stat, as on
    // a broken link, falls through to remove.
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // remove_all never follows a link: a link to a directory goes as the link itself.
      fs::remove_all(full, ec);
      // A path that cannot be removed is only logged: the sweep carries on and the command can
      // still succeed.
      if (ec)
        log::warn(kBranchTarget, "[git] git_reset_hard: failed to remove dir {}: {}", full.string(),
                  services::collection_files::io_error_text(ec));
    } else {
      fs::remove(full, ec);
      if (ec)
        log::warn(kBranchTarget, "[git] git_reset_hard: failed to remove file {}: {}", full.string(),
                  services::collection_files::io_error_text(ec));
    }
  }
  // If the import fails, the files on disk are already reset; the error is logged and returned.
  auto imp = import_repo_tree(*repo->conn, workspace_id, repo->path);
  if (!imp) {
    log::error(kBranchTarget, "[git] git_reset_hard: {}", imp.error());
    return imp;
  }
  log::info(kBranchTarget, "[git] git_reset_hard: completed workspace_id={}", workspace_id);
  return {};
}

// Lists local and remote-tracking branches in iteration order, with the current name from
// head_short_name. Names that are not valid UTF-8 are left out without an error.
Result<GitBranches> git_branches(DbMutex& db, std::int64_t workspace_id) {
  log::debug(kBranchTarget, "[git] git_branches: workspace_id={}", workspace_id);
  auto repo = lock_workspace_repo(db, workspace_id);
  TRY(repo);
  git_repository* r = repo->get();
  GitBranches out;
  out.current = kg::head_short_name(r);
  git_branch_iterator* it = nullptr;
  TRY(kg::check(git_branch_iterator_new(&it, r, GIT_BRANCH_ALL)));
  kg::BranchIterator iter(it);
  for (;;) {
    git_reference* ref = nullptr;
    git_branch_t type;
    // Any code other than end-of-iteration fails the whole listing. Each reference handed out is
    // freed by its wrapper at the end of that loop turn.
    const int rc = git_branch_next(&ref, &type, iter.get());
    if (rc == GIT_ITEROVER) break;
    TRY(kg::check(rc));
    kg::Reference owned(ref);
    const char* name = nullptr;
    TRY(kg::check(git_branch_name(&name, owned.get())));
    if (!name || !kg::is_utf8(name)) continue;
    const std::string_view n = name;
    if (type == GIT_BRANCH_LOCAL) {
      out.local.emplace_back(n);
    } else if (!(n.size() > 4 && n.ends_with("/HEAD"))) {
      out.remote.emplace_back(n);
    }
  }
  return out;
}

// Refuses when tracked files have changes. It then moves the work tree to the branch's commit,
// points HEAD at the branch and reimports the tree. The result reports no conflicts and imported
// set.
Result<GitPullResult> git_checkout(DbMutex& db, std::int64_t workspace_id, const std::string& branch) {
  log::info(kBranchTarget, "[git] git_checkout: workspace_id={} branch={}", workspace_id, branch);
  auto repo = lock_workspace_repo(db, workspace_id);
  TRY(repo);
  git_repository* r = repo->get();
  if (tracked_changes(r))
    return fail("Uncommitted local changes detected. Commit or discard them before switching branches.");
  if (branch.find('\0') != std::string::npos) return fail(std::string(kg::kNulText));
  // Only local branches resolve here: origin/x becomes refs/heads/origin/x, not the
  // remote-tracking branch.
  const std::string ref = "refs/heads/" + branch;
  git_object* o = nullptr;
  TRY(kg::check(git_revparse_single(&o, r, ref.c_str())));
  kg::Object target(o);
  git_object* c = nullptr;
  TRY(kg::check(git_object_peel(&c, target.get(), GIT_OBJECT_COMMIT)));
  kg::Object commit(c);
  git_checkout_options copts = GIT_CHECKOUT_OPTIONS_INIT;
  // With the safe strategy, files whose uncommitted content would be overwritten make the checkout
  // fail instead.
  copts.checkout_strategy = GIT_CHECKOUT_SAFE;
  TRY(kg::check(git_checkout_tree(r, commit.get(), &copts)));
  // HEAD moves only after the tree checkout succeeds, so a failed checkout leaves HEAD on the old
  // branch.
  TRY(kg::check(git_repository_set_head(r, ref.c_str())));
  TRY(import_repo_tree(*repo->conn, workspace_id, repo->path));
  log::info(kBranchTarget, "[git] git_checkout: completed branch={}", branch);
  return GitPullResult{{}, true};
}

// Creates a branch at the HEAD commit and switches HEAD to it. The work tree is left alone because
// both point at the same commit, and no import follows.
Result<void> git_create_branch(DbMutex& db, std::int64_t workspace_id, const std::string& name) {
  log::info(kBranchTarget, "[git] git_create_branch: branch={}", name);
  auto repo = lock_workspace_repo(db, workspace_id);
  TRY(repo);
  git_repository* r = repo->get();
  if (git_repository_head_unborn(r) != 0)
    return fail("Cannot create a branch on a repository with no commits. Make an initial commit first.");
  if (name.find('\0') != std::string::npos) return fail(std::string(kg::kNulText));
  auto commit_found = kg::peel_head_commit(r);
  TRY(commit_found);
  kg::Object commit = std::move(*commit_found);
  git_reference* b = nullptr;
  // Force is 0, so an existing name fails here instead of moving that branch.
  TRY(kg::check(git_branch_create(&b, r, name.c_str(), reinterpret_cast<::git_commit*>(commit.get()), 0)));
  kg::Reference created(b);
  TRY(kg::check(git_repository_set_head(r, ("refs/heads/" + name).c_str())));
  log::info(kBranchTarget, "[git] git_create_branch: completed branch={}", name);
  return {};
}

// Deletes local branches only. The lock is taken before the name is checked, and a missing local
// branch fails at the lookup with the library's error.
Result<void> git_delete_branch(DbMutex& db, std::int64_t workspace_id, const std::string& name) {
  log::warn(kBranchTarget, "[git] git_delete_branch: DESTRUCTIVE op branch={}", name);
  auto repo = lock_workspace_repo(db, workspace_id);
  TRY(repo);
  if (name.find('\0') != std::string::npos) return fail(std::string(kg::kNulText));
  git_reference* b = nullptr;
  TRY(kg::check(git_branch_lookup(&b, repo->get(), name.c_str(), GIT_BRANCH_LOCAL)));
  kg::Reference ref(b);
  TRY(logged_check(git_branch_delete(ref.get()), kBranchTarget, "git_delete_branch"));
  log::info(kBranchTarget, "[git] git_delete_branch: completed branch={}", name);
  return {};
}

// Fetches origin with its configured refspecs and the workspace credentials. The repository is
// opened by path after the lock is gone, and neither the work tree nor the database changes.
Result<void> git_fetch(DbMutex& db, std::int64_t workspace_id) {
  log::info(kBranchTarget, "[git] git_fetch: workspace_id={}", workspace_id);
  auto setup = remote_setup(db, workspace_id);
  TRY(setup);
  auto repo = kg::open_repo(setup->path);
  TRY(repo);
  auto fetch = origin_fetch(repo->get(), std::move(setup->auth));
  TRY(fetch);
  TRY(logged_check(git_remote_fetch(fetch->origin.get(), nullptr, &fetch->options, nullptr), kBranchTarget, "git_fetch"));
  log::info(kBranchTarget, "[git] git_fetch: completed workspace_id={}", workspace_id);
  return {};
}

// Refuses on uncommitted changes or a detached HEAD, then fetches only the current branch.
// Depending on the analysis of the fetched commit, it does nothing, fast-forwards or merges, and
// only a finished update is imported.
Result<GitPullResult> git_pull(DbMutex& db, std::int64_t workspace_id) {
  log::info(kBranchTarget, "[git] git_pull: workspace_id={}", workspace_id);
  auto setup = remote_setup(db, workspace_id);
  TRY(setup);
  auto repo = kg::open_repo(setup->path);
  TRY(repo);
  git_repository* r = repo->get();
  if (kg::repo_has_uncommitted_changes(r))
    return fail("Uncommitted local changes detected. Commit them (or use Reset to discard) before pulling, then try again.");
  auto branch = kg::head_branch(r);
  TRY(branch);
  if (!*branch) return fail("Cannot pull: HEAD is detached");
  const std::string& name = **branch;
  auto fetch = origin_fetch(r, std::move(setup->auth));
  TRY(fetch);
  // For a branch main the spec is refs/heads/main:refs/remotes/origin/main, so the fetch also
  // moves the remote-tracking ref that git_status reads for ahead and behind.
  const std::string spec = fmt::format("refs/heads/{}:refs/remotes/origin/{}", name, name);
  char* specs[] = {const_cast<char*>(spec.c_str())};
  git_strarray refspecs{specs, 1};
  TRY(kg::check(git_remote_fetch(fetch->origin.get(), &refspecs, &fetch->options, nullptr)));

  // FETCH_HEAD must name the branch asked for; anything else is not merged.
  const std::string want_ref = "refs/heads/" + name;
  // Payload for the C callback: want points at the full branch ref, and id stays empty until a
  // matching line is seen.
  struct FetchHeadScan {
    const std::string* want;
    std::optional<git_oid> id;
  } scan{&want_ref, std::nullopt};
  // The return value is not checked. If the walk fails, id stays empty and the caller gets the
  // not-found error below.
  git_repository_fetchhead_foreach(
      r,
      [](const char* ref_name, const char*, const git_oid* oid, unsigned int, void* payload) -> int {
        auto* s = static_cast<FetchHeadScan*>(payload);
        // The first matching line wins; returning 0 keeps the iteration going.
        if (ref_name && *s->want == ref_name && !s->id) s->id = *oid;
        return 0;
      },
      &scan);
  if (!scan.id) return fail(fmt::format("remote branch origin/{} not found", name));
  git_reference* fh = nullptr;
  TRY(kg::check(git_reference_lookup(&fh, r, "FETCH_HEAD")));
  kg::Reference fetch_head(fh);
  git_annotated_commit* ac = nullptr;
  TRY(kg::check(git_annotated_commit_lookup(&ac, r, &*scan.id)));
  kg::AnnotatedCommit fetched(ac);
  auto analysis = analyse(r, fetched.get());
  TRY(analysis);
  // Already up to date: nothing is merged or imported, and the result is default-constructed.
  if (*analysis == Analysis::UpToDate) return GitPullResult{};
  if (*analysis == Analysis::FastForward) {
    TRY(kg::fast_forward(r, name, git_annotated_commit_id(fetched.get()), true));
  } else {
    auto conflicts = kg::merge_into_head(r, fetched.get(), fmt::format("Merge branch 'origin/{}'", name));
    TRY(conflicts);
    // With conflicts the function returns before the import, so the database is not refreshed from
    // the conflicted files.
    if (!conflicts->empty()) return GitPullResult{std::move(*conflicts), false};
  }
  // The lock released in remote_setup is taken again here, only for the import.
  auto conn = db.lock();
  TRY(conn);
  auto imp = import_repo_tree(**conn, workspace_id, setup->path);
  if (!imp) {
    log::error(kBranchTarget, "[git] git_pull: import after merge failed: {}", imp.error());
    // The merge or fast-forward is already in the repository, so the message says how to finish by
    // hand or discard it with Reset.
    return fail(fmt::format("Pulled commits merged, but the merged files could not be imported: {}. Resolve the YAML by "
                            "hand in the repo, or use Reset to discard the merge.",
                            imp.error()));
  }
  log::info(kBranchTarget, "[git] git_pull: completed workspace_id={} imported=true", workspace_id);
  return GitPullResult{{}, true};
}

// Pushes the current branch to the branch of the same name on origin. The spec has no leading +,
// so the push is not forced. A detached HEAD is refused before any network work.
Result<std::string> git_push(DbMutex& db, std::int64_t workspace_id) {
  log::info(kBranchTarget, "[git] git_push: workspace_id={}", workspace_id);
  auto setup = remote_setup(db, workspace_id);
  TRY(setup);
  auto repo = kg::open_repo(setup->path);
  TRY(repo);
  git_repository* r = repo->get();
  auto branch = kg::head_branch(r);
  TRY(branch);
  if (!*branch) return fail("Cannot push: HEAD is detached");
  const std::string& name = **branch;
  const std::string spec = fmt::format("refs/heads/{}:refs/heads/{}", name, name);
  auto origin = lookup_origin(r);
  TRY(origin);
  // The payload can stay on the stack here because popts is used only inside this function and is
  // never moved.
  kg::RemotePayload payload{{std::move(setup->auth)}};
  git_push_options popts = GIT_PUSH_OPTIONS_INIT;
  kg::build_remote_callbacks(popts.callbacks, payload);
  char* specs[] = {const_cast<char*>(spec.c_str())};
  git_strarray refspecs{specs, 1};
  TRY(logged_check(git_remote_push(origin->get(), &refspecs, &popts), kBranchTarget, "git_push"));
  log::info(kBranchTarget, "[git] git_push: completed workspace_id={} branch={}", workspace_id, name);
  return fmt::format("Pushed {} to origin/{}", name, name);
}

// Merges a local branch into HEAD, holding the database lock throughout, unlike git_pull.
// Uncommitted changes and names with NUL bytes are refused before any lookup.
Result<GitMergeResult> git_merge(DbMutex& db, std::int64_t workspace_id, const std::string& branch) {
  log::info(kBranchTarget, "[git] git_merge: workspace_id={} branch={}", workspace_id, branch);
  auto repo = lock_workspace_repo(db, workspace_id);
  TRY(repo);
  git_repository* r = repo->get();
  if (kg::repo_has_uncommitted_changes(r))
    return fail("Uncommitted local changes detected. Commit or discard them before merging.");
  if (branch.find('\0') != std::string::npos) return fail(std::string(kg::kNulText));
  git_reference* b = nullptr;
  TRY(kg::check(git_branch_lookup(&b, r, branch.c_str(), GIT_BRANCH_LOCAL)));
  kg::Reference ref(b);
  git_annotated_commit* ac = nullptr;
  TRY(kg::check(git_annotated_commit_from_ref(&ac, r, ref.get())));
  kg::AnnotatedCommit their(ac);
  auto analysis = analyse(r, their.get());
  TRY(analysis);
  if (*analysis == Analysis::UpToDate) return GitMergeResult{};
  if (*analysis == Analysis::FastForward) {
    auto head = kg::head_branch(r);
    // A failure from head_branch gets the same detached-HEAD message as a real detached HEAD, and
    // its own error text is dropped.
    if (!head || !*head) return fail("Cannot merge with a detached HEAD");
    TRY(kg::fast_forward(r, **head, git_annotated_commit_id(their.get()), false));
  } else {
    auto conflicts = kg::merge_into_head(r, their.get(), fmt::format("Merge branch '{}'", branch));
    TRY(conflicts);
    // Conflicts come back with merged false and no import. The clean paths fall through to the
    // import below.
    if (!conflicts->empty()) return GitMergeResult{std::move(*conflicts), false};
  }
  TRY(import_repo_tree(*repo->conn, workspace_id, repo->path));
  log::info(kBranchTarget, "[git] git_merge: completed branch={}", branch);
  return GitMergeResult{{}, true};
}

}  // namespace korvelan::commands::git
