// The access list of plugin commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/plugins.hpp"
#include "platform/shell/access.hpp"

namespace shell = korvelan::shell;
namespace app = korvelan::app;

namespace {
// Checks a key against the app's plugin access list for a window label and a flag for local
// content; a refusal is an error result.
korvelan::Result<void> admit(std::string_view key, std::string_view window, bool local) {
  return shell::admit_plugin_call(app::plugin_access_list(), key, window, local);
}
}  // namespace

// The list is made from the plugin bindings: exactly the bound keys, in strict byte order (the
// shell bisects it), every grant for the main window's own content, one grant a key except the
// dialog message's two.
TEST(Access, ListIsTheBoundPluginCommandsInByteOrder) {
  // The table is compared with the commands that a dispatcher built with no states reports after
  // plugin registration, so each bound command must have exactly one entry and nothing extra.
  const auto table = app::plugin_access_list();
  korvelan::dispatch::Dispatcher d(nullptr);
  app::register_plugin_commands(d);
  ASSERT_TRUE(d.registration_problems().empty());
  std::vector<std::string_view> bound, listed;
  for (const auto& c : d.commands()) bound.push_back(c.name);
  for (const auto& c : table) listed.push_back(c.key);
  EXPECT_EQ(listed, bound);
  // greater_equal finds the first neighbour pair that is not strictly rising, so reaching end()
  // means the keys are strictly ascending with no duplicates.
  EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end(), std::greater_equal<>()), listed.end());
  for (const auto& c : table) {
    const std::string key(c.key);
    // rfind at position 0 tests for the "plugin:" prefix only.
    EXPECT_EQ(key.rfind("plugin:", 0), 0u) << key;
    EXPECT_NE(key.find('|'), std::string::npos) << key;
    EXPECT_EQ(c.grants.size(), key == "plugin:dialog|message" ? 2u : 1u) << key;
    for (const auto& g : c.grants) {
      EXPECT_EQ(g.window_pattern, "main") << key;
      EXPECT_TRUE(g.local_only) << key;
    }
  }
}

// From main with local content, only listed keys pass. The near misses (a trailing space, an
// upper-case plugin name, the empty key) are refused, so key lookup is exact and case-sensitive.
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
    auto r = admit(c.key, "main", true);
    EXPECT_EQ(r.has_value(), c.admitted) << c.key;
  }
}

// Each listed key is admitted only for local content in the window "main". "main2" shows that the
// pattern must match the whole label, not a prefix. The refusal text names the key it refused.
TEST(Access, EveryKeyIsRefusedForOtherWindowsAndForeignContent) {
  for (const auto& c : app::plugin_access_list()) {
    EXPECT_TRUE(admit(c.key, "main", true)) << c.key;
    EXPECT_FALSE(admit(c.key, "main", false)) << c.key;
    EXPECT_FALSE(admit(c.key, "main2", true)) << c.key;
    EXPECT_FALSE(admit(c.key, "", true)) << c.key;
  }
  auto refused = admit("plugin:app|version", "other", true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("plugin:app|version"), std::string::npos);
}

// '*' matches any run, including an empty one, and '?' matches one character. The whole text must
// match: "*w" fails on "windows" because the text ends in 's', and "m*n" fails on "main window"
// because it ends in 'w'.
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
