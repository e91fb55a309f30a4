#pragma once
// Thin owners of libgit2 objects and the repository procedures several git commands share:
// opening, error texts, status walks, patch text, the commit signature, the change and conflict
// tests and the merge of one commit into HEAD.
#include <git2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace korvelan::git {

template <class T, void (*Free)(T*)>
struct GitFree {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, GitFree<T, Free>>;

using Repo = Owned<git_repository, git_repository_free>;
using Index = Owned<git_index, git_index_free>;
using Tree = Owned<git_tree, git_tree_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Object = Owned<git_object, git_object_free>;
using Reference = Owned<git_reference, git_reference_free>;
using StatusList = Owned<git_status_list, git_status_list_free>;
using Diff = Owned<git_diff, git_diff_free>;
using Signature = Owned<git_signature, git_signature_free>;
using Remote = Owned<git_remote, git_remote_free>;
using AnnotatedCommit = Owned<git_annotated_commit, git_annotated_commit_free>;
using RevWalk = Owned<git_revwalk, git_revwalk_free>;
using BranchIterator = Owned<git_branch_iterator, git_branch_iterator_free>;
using Blob = Owned<git_blob, git_blob_free>;

// Initialises libgit2 once for the process.
void ensure_init();

// libgit2's message of its last error alone (no class, no code).
std::string last_error_text(int code = -1);
// Ok for a return code >= 0, else the last error's text.
Result<void> check(int code);

// The text of a value that cannot reach libgit2 because it holds a NUL byte.
inline constexpr std::string_view kNulText = "data contained a nul byte that could not be represented as a string";
inline constexpr std::string_view kBareText = "Bare repositories are not supported";
inline constexpr std::string_view kDetached = "(detached)";

// Opens exactly `path` (no search of parent directories).
Result<Repo> open_repo(const std::string& path);

// Refuses what must not be used as a repository-relative path: empty, absolute, or a first
// component "." or ".."; a NUL byte.
Result<void> check_relative_path(std::string_view path);
// As check_relative_path, and every component must be a plain name: no empty, ".", ".." or
// ".git" component (any case).
Result<void> check_tree_path(std::string_view path);

// The path a status entry stands for: the old path of its HEAD-to-index delta, else of its
// index-to-work-tree delta; "" when that is not UTF-8.
std::string entry_path(const git_status_entry* e);
bool is_utf8(std::string_view s);

// The short name of HEAD's reference, or "(detached)" when HEAD cannot be read.
std::string head_short_name(git_repository* repo);
// The commit HEAD points at; the library's text when HEAD is unborn or not a commit.
Result<Object> peel_head_commit(git_repository* repo);
// HEAD names a branch (not detached) and its name is UTF-8: the branch short name.
Result<std::optional<std::string>> head_branch(git_repository* repo);

// Paths the index holds in conflict (status list order); empty when the status fails.
std::vector<std::string> list_conflicts(git_repository* repo);
// The patch text of a diff: origin prefix for context/added/removed lines, content when UTF-8.
Result<std::string> diff_to_patch_text(git_diff* diff);

// The repository's default signature, else "Korvelan" with the fallback address, now.
inline constexpr std::string_view kFallbackName = "Korvelan";
inline constexpr std::string_view kFallbackEmail = "korvelan@localhost";
Result<Signature> commit_signature(git_repository* repo);

// Any status entry, untracked files included. A status that cannot be computed counts as changed.
bool repo_has_uncommitted_changes(git_repository* repo);
// Any conflicted entry in the default status.
bool index_has_conflicts(git_repository* repo);
// Whether HEAD is unborn with no reference at all (git_repository_is_empty == 1).
bool repo_is_empty(git_repository* repo);

// Merges `their` into HEAD with default options; on conflicts returns their paths and leaves the
// merge state. Otherwise commits the index with parents HEAD and `their`, message `message`, and
// cleans the merge state: returns an empty list.
Result<std::vector<std::string>> merge_into_head(git_repository* repo, const git_annotated_commit* their,
                                                 const std::string& message);
// Moves refs/heads/<branch> to `target` ("Fast-forward") and checks HEAD out forced; when
// `set_head` also points HEAD at the branch.
Result<void> fast_forward(git_repository* repo, const std::string& branch, const git_oid* target, bool set_head);

}  // namespace korvelan::git
