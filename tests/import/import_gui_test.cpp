// The Import view in the real window: a person picks a small Postman file, the format is
// detected, and the imported collection shows up as a folder in the tree.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/gui.hpp"

namespace ts = korvelan::test_support;
using json = nlohmann::json;

// A Postman v2.1 file with one folder and one request is imported through the Import view twice.
// The first import uses the default mode and the second uses copy mode.
TEST(GuiImport, PostmanFileBecomesAFolderInTheTree) {
  ts::GuiHome home;
  const auto file = home.root / "petstore.postman_collection.json";
  std::ofstream(file, std::ios::binary) << R"({"info":{"name":"Petstore",
    "schema":"https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},
    "item":[{"name":"Pets","item":[{"name":"List pets","request":{"method":"GET","url":"https://pets/list"}}]},
            {"name":"Ping","request":{"url":"https://pets/ping"}}]})";
  ts::gui_with_main_window([&](korvelan::shell::Window& win) {
    // Encoding the path as JSON gives a valid JavaScript string literal, with quotes and
    // backslashes escaped.
    const std::string setup = "const file = " + json(file.string()).dump() + ";\n";
    // Window errors and unhandled rejections are collected so the test can require none. The
    // second import is waited for by the imported counter rising above its earlier value.
    auto r = json::parse(ts::gui_step(win.view, setup + R"js(
      const errors = [];
      window.addEventListener('error', (e) => errors.push(e.message));
      window.addEventListener('unhandledrejection', (e) => errors.push(String(e.reason)));
      click('.section-link[data-view="import"]');
      await waitFor(() => !$('#view-import').hidden, 'the import view');
      set('#import-path', file);
      click('#import-run');
      await waitFor(() => $('#view-import').dataset.imported, 'the import');
      await waitFor(() => $('#tree .tree-item[data-kind="folder"][data-name="Petstore"]'), 'the new folder in the tree');
      const again = Number($('#view-import').dataset.imported);
      $('#import-mode').value = 'copy';
      click('#import-run');
      await waitFor(() => Number($('#view-import').dataset.imported) > again, 'the copy');
      await waitFor(() => $('#tree .tree-item[data-kind="folder"][data-name="Petstore (1)"]'), 'the copy in the tree');
      return { status: $('#import-status').textContent, errors,
               roots: (await inv('list_folders', { workspaceId: 1 })).filter((f) => f.parent_folder_id === null).map((f) => f.name) };)js"),
                         nullptr, false);
    // A non-object result means the step failed, and its dump shows what came back.
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_EQ(r["status"], "Imported Petstore");
    // list_folders filtered to root folders must give the original and the copy, in that order.
    EXPECT_EQ(r["roots"], json::parse(R"j(["Petstore", "Petstore (1)"])j"));
    EXPECT_EQ(r["errors"], json::array());
    // A screenshot of the final window is saved under the build directory.
    ts::GuiShot shot(win.window);
    ASSERT_TRUE(shot.ok());
    shot.save(KORVELAN_BINARY_DIR "/tests/import/import.png");
  });
}
