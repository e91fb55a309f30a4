/*
 * Wraps libgit2 calls used across git commands: each failure becomes a Result carrying libgit2's
 * last error text, and each object is held in an Owned handle that frees it at scope exit.
 * Repository access starts with open_repo, which initialises the library once. The status-based
 * tests (conflicts, uncommitted changes) each build and walk their own status list.
 * merge_into_head and fast_forward update HEAD and the work tree: the first commits a clean merge,
 * and the second moves a branch and forces a checkout.
 */
#include "git/repo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/text/utf8.hpp"

namespace korvelan::git {

void ensure_init() {
  static std::once_flag once;
  // call_once runs the initialisation exactly once, even when several threads open repositories at
  // the same moment. The library is never shut down.
  std::call_once(once, [] { git_libgit2_init(); });
}

std::string last_error_text(int code) {
  const git_error* e = git_error_last();
  // The code only appears in the fallback text, used when libgit2 recorded no message. For
  // example, code -3 with no message gives "libgit2 failed with code -3".
  if (e && e->message && *e->message) return e->message;
  return fmt::format("libgit2 failed with code {}", code);
}

Result<void> check(int code) {
  if (code < 0) return fail(last_error_text(code));
  return {};
}

Result<Repo> open_repo(const std::string& path) {
  ensure_init();
  if (path.find('\0') != std::string::npos) return fail(std::string(kNulText));
  git_repository* r = nullptr;
  // NO_SEARCH opens only this directory, so a path inside some other repository's work tree fails
  // instead of opening that outer repository.
  TRY(check(git_repository_open_ext(&r, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr)));
  return Repo(r);
}

Result<void> check_relative_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(std::string(kNulText));
  if (path.empty()) return fail("repo path should not be empty");
  if (path.front() == '/') return fail(fmt::format("repo path `{}` should be relative", path));
  // Only the first component is checked here, so "./a" is refused while "a/./b" passes;
  // check_tree_path checks the rest.
  const std::string_view first = path.substr(0, path.find('/'));
  if (first == ".") return fail(fmt::format("repo path `{}` should not start with `.`", path));
  if (first == "..") return fail(fmt::format("repo path `{}` should not start with `..`", path));
  return {};
}

Result<void> check_tree_path(std::string_view path) {
  TRY(check_relative_path(path));
  std::size_t start = 0;
  // The loop runs while start <= size, so a trailing '/' produces one last empty component and the
  // path is refused. For example, "a/b/" splits into "a", "b" and "". The loop ends when start
  // passes size + 1.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    std::string comp(path.substr(start, end - start));
    std::string lower = comp;
    // Lowercasing catches ".GIT" and ".Git" as well as ".git".
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (comp.empty() || comp == "." || comp == ".." || lower == ".git")
      return fail(fmt::format("repo path `{}` has an invalid component", path));
    start = end + 1;
  }
  return {};
}

bool is_utf8(std::string_view s) { return text::is_valid_utf8(s); }

std::string entry_path(const git_status_entry* e) {
  const char* p = nullptr;
  // For a renamed entry this is the name before the rename, because old_file is read.
  if (e->head_to_index && e->head_to_index->old_file.path)
    p = e->head_to_index->old_file.path;
  else if (e->index_to_workdir && e->index_to_workdir->old_file.path)
    p = e->index_to_workdir->old_file.path;
  if (!p || !is_utf8(p)) return {};
  return p;
}

Result<Object> peel_head_commit(git_repository* repo) {
  git_object* h = nullptr;
  TRY(check(git_revparse_single(&h, repo, "HEAD")));
  // head is freed on return; the peeled commit is a separate object with its own owner.
  Object head(h);
  git_object* c = nullptr;
  TRY(check(git_object_peel(&c, head.get(), GIT_OBJECT_COMMIT)));
  return Object(c);
}

std::string head_short_name(git_repository* repo) {
  git_reference* h = nullptr;
  // An unborn HEAD, or any other failure to read it, gives the same "(detached)" text as a real
  // detached HEAD.
  if (git_repository_head(&h, repo) < 0) return std::string(kDetached);
  Reference head(h);
  const char* s = git_reference_shorthand(head.get());
  if (!s || !is_utf8(s)) return std::string(kDetached);
  return s;
}

Result<std::optional<std::string>> head_branch(git_repository* repo) {
  git_reference* h = nullptr;
  // Unlike head_short_name, a HEAD that cannot be read is an error here, not a fallback name.
  TRY(check(git_repository_head(&h, repo)));
  Reference head(h);
  if (git_repository_head_detached(repo) == 1 || !git_reference_is_branch(head.get())) return std::nullopt;
  const char* s = git_reference_shorthand(head.get());
  if (!s || !is_utf8(s)) return std::nullopt;
  return std::optional<std::string>(s);
}

