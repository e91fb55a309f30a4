// Git-backed workspaces on real repositories: binding, export and re-import with local secrets,
// status, diffs, history, staging, commits, branches, merges, conflicts, hard reset and the
// remote commands against a bare repository on disk, all checked with the git CLI.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <regex>

#include "git/credentials.hpp"
#include "git/repo.hpp"
#include "git_support.hpp"
#include "platform/crypto/local_secret.hpp"
#include "platform/crypto/settings.hpp"
#include "support/raw_peer.hpp"

using namespace git_test;

namespace {

// libgit2 reads the global configuration under HOME: the tests run with an empty one.
const bool kGitHomeSet = [] {
  const fs::path home = fs::temp_directory_path() / ("korvelan-git-home-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  return true;
}();

class GitBinding : public GitWorkspace {};

TEST_F(GitBinding, ConfigureRefusalsAndErrors) {
  exec("UPDATE workspaces SET org_uuid = 'org-1', uuid = 'ws-1' WHERE id = 1");
  EXPECT_EQ(cg::git_configure(*db_, 1, repo_.string(), true).error(), "synced");
  EXPECT_FALSE(fs::exists(repo_));
  EXPECT_EQ(cg::git_configure(*db_, 77, repo_.string(), true).error(), "Query returned no rows");
  exec("UPDATE workspaces SET org_uuid = NULL WHERE id = 1");

  // Not a repository: the directory is made, the binding is not.
  auto r = cg::git_configure(*db_, 1, (dir_ / "plain").string(), false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The selected directory is not a git repository. Use 'init' to create one. ("))
      << r.error();
  EXPECT_TRUE(fs::is_directory(dir_ / "plain"));
  EXPECT_EQ(query("SELECT git_repo_path FROM workspaces WHERE id = 1"), "NULL\n");
  EXPECT_EQ(cg::git_status(*db_, 1).error(), "No git repository configured for this workspace");
  exec("UPDATE workspaces SET git_repo_path = '' WHERE id = 1");
  EXPECT_EQ(cg::git_sync_export(*db_, 1).error(), "No git repository configured for this workspace");

  // No parent search: a sub-directory of a working copy is refused.
  sh("git init -q '" + repo_.string() + "'");
  fs::create_directories(repo_ / "sub");
  EXPECT_FALSE(cg::git_configure(*db_, 1, (repo_ / "sub").string(), false));
}

TEST_F(GitBinding, BindingAnExistingCopyImportsItAndInitDoesNot) {
  seed_rows();
  // A copy with environments only: bound, then imported (the request goes, the environment comes).
  sh("git init -q '" + repo_.string() + "'");
  write(repo_ / "environments" / "staging.yaml", "name: staging\nvariables:\n- key: url\n  value: https://s.test\n");
  ASSERT_TRUE(cg::git_configure(*db_, 1, repo_.string(), false));
  EXPECT_EQ(query("SELECT name FROM environments WHERE workspace_id = 1"), "staging\n");
  EXPECT_EQ(query("SELECT COUNT(*) FROM requests WHERE workspace_id = 1"), "0\n");

  // init on a directory holding collections binds without reading it.
  exec("INSERT INTO requests (name, method, url, workspace_id, slug) VALUES ('Kept','GET','http://k',1,'kept')");
  const fs::path other = dir_ / "other";
  write(other / "collections" / "x.yaml", "not: [valid");
  ASSERT_TRUE(cg::git_configure(*db_, 1, other.string(), true));
  EXPECT_EQ(query("SELECT name FROM requests WHERE workspace_id = 1"), "Kept\n");
  EXPECT_EQ(query("SELECT git_repo_path FROM workspaces WHERE id = 1"), other.string() + "\n");
}

TEST_F(GitBinding, ExportWritesNoSecretAndReimportRestoresThem) {
  seed_rows();
  exec("UPDATE requests SET auth = '{\"type\":\"bearer\",\"token\":\"tok-secret-1\"}' WHERE slug = 'list-users'");
  bind_new();
  write(repo_ / "README.md", "keep me\n");
  fs::create_directories(dir_ / "elsewhere");
  write(dir_ / "elsewhere" / "precious.txt", "x");
  fs::create_directory_symlink(dir_ / "elsewhere", repo_ / "collections");
  ASSERT_TRUE(cg::git_sync_export(*db_, 1));
  // The link went as a link; its target is untouched.
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "precious.txt"));
  EXPECT_FALSE(fs::is_symlink(repo_ / "collections"));
  EXPECT_EQ(read(repo_ / "README.md"), "keep me\n");
  ASSERT_TRUE(fs::exists(repo_ / "collections" / "List users.yaml"));
  ASSERT_TRUE(fs::exists(repo_ / "environments" / "dev.yaml"));
  EXPECT_EQ(sh("grep -rl 's3cret-value\\|tok-secret-1' '" + repo_.string() + "' --exclude-dir=.git"), "");
  EXPECT_NE(read(repo_ / "environments" / "dev.yaml").find("REDACTED"), std::string::npos);
  commit_all("first");

  // The rows drift; a hard reset brings HEAD's files back with the local secrets.
  exec("DELETE FROM requests; DELETE FROM env_vars; DELETE FROM environments;");
  ASSERT_TRUE(cg::git_reset_hard(*db_, 1));
  EXPECT_EQ(query("SELECT name, slug IS NOT NULL FROM requests WHERE workspace_id = 1"), "List users|1\n");
  EXPECT_EQ(query("SELECT e.name, v.key, v.value FROM env_vars v JOIN environments e ON e.id = v.env_id "
                  "WHERE v.is_secret = 1"),
            "dev|token|\n");  // nothing was captured (the rows were gone): no value for the redacted secret

  // With the rows in place the captured secrets win over the files.
  exec("UPDATE env_vars SET value = 'local-only' WHERE key = 'token'");
  exec("UPDATE requests SET auth = '{\"type\":\"bearer\",\"token\":\"tok-secret-2\"}'");
  ASSERT_TRUE(cg::git_reset_hard(*db_, 1));
  EXPECT_EQ(query("SELECT v.value FROM env_vars v WHERE v.key = 'token'"), "local-only\n");
  EXPECT_NE(query("SELECT auth FROM requests").find("tok-secret-2"), std::string::npos);

  // An unparsable file fails the import and keeps the rows.
  write(repo_ / "collections" / "broken.yaml", "name: [unclosed");
  git("add -A");
  git("commit -q -m broken");
  auto r = cg::git_reset_hard(*db_, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(query("SELECT name FROM requests WHERE workspace_id = 1"), "List users\n");
}

TEST_F(GitBinding, ExportWipeFailureIsTheSystemText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes files whatever their permissions";
  seed_rows();
  bind_new();
  ASSERT_TRUE(cg::git_sync_export(*db_, 1));
  fs::create_directories(repo_ / "collections" / "locked");
  write(repo_ / "collections" / "locked" / "f", "x");
  ::chmod((repo_ / "collections" / "locked").c_str(), 0500);
  auto r = cg::git_sync_export(*db_, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
}

class GitStatusTest : public GitWorkspace {};

TEST_F(GitStatusTest, FreshRepositoryThenCommitsEditsAndHistory) {
  seed_rows();
  bind_new();
  auto st = cg::git_status(*db_, 1);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(nlohmann::ordered_json(cg::to_json(*st)).dump(),
            R"x({"staged":[],"unstaged":[],"untracked":[],"branch":"(detached)","ahead":0,"behind":0})x");
  EXPECT_TRUE(cg::git_log(*db_, 1, 10)->empty());
  ASSERT_TRUE(cg::git_sync_export(*db_, 1));
  ASSERT_TRUE(cg::git_stage(*db_, 1, {"collections/List users.yaml"}));
  st = cg::git_status(*db_, 1);
  ASSERT_EQ(st->staged.size(), 1u);
  EXPECT_EQ(st->staged[0].state, "A");
  EXPECT_EQ(st->untracked, std::vector<std::string>{"environments/dev.yaml"});
  auto staged_diff = cg::git_diff(*db_, 1, "collections", true);
  ASSERT_TRUE(staged_diff);
  EXPECT_NE(staged_diff->find("new file mode 100644"), std::string::npos) << *staged_diff;
  EXPECT_NE(staged_diff->find("+name: List users"), std::string::npos) << *staged_diff;
  EXPECT_EQ(*cg::git_diff(*db_, 1, "environments/dev.yaml", false), "");

  EXPECT_EQ(cg::git_commit(*db_, 1, " \n\t ").error(), "Commit message cannot be empty");
  ASSERT_TRUE(cg::git_commit(*db_, 1, "  first commit\n"));
  // No identity configured anywhere: the fallback signature.
  EXPECT_EQ(git("log -1 --format='%an|%ae|%B'"), "Korvelan|korvelan@localhost|  first commit\n\n");
  git("config user.name 'Ada Lovelace'");
  git("config user.email ada@example.test");

  // An edit staged, then edited again; a new file; a deletion staged from a gone file.
  ASSERT_TRUE(cg::git_stage(*db_, 1, {"environments/dev.yaml"}));
  ASSERT_TRUE(cg::git_commit(*db_, 1, "second\n\nbody text"));
  write(repo_ / "collections" / "List users.yaml", read(repo_ / "collections" / "List users.yaml") + "# edit\n");
  ASSERT_TRUE(cg::git_stage(*db_, 1, {"collections/List users.yaml"}));
  write(repo_ / "collections" / "List users.yaml", read(repo_ / "collections" / "List users.yaml") + "# again\n");
  fs::remove(repo_ / "environments" / "dev.yaml");
  ASSERT_TRUE(cg::git_stage(*db_, 1, {"environments/dev.yaml"}));
  write(repo_ / "notes.txt", "n");
  st = cg::git_status(*db_, 1);
  EXPECT_EQ(nlohmann::ordered_json(cg::to_json(*st)).dump(),
            R"({"staged":[{"path":"collections/List users.yaml","state":"M"},{"path":"environments/dev.yaml","state":"D"}],)"
            R"("unstaged":[{"path":"collections/List users.yaml","state":"M"}],"untracked":["notes.txt"],)"
            R"("branch":"master","ahead":0,"behind":0})")
      << git("status");
  auto unstaged = cg::git_diff(*db_, 1, "collections/List users.yaml", false);
  EXPECT_NE(unstaged->find("+# again"), std::string::npos) << *unstaged;
  EXPECT_EQ(unstaged->find("+# edit"), std::string::npos) << *unstaged;

  // All or nothing: a missing path fails and nothing of the call is staged.
  auto bad = cg::git_stage(*db_, 1, {"notes.txt", "missing.txt"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(cg::git_status(*db_, 1)->untracked, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(cg::git_stage(*db_, 1, {"/abs"}).error(), "repo path `/abs` should be relative");
  EXPECT_EQ(cg::git_stage(*db_, 1, {"../x"}).error(), "repo path `../x` should not start with `..`");
  EXPECT_EQ(cg::git_stage(*db_, 1, {""}).error(), "repo path should not be empty");

  // Unstage sets the entries back to HEAD and keeps the work tree.
  auto un = cg::git_unstage(*db_, 1, {});
  ASSERT_TRUE(un) << un.error();
  st = cg::git_status(*db_, 1);
  EXPECT_TRUE(st->staged.empty());
  EXPECT_EQ(st->unstaged.size(), 2u);

  auto log = cg::git_log(*db_, 1, 5);
  ASSERT_TRUE(log) << log.error();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].sha, head_sha());
  EXPECT_EQ((*log)[0].message, "second");
  EXPECT_EQ((*log)[0].author, "Ada Lovelace");
  EXPECT_EQ(cg::git_log(*db_, 1, 1)->size(), 1u);
  auto root_diff = cg::git_commit_diff(*db_, 1, (*log)[1].sha);
  EXPECT_NE(root_diff->find("new file mode"), std::string::npos);
  auto head_diff = cg::git_commit_diff(*db_, 1, "HEAD");
  EXPECT_NE(head_diff->find("environments/dev.yaml"), std::string::npos);
  EXPECT_FALSE(cg::git_commit_diff(*db_, 1, "no-such-rev"));
}

TEST(GitTime, AuthorDateInItsOwnOffset) {
  EXPECT_EQ(cg::format_git_time(1709644029, 60), "2024-03-05T14:07:09+01:00");
  EXPECT_EQ(cg::format_git_time(1709644029, -90), "2024-03-05T11:37:09-01:30");
  EXPECT_EQ(cg::format_git_time(0, 0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(cg::format_git_time(-1, 0), "1969-12-31T23:59:59+00:00");
}

TEST_F(GitStatusTest, UnstageInAFreshRepositoryRemovesFromTheIndex) {
  bind_new();
  write(repo_ / "a.txt", "a");
  ASSERT_TRUE(cg::git_stage(*db_, 1, {"a.txt"}));
  ASSERT_TRUE(cg::git_unstage(*db_, 1, {"a.txt"}));
  auto st = cg::git_status(*db_, 1);
  EXPECT_TRUE(st->staged.empty());
  EXPECT_EQ(st->untracked, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(cg::git_create_branch(*db_, 1, "x").error(),
            "Cannot create a branch on a repository with no commits. Make an initial commit first.");
}

class GitBranchTest : public GitWorkspace {
 protected:
  // main with one request committed; the identity comes from the repository's config.
  void start() {
    seed_rows();
    bind_new();
    git("config user.name Tester");
    git("config user.email tester@example.test");
    git("symbolic-ref HEAD refs/heads/main");
    commit_all("base");
  }
  void commit_request_url(const std::string& url, const std::string& message) {
    exec("UPDATE requests SET url = '" + url + "'");
    commit_all(message);
  }
};

TEST_F(GitBranchTest, CreateCheckoutDeleteAndTheirRefusals) {
  start();
  ASSERT_TRUE(cg::git_create_branch(*db_, 1, "feature"));
  EXPECT_EQ(cg::git_branches(*db_, 1)->current, "feature");
  EXPECT_FALSE(cg::git_create_branch(*db_, 1, "feature"));
  commit_request_url("https://feature.test/", "feature change");
  exec("UPDATE requests SET url = 'https://dirty.test/'");
  ASSERT_TRUE(cg::git_sync_export(*db_, 1));
  EXPECT_EQ(cg::git_checkout(*db_, 1, "main").error(),
            "Uncommitted local changes detected. Commit or discard them before switching branches.");
  ASSERT_TRUE(cg::git_reset_hard(*db_, 1));
  EXPECT_EQ(query("SELECT url FROM requests"), "https://feature.test/\n");
  auto co = cg::git_checkout(*db_, 1, "main");
  ASSERT_TRUE(co) << co.error();
  EXPECT_EQ(nlohmann::ordered_json(cg::to_json(*co)).dump(), R"({"conflicts":[],"imported":true})");
  EXPECT_EQ(query("SELECT url FROM requests"), "https://api.example.test/users\n");
  EXPECT_TRUE(cg::git_status(*db_, 1)->unstaged.empty());
  EXPECT_FALSE(cg::git_checkout(*db_, 1, "nope"));

  auto br = cg::git_branches(*db_, 1);
  EXPECT_EQ(nlohmann::ordered_json(cg::to_json(*br)).dump(), R"({"current":"main","local":["feature","main"],"remote":[]})");
  EXPECT_FALSE(cg::git_delete_branch(*db_, 1, "main"));
  ASSERT_TRUE(cg::git_delete_branch(*db_, 1, "feature"));  // unmerged, deleted all the same
  EXPECT_FALSE(cg::git_delete_branch(*db_, 1, "feature"));
  git("checkout -q --detach");
  EXPECT_EQ(cg::git_branches(*db_, 1)->current, "HEAD");
  EXPECT_EQ(cg::git_status(*db_, 1)->branch, "HEAD");
}

TEST_F(GitBranchTest, MergeFastForwardCommitAndConflictsResolvedBothWays) {
  start();
  const std::string base = head_sha();
  // Fast-forward.
  ASSERT_TRUE(cg::git_create_branch(*db_, 1, "ff"));
  commit_request_url("https://ff.test/", "ff");
  ASSERT_TRUE(cg::git_checkout(*db_, 1, "main"));
  auto up = cg::git_merge(*db_, 1, "main");
  EXPECT_EQ(nlohmann::ordered_json(cg::to_json(*up)).dump(), R"({"conflicts":[],"merged":false})");
  write(repo_ / "untracked.txt", "u");
  EXPECT_EQ(cg::git_merge(*db_, 1, "ff").error(), "Uncommitted local changes detected. Commit or discard them before merging.");
  fs::remove(repo_ / "untracked.txt");
  auto ff = cg::git_merge(*db_, 1, "ff");
  ASSERT_TRUE(ff) << ff.error();
  EXPECT_TRUE(ff->merged);
  EXPECT_EQ(head_sha(), trimmed(git("rev-parse ff")));
  EXPECT_EQ(query("SELECT url FROM requests"), "https://ff.test/\n");

  // Diverged without overlap: one merge commit, HEAD's old commit first.
  git("checkout -q -b side");
  write(repo_ / "side.txt", "s");
  git("add side.txt");
  git("commit -q -m side");
  git("checkout -q main");
  write(repo_ / "main.txt", "m");
  git("add main.txt");
  git("commit -q -m main");
  const std::string before = head_sha();
  auto m = cg::git_merge(*db_, 1, "side");
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->merged);
  EXPECT_EQ(git("log -1 --format='%s|%P'"), "Merge branch 'side'|" + before + " " + trimmed(git("rev-parse side")) + "\n");

  // Both sides change the request: a conflict, resolved with "ours" then (again) with "theirs".
  git("branch other");
  commit_request_url("https://ours.test/", "ours");
  git("checkout -q other");
  write(repo_ / "collections" / "List users.yaml",
        std::regex_replace(read(repo_ / "collections" / "List users.yaml"), std::regex("url: .*"), "url: https://theirs.test/"));
  git("commit -q -am theirs");
  git("checkout -q main");
  const std::string ours_head = head_sha();
  auto c = cg::git_merge(*db_, 1, "other");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(nlohmann::ordered_json(cg::to_json(*c)).dump(),
            R"({"conflicts":["collections/List users.yaml"],"merged":false})");
  EXPECT_EQ(query("SELECT url FROM requests"), "https://ours.test/\n");
  EXPECT_EQ(cg::git_status(*db_, 1)->staged[0].state, "U");

  using CR = cg::ConflictResolution;
  EXPECT_EQ(cg::git_resolve_conflicts(*db_, 1, {{"collections/List users.yaml", "Ours"}}).error(),
            "Invalid resolution strategy: Ours");
  EXPECT_EQ(cg::git_resolve_conflicts(*db_, 1, {}).error(),
            "Cannot commit: 1 file(s) still have unresolved conflicts: collections/List users.yaml");
  EXPECT_FALSE(cg::git_resolve_conflicts(*db_, 1, {{"../collections/List users.yaml", "ours"}}));
  EXPECT_FALSE(cg::git_resolve_conflicts(*db_, 1, {{".git/config", "ours"}}));
  EXPECT_EQ(cg::git_resolve_conflicts(*db_, 1, {{"side.txt", "ours"}}).error(),
            "No stage 2 entry for 'side.txt'. Is this file in conflict?");
  auto ok = cg::git_resolve_conflicts(*db_, 1, {CR{"collections/List users.yaml", "theirs"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(git("log -1 --format='%s|%P'"),
            "Merge conflict resolution|" + ours_head + " " + trimmed(git("rev-parse other")) + "\n");
  EXPECT_EQ(query("SELECT url FROM requests"), "https://theirs.test/\n");
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "MERGE_HEAD"));
  EXPECT_EQ(git("status --porcelain"), "");

  // The same conflict kept "ours" after a reset cleared an interrupted merge.
  git("checkout -q -b again " + ours_head);
  ASSERT_TRUE(cg::git_merge(*db_, 1, "other"));
  ASSERT_TRUE(cg::git_reset_hard(*db_, 1));
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "MERGE_HEAD"));
  ASSERT_FALSE(cg::git_merge(*db_, 1, "other")->conflicts.empty());
  // The conflicted file's directory turned into a link to elsewhere: the chosen side is written
  // into a real directory of the work tree, never through the link.
  fs::rename(repo_ / "collections", dir_ / "moved");
  fs::create_directory_symlink(dir_ / "moved", repo_ / "collections");
  const std::string outside = read(dir_ / "moved" / "List users.yaml");
  EXPECT_EQ(cg::git_resolve_conflicts(*db_, 1, {CR{"collections/List users.yaml", "ours"}}).error(),
            "Cannot write 'collections/List users.yaml': 'collections' is a symbolic link");
  EXPECT_EQ(read(dir_ / "moved" / "List users.yaml"), outside);
  fs::remove(repo_ / "collections");
  fs::rename(dir_ / "moved", repo_ / "collections");
  // A link at the file itself is replaced, its target left alone.
  write(dir_ / "target.txt", "target");
  fs::remove(repo_ / "collections" / "List users.yaml");
  fs::create_symlink(dir_ / "target.txt", repo_ / "collections" / "List users.yaml");
  auto ours = cg::git_resolve_conflicts(*db_, 1, {CR{"collections/List users.yaml", "ours"}});
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(query("SELECT url FROM requests"), "https://ours.test/\n");
  EXPECT_EQ(read(dir_ / "target.txt"), "target");
  EXPECT_FALSE(fs::is_symlink(repo_ / "collections" / "List users.yaml"));
  EXPECT_EQ(git("show HEAD:'collections/List users.yaml'").find("theirs"), std::string::npos);
  (void)base;
}

TEST_F(GitBranchTest, HardResetDeletesUntrackedFilesOnly) {
  start();
  write(repo_ / ".gitignore", "*.log\n");
  git("add .gitignore");
  git("commit -q -m ignore");
  write(repo_ / "debug.log", "ignored");
  write(repo_ / "newdir" / "deep" / "n.txt", "untracked");
  fs::create_directories(dir_ / "outside");
  write(dir_ / "outside" / "keep.txt", "k");
  fs::create_directory_symlink(dir_ / "outside", repo_ / "link");
  write(repo_ / "staged.txt", "s");
  git("add staged.txt");
  write(repo_ / "collections" / "List users.yaml", "changed: true\n");
  ASSERT_TRUE(cg::git_reset_hard(*db_, 1));
  EXPECT_TRUE(fs::exists(repo_ / "debug.log"));
  EXPECT_FALSE(fs::exists(repo_ / "newdir" / "deep" / "n.txt"));
  EXPECT_TRUE(fs::is_directory(repo_ / "newdir" / "deep"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo_ / "link")));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "keep.txt"));
  EXPECT_FALSE(fs::exists(repo_ / "staged.txt"));
  EXPECT_EQ(git("status --porcelain"), "");
}

// A bare "origin" on disk and a second clone that pushes to it with the git CLI.
class GitRemoteTest : public GitBranchTest {
 protected:
  void start_with_origin() {
    start();
    origin_ = dir_ / "origin.git";
    sh("git init -q --bare -b main '" + origin_.string() + "'");
    git("remote add origin '" + origin_.string() + "'");
    git("push -q origin main");
    peer_ = dir_ / "peer";
    sh("git clone -q '" + origin_.string() + "' '" + peer_.string() + "'");
  }
  void peer_commit(const std::string& file, const std::string& text, const std::string& msg) {
    write(peer_ / file, text);
    git("add -A", peer_);
    git("commit -q -m '" + msg + "'", peer_);
    git("push -q origin main", peer_);
  }
  fs::path origin_, peer_;
};

TEST_F(GitRemoteTest, FetchPullAndPush) {
  start_with_origin();
  auto up = cg::git_pull(*db_, 1);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(nlohmann::ordered_json(cg::to_json(*up)).dump(), R"({"conflicts":[],"imported":false})");

  // Fast-forward: the peer's new environment reaches the rows.
  peer_commit("environments/prod.yaml", "name: prod\nvariables: []\n", "prod env");
  ASSERT_TRUE(cg::git_fetch(*db_, 1));
  auto st = cg::git_status(*db_, 1);
  EXPECT_EQ(st->behind, 1u);
  write(repo_ / "scratch.txt", "x");
  EXPECT_EQ(cg::git_pull(*db_, 1).error(),
            "Uncommitted local changes detected. Commit them (or use Reset to discard) before pulling, then try again.");
  fs::remove(repo_ / "scratch.txt");
  auto ff = cg::git_pull(*db_, 1);
  ASSERT_TRUE(ff) << ff.error();
  EXPECT_TRUE(ff->imported);
  EXPECT_EQ(head_sha(), head_sha(peer_));
  EXPECT_EQ(query("SELECT name FROM environments ORDER BY name"), "dev\nprod\n");

  // Diverged: a merge commit with the old HEAD first.
  peer_commit("peer.txt", "p", "peer side");
  write(repo_ / "local.txt", "l");
  git("add local.txt");
  git("commit -q -m local");
  const std::string local = head_sha();
  auto m = cg::git_pull(*db_, 1);
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->imported);
  EXPECT_EQ(git("log -1 --format='%s|%P'"), "Merge branch 'origin/main'|" + local + " " + head_sha(peer_) + "\n");

  auto pushed = cg::git_push(*db_, 1);
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(*pushed, "Pushed main to origin/main");
  EXPECT_EQ(trimmed(sh("git -C '" + origin_.string() + "' rev-parse main")), head_sha());

  // Conflicting edits of one file: the paths, no import, MERGE_HEAD left.
  git("pull -q", peer_);
  write(peer_ / "local.txt", "peer edit");
  git("commit -q -am peer-edit", peer_);
  git("push -q origin main", peer_);
  write(repo_ / "local.txt", "local edit");
  git("commit -q -am local-edit");
  auto c = cg::git_pull(*db_, 1);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(nlohmann::ordered_json(cg::to_json(*c)).dump(), R"({"conflicts":["local.txt"],"imported":false})");
  EXPECT_TRUE(fs::exists(repo_ / ".git" / "MERGE_HEAD"));

  git("reset -q --hard");
  git("checkout -q --detach");
  EXPECT_EQ(cg::git_pull(*db_, 1).error(), "Cannot pull: HEAD is detached");
  EXPECT_EQ(cg::git_push(*db_, 1).error(), "Cannot push: HEAD is detached");
  git("remote remove origin");
  EXPECT_FALSE(cg::git_fetch(*db_, 1));
}

// The remote commands read the path and credentials under the database lock and let it go before
// they reach the remote: a remote that never answers holds no other command back.
TEST_F(GitBranchTest, RemoteCommandsLeaveTheDatabaseFreeDuringTheTransfer) {
  start();
  std::mutex m;
  std::condition_variable cv;
  int asked = 0;
  bool answer = false;
  // Reads the request head, then keeps the remote silent until the test lets it close.
  korvelan::test_support::RawPeer<> silent(
      [&](korvelan::test_support::RawConn& c) {
        c.read_request(std::chrono::seconds(10));
        std::unique_lock lock(m);
        ++asked;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return answer; });
      },
      korvelan::test_support::kEveryConnection);
  git("remote add origin http://127.0.0.1:" + std::to_string(silent.port()) + "/r.git");

