// The git view in the real window: a person binds the workspace to a new repository, writes the
// workspace to files, stages, commits, and sees the commit in the history; the git CLI checks it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "git_support.hpp"
#include "support/gui.hpp"

namespace ts = korvelan::test_support;
using json = nlohmann::json;

TEST(GuiGit, CommitsAChangeThroughTheWindow) {
  ts::GuiHome home;
  // The repository is created inside the GUI home, so it is removed together with it.
  const std::string repo = (home.root / "copy").string();
  ts::gui_with_main_window([&](korvelan::shell::Window& win) {
    auto* w = &win;
    // json(repo).dump() turns the path into a quoted, escaped JavaScript string. The script first
    // tries a commit with an empty message to see the error, then commits for real.
    const std::string raw = ts::gui_step(w->view, "const repo = " + json(repo).dump() + ";" + R"(
      const ws = Number($('#workspace-picker').value);
      await inv('save_request', { name: 'Get users', method: 'GET', url: 'https://api.example.test/users',
        headers: [], params: [], folderId: null, workspaceId: ws });
      $('.section-link[data-view="git"]').click();
      const view = $('#view-git');
      await waitFor(() => view.dataset.state === 'unbound', 'the unbound state');
      $('#git-path').value = repo;
      $('#git-init').checked = true;
      $('#git-bind').click();
      await waitFor(() => view.dataset.state === 'bound', 'the binding');
      const branchBefore = $('#git-branch').textContent;
      $('#git-export').click();
      await waitFor(() => $('#git-untracked li[data-path="collections/Get users.yaml"]'), 'the exported file');
      $('#git-untracked li[data-path="collections/Get users.yaml"] button.link').click();
      await waitFor(() => $('#git-diff').dataset.path === 'collections/Get users.yaml', 'the diff of the file');
      $('#git-stage-all').click();
      await waitFor(() => $('#git-staged li[data-path="collections/Get users.yaml"]'), 'the staged file');
      const staged = Array.from($('#git-staged').children).map((li) => li.dataset.path + ':' + li.dataset.state);
      $('#git-commit').click();
      await waitFor(() => $('#git-message-line').textContent === 'Commit message cannot be empty', 'the empty-message error');
      $('#git-commit-message').value = 'Add the users request';
      $('#git-commit').click();
      await waitFor(() => $('#git-log li'), 'the history entry');
      await sleep(100);
      return { branchBefore, staged, branch: $('#git-branch').textContent,
               log: Array.from($('#git-log').children).map((li) => li.children[1].textContent),
               stagedAfter: $('#git-staged').children.length, message: $('#git-message-line').textContent,
               commitBox: $('#git-commit-message').value, branches: Array.from($('#git-branch-select').options).map((o) => o.value) };
    )", 60000);
    // Parsing does not throw, and a non-object result fails with the raw text shown.
    const json out = json::parse(raw, nullptr, false);
    ASSERT_TRUE(out.is_object()) << raw;
    EXPECT_EQ(out["branchBefore"], "(detached)");
    // Each staged entry is reported as path:state. "A" marks the newly added exported file.
    EXPECT_EQ(out["staged"], json::parse(R"(["collections/Get users.yaml:A"])")) << out.dump();
    EXPECT_EQ(out["log"], json::parse(R"(["Add the users request"])")) << out.dump();
    EXPECT_EQ(out["stagedAfter"], 0);
    EXPECT_EQ(out["message"], "Committed");
    EXPECT_EQ(out["commitBox"], "");
    // Before the commit the branch showed "(detached)". Afterwards the label must equal the first
    // branch in the selector.
    EXPECT_EQ(out["branch"], out["branches"][0]) << out.dump();
    // The screenshot is saved only when capture works, so a failed capture does not fail the test.
    ts::GuiShot shot(w->window);
    if (shot.ok()) shot.save(KORVELAN_BINARY_DIR "/tests/git/git_view.png");
    ts::gui_expect_no_console_errors(w->view);
  });
  // The git CLI checks the repository outside the window. It must contain exactly one commit with
  // this subject.
  EXPECT_EQ(git_test::sh("git -C '" + repo + "' log --format=%s"), "Add the users request\n");
  // The commit must contain only the exported request file.
  EXPECT_EQ(git_test::sh("git -C '" + repo + "' show --name-only --format= HEAD"), "collections/Get users.yaml\n");
}
