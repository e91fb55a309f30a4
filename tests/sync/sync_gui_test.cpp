// The sync state in the real window's title bar and the open views after a rebuild: a synced
// workspace with a queued update shows it as syncing, and a change of its rows that this window
// did not make (the engine's rebuild announces it the same way) shows in the tree without a reload.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/schema.hpp"
#include "support/gui.hpp"

namespace ts = korvelan::test_support;
using json = nlohmann::json;

TEST(GuiSync, TitleBarStateAndRebuiltViews) {
  ts::GuiHome home;
  std::filesystem::create_directories(home.database().parent_path());
  {
    auto conn = korvelan::db::open_database(home.database());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(korvelan::db::init_schema(*conn).has_value());
    auto seeded = conn->execute_batch(
        "INSERT INTO workspaces (id, name, position, uuid, org_uuid) VALUES "
        "(2, 'Team', 1, '7a2d9c40-1b3e-4f5a-8c6d-2e9f0a1b3c50', 'org-1');"
        "INSERT INTO requests (id, name, method, url, position, workspace_id, uuid) VALUES "
        "(20, 'List users', 'GET', 'http://x.test', 0, 2, 'r2000000-0000-4000-8000-000000000020');"
        "INSERT INTO pending_updates (workspace_uuid, payload) VALUES ('7a2d9c40-1b3e-4f5a-8c6d-2e9f0a1b3c50', x'0000');"
        "INSERT OR REPLACE INTO ui_state (key, value) VALUES ('selected_workspace', '2');");
    ASSERT_TRUE(seeded.has_value()) << seeded.error();
  }
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    const std::string out = ts::gui_step(w.view, std::string(ts::kGuiErrorRecorder) + R"~(
      const bar = () => $('#sync-state');
      await waitFor(() => bar().textContent === 'Syncing… 1 pending update', 'the queued update in the title bar');
      const first = [bar().dataset.kind, bar().textContent];
      await waitFor(() => $('#tree').textContent.includes('List users'), 'the tree');
      // Changed by another hand: the window hears only "sync:rebuilt".
      await inv('rename_request', { id: 20, name: 'Renamed elsewhere' });
      await waitFor(() => $('#tree').textContent.includes('Renamed elsewhere'), 'the rebuilt tree');
      await waitFor(() => bar().textContent === 'Syncing… 2 pending updates', 'the new count');
      return { first, second: [bar().dataset.kind, bar().textContent] };)~", 60000);
    auto j = json::parse(out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << out;
    EXPECT_EQ(j["first"], json::parse(R"(["syncing", "Syncing… 1 pending update"])"));
    EXPECT_EQ(j["second"], json::parse(R"(["syncing", "Syncing… 2 pending updates"])"));
    ts::gui_expect_no_console_errors(w.view);
  });
}
