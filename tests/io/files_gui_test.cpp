// The import and export view in the real window: a person imports a collection directory, exports
// the workspace, and sees the conflict check before an import would replace changed items.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/gui.hpp"

namespace ts = korvelan::test_support;
using json = nlohmann::json;

namespace {

// Console errors, uncaught exceptions and unhandled rejections of the page, kept from the first step.
const std::string kRecordErrors = R"(
  if (!window.__fileErrors) {
    window.__fileErrors = [];
    const orig = console.error.bind(console);
    console.error = (...a) => { window.__fileErrors.push(a.map(String).join(' ')); orig(...a); };
    window.addEventListener('error', (e) => window.__fileErrors.push('error: ' + e.message));
    window.addEventListener('unhandledrejection', (e) => window.__fileErrors.push('rejection: ' + String(e.reason)));
  }
)";

// Creates the parent directories first so nested paths such as `Api/_folder.yaml` can be written
// into a fresh tree. It truncates existing files, which the test relies on to overwrite an
// exported file.
void spit(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

// Runs two page scripts in one window. The second depends on what the first left behind: the
// imported workspace, the export under `out`, and the installed error hooks.
TEST(GuiFiles, ImportExportAndConflictCheck) {
  ts::GuiHome home;
  const auto pick = home.root / "pick";
  spit(pick / "Api/_folder.yaml", "slug: api\nname: Api\nvars: []\n");
  spit(pick / "Api/list.yaml", "slug: api-list\nname: List\nmethod: GET\nurl: https://x/list\n");
  const auto out = home.root / "out";
  ts::gui_with_main_window([&](korvelan::shell::Window& win) {
    // The paths are JSON-encoded so quotes or backslashes in a temporary path still form valid
    // script strings. `kRecordErrors` is sent with every step, but its guard installs the hooks
    // only once.
    const std::string paths = kRecordErrors + "const pick = " + json(pick.string()).dump() + "; const out = " + json(out.string()).dump() + ";\n";
    // `check` waits for the `dataset.checked` counter to grow, so it never reads rows left over
    // from an earlier check. The import waits the same way on `dataset.imported` in the second
    // step.
    auto first = json::parse(ts::gui_step(win.view, paths + R"(
      click('.section-link[data-view="files"]');
      await waitFor(() => !$('#view-files').hidden && $('#view-files').dataset.loaded, 'the files view');
      const check = async () => {
        const n = Number($('#view-files').dataset.checked || 0);
        click('#files-check');
        await waitFor(() => Number($('#view-files').dataset.checked || 0) > n, 'the check');
        return Array.from($('#files-check-rows').querySelectorAll('tr')).map((tr) => tr.dataset.status);
      };
      set('#files-import-path', pick);
      const before = await check();
      const importEnabled = !$('#files-import').disabled;
      click('#files-import');
      await waitFor(() => $('#view-files').dataset.imported, 'the import');
      const folders = (await inv('list_folders', { workspaceId: 1 })).map((f) => f.name);
      set('#files-export-dir', out);
      click('#files-export-workspace');
      await waitFor(() => $('#files-export-status').textContent === 'Workspace exported', 'the export');
      set('#files-import-path', out);
      const exported = await check();
      return { before, importEnabled, folders, exported, status: $('#files-import-status').textContent };)"),
                             nullptr, false);
    ASSERT_TRUE(first.is_object()) << first.dump();
    // Before the import, the conflict check shows a single row with the status "new".
    EXPECT_EQ(first["before"], json::parse(R"(["new"])"));
    EXPECT_EQ(first["importEnabled"], true);
    EXPECT_EQ(first["folders"], json::parse(R"(["Api"])"));
    // Checking the freshly exported directory against the workspace finds nothing changed.
    EXPECT_EQ(first["exported"], json::parse(R"(["up_to_date"])"));
    // The exported request file is named after its slug, inside a directory named after the
    // folder.
    EXPECT_TRUE(std::filesystem::exists(out / "collections/Api/api-list.yaml"));

    // A changed file: the check says conflict, and the import waits for the confirmation.
    spit(out / "collections/Api/api-list.yaml", "slug: api-list\nname: List\nmethod: POST\nurl: https://x/list\n");
    auto second = json::parse(ts::gui_step(win.view, paths + R"(
      const n = Number($('#view-files').dataset.checked || 0);
      click('#files-check');
      await waitFor(() => Number($('#view-files').dataset.checked || 0) > n, 'the check');
      const statuses = Array.from($('#files-check-rows').querySelectorAll('tr')).map((tr) => tr.dataset.status);
      const lockedBefore = $('#files-import').disabled && !$('#files-confirm-label').hidden;
      $('#files-confirm').click();
      const enabledAfter = !$('#files-import').disabled;
      const m = Number($('#view-files').dataset.imported || 0);
      click('#files-import');
      await waitFor(() => Number($('#view-files').dataset.imported || 0) > m, 'the import');
      return { statuses, lockedBefore, enabledAfter, status: $('#files-import-status').textContent };)"),
                              nullptr, false);
    ASSERT_TRUE(second.is_object()) << second.dump();
    EXPECT_EQ(second["statuses"], json::parse(R"(["conflict"])"));
    // The import button stays disabled while the confirmation box is shown. Ticking the box
    // enables it, as `enabledAfter` records.
    EXPECT_EQ(second["lockedBefore"], true);
    EXPECT_EQ(second["enabledAfter"], true);
    EXPECT_EQ(second["status"], "Imported");
    // No console error, uncaught exception or unhandled rejection was recorded over both steps.
    EXPECT_EQ(ts::gui_step(win.view, "return window.__fileErrors;"), "[]");
  });
}
