// The read-only view of a working copy: status, per-file and per-commit patches, history.
#include <fmt/format.h>

#include "commands/git/git.hpp"
#include "commands/git/workspace_repo.hpp"
#include "git/repo.hpp"
#include "platform/log/log.hpp"

namespace korvelan::commands::git {
namespace {

namespace kg = korvelan::git;
constexpr std::string_view kStatusTarget = "korvelan_lib::commands::git::status_diff";

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Adding 719468 days makes the count start on 0000-03-01, so each year runs March to February
  // and the leap day falls last. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10. That gives
  // day 1 of month 1, and year 1970 after the final increment.
  z += 719468;
  // Floor division, so negative counts land in the right 400-year era of 146097 days.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Null or invalid UTF-8 text becomes an empty string instead of failing the log.
std::string utf8_or_empty(const char* s) {
  if (!s || !kg::is_utf8(s)) return {};
  return s;
}

}  // namespace

nlohmann::ordered_json to_json(const GitFileStatus& s) { return {{"path", s.path}, {"state", s.state}}; }
// The lists start as explicit arrays so that an empty one is written as [] rather than null.
nlohmann::ordered_json to_json(const GitStatus& s) {
  nlohmann::ordered_json staged = nlohmann::ordered_json::array(), unstaged = nlohmann::ordered_json::array();
  for (const auto& f : s.staged) staged.push_back(to_json(f));
  for (const auto& f : s.unstaged) unstaged.push_back(to_json(f));
  return {{"staged", staged}, {"unstaged", unstaged}, {"untracked", s.untracked},
          {"branch", s.branch}, {"ahead", s.ahead},       {"behind", s.behind}};
}
nlohmann::ordered_json to_json(const GitLogEntry& e) {
  return {{"sha", e.sha}, {"message", e.message}, {"author", e.author}, {"date", e.date}};
}

// Shifts to the author's local clock, then splits into days and seconds with floor semantics. For
// seconds 0 and offset -60: local is -3600, C++ gives days 0 and secs -3600, and the fix-up makes
// them -1 and 82800. The text is 1969-12-31T23:00:00-01:00.
std::string format_git_time(std::int64_t seconds, int offset_minutes) {
  const std::int64_t local = seconds + static_cast<std::int64_t>(offset_minutes) * 60;
  std::int64_t days = local / 86400, secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  const int off = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60,
                     offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
}

// Sorts every entry into the untracked, staged and unstaged lists, and adds the branch with its
// ahead and behind counts against origin. A file changed in both index and work tree appears in
// both lists.
Result<GitStatus> git_status(DbMutex& db, std::int64_t workspace_id) {
  log::debug(kStatusTarget, "[git] git_status: workspace_id={}", workspace_id);
  auto repo = lock_workspace_repo(db, workspace_id);
  TRY(repo);
  git_repository* r = repo->get();
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* l = nullptr;
  TRY(kg::check(git_status_list_new(&l, r, &opts)));
  kg::StatusList list(l);
  GitStatus out;
  const std::size_t n = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list.get(), i);
    if (!e) break;
    const std::string p = kg::entry_path(e);
    const unsigned s = e->status;
    // Untracked and conflicted files each go to one list only and skip the checks below.
    if (s & GIT_STATUS_WT_NEW) {
      out.untracked.push_back(p);
      continue;
    }
    if (s & GIT_STATUS_CONFLICTED) {
      out.staged.push_back({p, "U"});
      continue;
    }
    // Each list gets at most one code per file, taken in the order shown. A file with several
    // index flags shows only the first.
    if (s & GIT_STATUS_INDEX_NEW)
      out.staged.push_back({p, "A"});
    else if (s & GIT_STATUS_INDEX_MODIFIED)
      out.staged.push_back({p, "M"});
    else if (s & GIT_STATUS_INDEX_DELETED)
      out.staged.push_back({p, "D"});
    else if (s & GIT_STATUS_INDEX_RENAMED)
      out.staged.push_back({p, "R"});
    if (s & GIT_STATUS_WT_MODIFIED)
      out.unstaged.push_back({p, "M"});
    else if (s & GIT_STATUS_WT_DELETED)
      out.unstaged.push_back({p, "D"});
    else if (s & GIT_STATUS_WT_RENAMED)
      out.unstaged.push_back({p, "R"});
  }
  out.branch = kg::head_short_name(r);
  git_reference* h = nullptr;
  // Ahead and behind are filled only when HEAD has a direct target and
  // refs/remotes/origin/<branch> exists. Otherwise they keep their defaults, and a failed lookup
  // is not an error.
  if (git_repository_head(&h, r) == 0) {
    kg::Reference head(h);
    const git_oid* local = git_reference_target(head.get());
    git_reference* u = nullptr;
    const std::string remote_name = "refs/remotes/origin/" + out.branch;
    if (local && git_reference_lookup(&u, r, remote_name.c_str()) == 0) {
      kg::Reference upstream(u);
      const git_oid* remote = git_reference_target(upstream.get());
      std::size_t ahead = 0, behind = 0;
      if (remote && git_graph_ahead_behind(&ahead, &behind, r, local, remote) == 0) {
        out.ahead = static_cast<std::uint32_t>(ahead);
        out.behind = static_cast<std::uint32_t>(behind);
      }
    }
  }
  return out;
}