  const std::vector<std::pair<std::string, std::function<bool()>>> commands = {
      {"git_fetch", [&] { return bool(cg::git_fetch(*db_, 1)); }},
      {"git_pull", [&] { return bool(cg::git_pull(*db_, 1)); }},
      {"git_push", [&] { return bool(cg::git_push(*db_, 1)); }},
  };
  for (const auto& [name, run] : commands) {
    SCOPED_TRACE(name);
    int before;
    {
      std::lock_guard lock(m);
      before = asked;
      answer = false;
    }
    auto op = std::async(std::launch::async, run);
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked > before; }));
    }
    auto other = std::async(std::launch::async, [&] { return bool(db_->lock()); });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    {
      std::lock_guard lock(m);
      answer = true;
    }
    cv.notify_all();
    EXPECT_FALSE(op.get());
    EXPECT_TRUE(other.get());
  }
}

class GitCredentialStore : public GitWorkspace {};

TEST_F(GitCredentialStore, SavedSealedAndReadBackWithoutThePassword) {
  EXPECT_EQ(nlohmann::ordered_json(cg::to_json(*cg::git_get_credentials(*db_, 1))).dump(),
            R"({"has_password":false,"username":""})");
  EXPECT_EQ(cg::git_save_credentials(*db_, 0, "u", "p").error(), "invalid workspace_id: 0");
  EXPECT_EQ(cg::git_save_credentials(*db_, 9, "u", "p").error(), "workspace 9 does not exist");
  ASSERT_TRUE(cg::git_save_credentials(*db_, 1, "ad\"a\\ü", "pa$$-wörd"));
  const std::string first = query("SELECT value FROM ui_state WHERE key = 'git_https_credentials_1'");
  EXPECT_TRUE(first.starts_with("v1:"));
  EXPECT_EQ(first.find("pa$$"), std::string::npos);
  ASSERT_TRUE(cg::git_save_credentials(*db_, 1, "ad\"a\\ü", "pa$$-wörd"));
  EXPECT_NE(query("SELECT value FROM ui_state WHERE key = 'git_https_credentials_1'"), first);
  EXPECT_EQ(nlohmann::ordered_json(cg::to_json(*cg::git_get_credentials(*db_, 1))).dump(),
            R"({"has_password":true,"username":"ad\"a\\ü"})");
  {
    auto g = db_->lock();
    auto auth = korvelan::git::load_git_auth(**g, 1);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->password, "pa$$-wörd");
    EXPECT_FALSE(auth->ssh_key_path);
  }
  // The database file holds no clear credential.
  EXPECT_EQ(sh("grep -c 'pa\\$\\$-w' '" + (dir_ / "korvelan.db").string() + "'"), "0\n");

  // A legacy plain row is sealed on first read.
  exec("INSERT OR REPLACE INTO ui_state (key, value) VALUES ('git_https_credentials_1', "
       "'{\"username\":\"old\",\"password\":\"\"}')");
  EXPECT_EQ(nlohmann::ordered_json(cg::to_json(*cg::git_get_credentials(*db_, 1))).dump(),
            R"({"has_password":false,"username":"old"})");
  EXPECT_TRUE(query("SELECT value FROM ui_state WHERE key = 'git_https_credentials_1'").starts_with("v1:"));
  // Sealed under another key (another machine): nothing stored, as far as readers can tell.
  auto other = korvelan::crypto::encrypt_local_secret_with(korvelan::crypto::derive_local_key(std::string(64, 'a'), "git-https-credentials"),
                                                           R"({"username":"x","password":"y"})");
  exec("UPDATE ui_state SET value = '" + *other + "' WHERE key = 'git_https_credentials_1'");
  EXPECT_FALSE(cg::git_get_credentials(*db_, 1)->has_password);
  exec("INSERT INTO ui_state (key, value) VALUES ('git_ssh_key_path', '~/keys/id')");
  auto g = db_->lock();
  auto auth = korvelan::git::load_git_auth(**g, 1);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->username, "");
  EXPECT_EQ(auth->ssh_key_path, "~/keys/id");
}

