// The access list of plugin commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/shell/access.hpp"

namespace shell = korvelan::shell;

TEST(Access, TableHoldsTheGrantedKeysInByteOrder) {
  const auto table = shell::allowed_commands();
  EXPECT_EQ(table.size(), 102u);
  std::size_t grants = 0;
  std::map<std::string, int> per_plugin;
  for (const auto& c : table) {
    grants += c.grants.size();
    for (const auto& g : c.grants) {
      EXPECT_EQ(g.window_pattern, "main");
      EXPECT_TRUE(g.local_only);
    }
    const std::string key(c.key);
    ASSERT_EQ(key.rfind("plugin:", 0), 0u);
    per_plugin[key.substr(7, key.find('|') - 7)]++;
  }
  EXPECT_EQ(grants, 103u);
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const auto& a, const auto& b) { return a.key < b.key; }));
  const std::map<std::string, int> expected = {
      {"app", 7},  {"deep-link", 1}, {"dialog", 3}, {"event", 4},   {"image", 5},    {"log", 1},   {"menu", 22},
      {"opener", 1}, {"path", 8},    {"resources", 1}, {"tray", 11}, {"updater", 4}, {"webview", 4}, {"window", 30}};
  EXPECT_EQ(per_plugin, expected);
}

TEST(Access, AdmissionFromTheMainWindow) {
  struct Case {
    const char* key;
    bool admitted;
  } cases[] = {
      {"plugin:window|toggle_maximize", true},  {"plugin:window|minimize", true},
      {"plugin:window|close", true},            {"plugin:window|start_dragging", true},
      {"plugin:window|maximize", false},        {"plugin:window|set_title", false},
      {"plugin:window|create", false},          {"plugin:process|exit", false},
      {"plugin:process|restart", false},        {"plugin:opener|open_url", true},
      {"plugin:opener|reveal_item_in_dir", false}, {"plugin:opener|open_path", false},
      {"plugin:deep-link|get_current", true},   {"plugin:deep-link|register", false},
      {"plugin:deep-link|unregister", false},   {"plugin:deep-link|is_registered", false},
      {"plugin:webview|internal_toggle_devtools", true}, {"plugin:webview|create_webview_window", false},
      {"plugin:app|version", true},             {"plugin:app|app_hide", false},
      {"plugin:app|set_app_theme", false},      {"plugin:dialog|message", true},
      {"plugin:single-instance|anything", false}, {"plugin:window|close ", false},
      {"plugin:WINDOW|close", false},           {"", false},
  };
  for (const auto& c : cases) {
    auto r = shell::admit_plugin_call(c.key, "main", true);
    EXPECT_EQ(r.has_value(), c.admitted) << c.key;
  }
}

TEST(Access, EveryKeyIsRefusedForOtherWindowsAndForeignContent) {
  for (const auto& c : shell::allowed_commands()) {
    EXPECT_TRUE(shell::admit_plugin_call(c.key, "main", true)) << c.key;
    EXPECT_FALSE(shell::admit_plugin_call(c.key, "main", false)) << c.key;
    EXPECT_FALSE(shell::admit_plugin_call(c.key, "main2", true)) << c.key;
    EXPECT_FALSE(shell::admit_plugin_call(c.key, "", true)) << c.key;
  }
  auto refused = shell::admit_plugin_call("plugin:app|version", "other", true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("plugin:app|version"), std::string::npos);
}

TEST(Access, GlobMatching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true}, {"main", "mainx", false}, {"main", "Main", false}, {"*", "", true},
      {"*", "anything", true}, {"ma?n", "main", true}, {"m*n", "mn", true}, {"m*n", "main window", false},
      {"*w", "windows", false}, {"a*b*c", "axxbyyc", true},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}