// Returns the patch for one path. With staged set, the HEAD tree is compared with the index;
// otherwise the index is compared with the work tree, and the default options leave out untracked
// files.
Result<std::string> git_diff(DbMutex& db, std::int64_t workspace_id, const std::string& file_path, bool staged) {
  log::debug(kStatusTarget, "[git] git_diff: workspace_id={} file_path={} staged={}", workspace_id, file_path, staged);
  auto repo = lock_workspace_repo(db, workspace_id);
  TRY(repo);
  git_repository* r = repo->get();
  if (file_path.find('\0') != std::string::npos) return fail(std::string(kg::kNulText));
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  // The pathspec points into file_path, which outlives the diff call.
  char* spec = const_cast<char*>(file_path.c_str());
  opts.pathspec.strings = &spec;
  opts.pathspec.count = 1;
  ::git_diff* d = nullptr;
  if (staged) {
    kg::Tree tree;
    git_object* o = nullptr;
    // With no commit yet the tree stays null, and every indexed file shows as added.
    if (git_revparse_single(&o, r, "HEAD") == 0) {
      kg::Object head(o);
      git_object* t = nullptr;
      if (git_object_peel(&t, head.get(), GIT_OBJECT_TREE) == 0) tree.reset(reinterpret_cast<git_tree*>(t));
    }
    TRY(kg::check(git_diff_tree_to_index(&d, r, tree.get(), nullptr, &opts)));
  } else {
    TRY(kg::check(git_diff_index_to_workdir(&d, r, nullptr, &opts)));
  }
  kg::Diff diff(d);
  return kg::diff_to_patch_text(diff.get());
}

// sha can be anything git_revparse_single accepts that peels to a commit. The patch is taken
// against the first parent only, or against an empty tree for a root commit.
Result<std::string> git_commit_diff(DbMutex& db, std::int64_t workspace_id, const std::string& sha) {
  log::debug(kStatusTarget, "[git] git_commit_diff: sha={}", sha);
  auto repo = lock_workspace_repo(db, workspace_id);
  TRY(repo);
  git_repository* r = repo->get();
  if (sha.find('\0') != std::string::npos) return fail(std::string(kg::kNulText));
  git_object* o = nullptr;
  TRY(kg::check(git_revparse_single(&o, r, sha.c_str())));
  kg::Object obj(o);
  git_object* c = nullptr;
  TRY(kg::check(git_object_peel(&c, obj.get(), GIT_OBJECT_COMMIT)));
  kg::Commit commit(reinterpret_cast<::git_commit*>(c));
  git_tree* t = nullptr;
  TRY(kg::check(git_commit_tree(&t, commit.get())));
  kg::Tree tree(t);
  kg::Tree parent_tree;
  if (git_commit_parentcount(commit.get()) > 0) {
    ::git_commit* p = nullptr;
    TRY(kg::check(git_commit_parent(&p, commit.get(), 0)));
    kg::Commit parent(p);
    git_tree* pt = nullptr;
    TRY(kg::check(git_commit_tree(&pt, parent.get())));
    parent_tree.reset(pt);
  }
  ::git_diff* d = nullptr;
  TRY(kg::check(git_diff_tree_to_tree(&d, r, parent_tree.get(), tree.get(), nullptr)));
  kg::Diff diff(d);
  return kg::diff_to_patch_text(diff.get());
}

// A zero limit returns before the lock is taken, and an empty repository gives an empty list.
// Otherwise commits reachable from HEAD are listed by commit time, up to limit.
Result<std::vector<GitLogEntry>> git_log(DbMutex& db, std::int64_t workspace_id, std::uint32_t limit) {
  log::debug(kStatusTarget, "[git] git_log: workspace_id={} limit={}", workspace_id, limit);
  std::vector<GitLogEntry> out;
  if (limit == 0) return out;
  auto repo = lock_workspace_repo(db, workspace_id);
  TRY(repo);
  git_repository* r = repo->get();
  if (kg::repo_is_empty(r)) return out;
  git_revwalk* w = nullptr;
  TRY(kg::check(git_revwalk_new(&w, r)));
  kg::RevWalk walk(w);
  TRY(kg::check(git_revwalk_push_head(walk.get())));
  TRY(kg::check(git_revwalk_sorting(walk.get(), GIT_SORT_TIME)));
  git_oid id;
  while (out.size() < limit) {
    const int rc = git_revwalk_next(&id, walk.get());
    if (rc == GIT_ITEROVER) break;
    TRY(kg::check(rc));
    ::git_commit* c = nullptr;
    TRY(kg::check(git_commit_lookup(&c, r, &id)));
    kg::Commit commit(c);
    const git_signature* author = git_commit_author(commit.get());
    // Room for the full hex id plus the terminator that git_oid_tostr writes.
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof(hex), &id);
    out.push_back({hex, utf8_or_empty(git_commit_summary(commit.get())), utf8_or_empty(author->name),
                   format_git_time(author->when.time, author->when.offset)});
  }
  return out;
}

}  // namespace korvelan::commands::git