TEST(GitCredentialParts, StoredJsonAndUrlHosts) {
  namespace kg = korvelan::git;
  EXPECT_TRUE(kg::parse_git_credentials(R"({"username":"u","password":"p","extra":1})"));
  EXPECT_EQ(kg::parse_git_credentials(R"({"password":"p","username":"u","ssh_key_path":"/k"})")->ssh_key_path, "/k");
  for (const char* bad : {R"({"username":"u"})", R"({"username":"u","password":5})", R"({"username":"u","password":"p","password":"q"})",
                          R"({"username":"u","password":"p"} x)", "[]", "nope", R"({"username":"u","password":"p","ssh_key_path":3})"})
    EXPECT_FALSE(kg::parse_git_credentials(bad)) << bad;
  const std::vector<std::pair<std::string, std::optional<std::string>>> hosts = {
      {"ssh://git@example.com:2222/repo.git", "example.com"}, {"ssh://example.com/r", "example.com"},
      {"git@github.test:org/repo.git", "github.test"},       {"github.test:org/repo.git", std::nullopt},
      {"https://u@example.com/r", std::nullopt},            {"SSH://git@example.com/r", std::nullopt}};
  for (const auto& [url, host] : hosts) EXPECT_EQ(kg::ssh_host_of_url(url), host) << url;
}

}  // namespace