std::vector<std::string> list_conflicts(git_repository* repo) {
  std::vector<std::string> out;
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  git_status_list* l = nullptr;
  if (git_status_list_new(&l, repo, &opts) < 0) return out;
  StatusList list(l);
  const std::size_t n = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list.get(), i);
    if (!e) break;
    if (!(e->status & GIT_STATUS_CONFLICTED)) continue;
    std::string p = entry_path(e);
    // Entries whose path is not UTF-8 come back from entry_path as "", so they are left out of the
    // list.
    if (p.empty()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

namespace {
int append_patch_line(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto* out = static_cast<std::string*>(payload);
  if (line->origin == GIT_DIFF_LINE_CONTEXT || line->origin == GIT_DIFF_LINE_ADDITION ||
      line->origin == GIT_DIFF_LINE_DELETION)
    out->push_back(line->origin);
  const std::string_view content(line->content, line->content_len);
  // Content that is not UTF-8 is dropped, but an origin prefix already written stays, leaving a
  // bare '+' or '-' line. Returning 0 lets the print go on.
  if (is_utf8(content)) out->append(content);
  return 0;
}
}  // namespace

Result<std::string> diff_to_patch_text(git_diff* diff) {
  std::string out;
  TRY(check(git_diff_print(diff, GIT_DIFF_FORMAT_PATCH, append_patch_line, &out)));
  return out;
}

Result<Signature> commit_signature(git_repository* repo) {
  git_signature* s = nullptr;
  // The repository's configured user is used when git_signature_default succeeds. Otherwise the
  // fallback name and address are used, stamped with the current time.
  if (git_signature_default(&s, repo) == 0) return Signature(s);
  TRY(check(git_signature_now(&s, std::string(kFallbackName).c_str(), std::string(kFallbackEmail).c_str())));
  return Signature(s);
}

bool repo_has_uncommitted_changes(git_repository* repo) {
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* l = nullptr;
  // A status that fails counts as changed, so callers treat the repository as dirty.
  if (git_status_list_new(&l, repo, &opts) < 0) return true;
  StatusList list(l);
  const std::size_t n = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list.get(), i);
    if (e && e->status != GIT_STATUS_CURRENT) return true;
  }
  return false;
}

bool index_has_conflicts(git_repository* repo) {
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  git_status_list* l = nullptr;
  // Here a failed status counts as no conflicts.
  if (git_status_list_new(&l, repo, &opts) < 0) return false;
  StatusList list(l);
  const std::size_t n = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list.get(), i);
    if (e && (e->status & GIT_STATUS_CONFLICTED)) return true;
  }
  return false;
}

bool repo_is_empty(git_repository* repo) { return git_repository_is_empty(repo) == 1; }

Result<std::vector<std::string>> merge_into_head(git_repository* repo, const git_annotated_commit* their,
                                                 const std::string& message) {
  git_merge_options mopts = GIT_MERGE_OPTIONS_INIT;
  git_checkout_options copts = GIT_CHECKOUT_OPTIONS_INIT;
  const git_annotated_commit* heads[] = {their};
  // git_merge updates both the index and the work tree, and leaves the repository in its merging
  // state until the cleanup below.
  TRY(check(git_merge(repo, heads, 1, &mopts, &copts)));
  // On conflicts the merge state stays in place so it can be resolved; the conflicting paths are
  // returned as the non-empty result.
  if (index_has_conflicts(repo)) return list_conflicts(repo);

  git_index* ix = nullptr;
  TRY(check(git_repository_index(&ix, repo)));
  Index index(ix);
  git_oid tree_id;
  TRY(check(git_index_write_tree(&tree_id, index.get())));
  // The tree comes from the merged index. The index is also written to disk, so the stored index
  // matches the new commit.
  TRY(check(git_index_write(index.get())));
  git_tree* t = nullptr;
  TRY(check(git_tree_lookup(&t, repo, &tree_id)));
  Tree tree(t);
  auto sig = commit_signature(repo);
  TRY(sig);
  auto head_commit_found = peel_head_commit(repo);
  TRY(head_commit_found);
  Object head_commit = std::move(*head_commit_found);
  git_commit* tc = nullptr;
  TRY(check(git_commit_lookup(&tc, repo, git_annotated_commit_id(their))));
  Commit their_commit(tc);
  // The cast is valid because peel_head_commit peeled HEAD to a commit object. HEAD is listed
  // first, so it is the first parent.
  const git_commit* parents[] = {reinterpret_cast<const git_commit*>(head_commit.get()), their_commit.get()};
  git_oid id;
  TRY(check(git_commit_create(&id, repo, "HEAD", sig->get(), sig->get(), nullptr, message.c_str(), tree.get(), 2,
                              parents)));
  // Without this cleanup, the repository would stay in a merge state even after the merge commit.
  // An empty list is how callers tell success from conflicts.
  TRY(check(git_repository_state_cleanup(repo)));
  return std::vector<std::string>{};
}

Result<void> fast_forward(git_repository* repo, const std::string& branch, const git_oid* target, bool set_head) {
  const std::string name = "refs/heads/" + branch;
  git_reference* r = nullptr;
  // The branch must already exist; this does not create it.
  TRY(check(git_reference_lookup(&r, repo, name.c_str())));
  Reference ref(r);
  git_reference* moved = nullptr;
  TRY(check(git_reference_set_target(&moved, ref.get(), target, "Fast-forward")));
  Reference moved_ref(moved);
  if (set_head) {
    TRY(check(git_repository_set_head(repo, name.c_str())));
  }
  git_checkout_options copts = GIT_CHECKOUT_OPTIONS_INIT;
  copts.checkout_strategy = GIT_CHECKOUT_FORCE;
  // The forced checkout overwrites work-tree changes so that files match the new target.
  TRY(check(git_checkout_head(repo, &copts)));
  return {};
}

}  // namespace korvelan::git