namespace {

namespace kg = korvelan::git;

// A fresh ~/.ssh under the test home for each case.
fs::path fresh_ssh_dir() {
  const fs::path ssh = fs::path(std::getenv("HOME")) / ".ssh";
  fs::remove_all(ssh);
  fs::create_directories(ssh);
  return ssh;
}

TEST(GitSshConfig, IdentityFileOfTheFirstMatchingBlock) {
  const fs::path ssh = fresh_ssh_dir();
  const std::string home = std::getenv("HOME");
  for (const char* f : {"early", "work_key", "star_key", "any_key"}) write(ssh / f, "k");
  write(ssh / "config",
        "IdentityFile ~/.ssh/early\n"
        "# comment\n"
        "Host *.corp.test other\n"
        "  IdentityFile ~/.ssh/missing\n"
        "  identityfile=~/.ssh/work_key\n"
        "Host EXACT.test\r\n"
        "  IdentityFile " + home + "/.ssh/star_key\r\n"
        "Host *\n"
        "  IdentityFile ~/.ssh/any_key\n");
  EXPECT_EQ(kg::identity_file_for_host("git.corp.test"), ssh / "work_key");
  EXPECT_EQ(kg::identity_file_for_host("xxcorp.test"), ssh / "work_key");  // no dot needed before the suffix
  EXPECT_EQ(kg::identity_file_for_host("exact.TEST"), ssh / "star_key");  // plain names ignore case
  EXPECT_EQ(kg::identity_file_for_host("GIT.CORP.TEST"), ssh / "any_key");  // the suffix respects case
  EXPECT_EQ(kg::identity_file_for_host("corp.test"), ssh / "any_key");
  // A lone keyword ends the scan.
  write(ssh / "config", "Host *\nBogus\n  IdentityFile ~/.ssh/any_key\n");
  EXPECT_EQ(kg::identity_file_for_host("h"), std::nullopt);
  fs::remove(ssh / "config");
  EXPECT_EQ(kg::identity_file_for_host("h"), std::nullopt);
}

// The kinds libgit2 asks for, in the order of one SSH or HTTPS operation.
TEST(GitCredentialCallback, AnswersInTheirOrder) {
  kg::ensure_init();
  const fs::path ssh = fresh_ssh_dir();
  ::unsetenv("SSH_AUTH_SOCK");
  auto kind = [](korvelan::Result<git_credential*> r) -> std::string {
    if (!r) return "error: " + r.error();
    const int t = (*r)->credtype;
    (*r)->free(*r);
    return std::to_string(t);
  };
  const std::string ssh_url = "git@example.test:org/repo.git";
  const auto user = std::optional<std::string>("git");
  const std::string exhausted =
      "error: SSH authentication failed: server rejected all keys. Make sure the correct key is authorized on the remote.";
  const std::string none = "error: Authentication failed. No SSH key found and no HTTPS credentials configured.";
  {
    // No agent and no key at all: straight to the exhausted error.
    kg::CredentialCallbackState st;
    EXPECT_EQ(kind(kg::git_credentials_callback(st, ssh_url, std::nullopt, GIT_CREDENTIAL_USERNAME)),
              std::to_string(GIT_CREDENTIAL_USERNAME));
    EXPECT_EQ(kind(kg::git_credentials_callback(st, ssh_url, user, GIT_CREDENTIAL_SSH_KEY)), exhausted);
    EXPECT_TRUE(st.tried_agent && st.tried_key_files);
  }
  {
    // id_ed25519 wins over id_rsa; one key file per operation.
    write(ssh / "id_rsa", "k");
    write(ssh / "id_ed25519", "k");
    kg::CredentialCallbackState st;
    const unsigned both = GIT_CREDENTIAL_SSH_KEY | GIT_CREDENTIAL_USERPASS_PLAINTEXT;
    st.auth = kg::GitCredentials{"u", "stored-password", std::nullopt};
    EXPECT_EQ(kind(kg::git_credentials_callback(st, ssh_url, user, both)), std::to_string(GIT_CREDENTIAL_SSH_KEY));
    EXPECT_FALSE(st.tried_userpass);  // the SSH sequence answers, never the stored password
    EXPECT_EQ(kind(kg::git_credentials_callback(st, ssh_url, user, both)), exhausted);
  }
  {
    kg::CredentialCallbackState st;
    st.auth = kg::GitCredentials{"u", "stored-password", std::nullopt};
    const std::string https = "https://u:leak@git.example.test/r.git?token=x";
    EXPECT_EQ(kind(kg::git_credentials_callback(st, https, std::nullopt, GIT_CREDENTIAL_USERPASS_PLAINTEXT)),
              std::to_string(GIT_CREDENTIAL_USERPASS_PLAINTEXT));
    EXPECT_EQ(kind(kg::git_credentials_callback(st, https, std::nullopt, GIT_CREDENTIAL_USERPASS_PLAINTEXT)), none);
    EXPECT_EQ(kind(kg::git_credentials_callback(st, https, std::nullopt, GIT_CREDENTIAL_USERPASS_PLAINTEXT | GIT_CREDENTIAL_DEFAULT)),
              std::to_string(GIT_CREDENTIAL_DEFAULT));
  }
  {
    // The stored password never goes to a plain-http remote off this machine; loopback is fine.
    kg::CredentialCallbackState st, local;
    st.auth = local.auth = kg::GitCredentials{"u", "stored-password", std::nullopt};
    EXPECT_EQ(kind(kg::git_credentials_callback(st, "http://git.example.test/r", std::nullopt, GIT_CREDENTIAL_USERPASS_PLAINTEXT)), none);
    EXPECT_EQ(kind(kg::git_credentials_callback(local, "http://127.0.0.1:8080/r", std::nullopt, GIT_CREDENTIAL_USERPASS_PLAINTEXT)),
              std::to_string(GIT_CREDENTIAL_USERPASS_PLAINTEXT));
    // An empty password is skipped; a NUL byte cannot reach libgit2.
    kg::CredentialCallbackState empty, nul;
    empty.auth = kg::GitCredentials{"u", "", std::nullopt};
    nul.auth = kg::GitCredentials{"u", std::string("a\0b", 3), std::nullopt};
    EXPECT_EQ(kind(kg::git_credentials_callback(empty, "https://h/r", std::nullopt, GIT_CREDENTIAL_USERPASS_PLAINTEXT)), none);
    EXPECT_EQ(kind(kg::git_credentials_callback(nul, "https://h/r", std::nullopt, GIT_CREDENTIAL_USERPASS_PLAINTEXT)),
              "error: data contained a nul byte that could not be represented as a string");
  }
  fs::remove_all(ssh);
}

}  // namespace
