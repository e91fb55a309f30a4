// Start-up pieces that need no display: the single-instance switch, the context thread, the
// desktop entry.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>

#include "app/start.hpp"
#include "platform/shell/desktop_entry.hpp"
#include "platform/shell/plugins.hpp"
#include "platform/shell/shell.hpp"
#include "korvelan_version.hpp"

namespace app = korvelan::app;
namespace shell = korvelan::shell;

TEST(Start, SingleInstanceSwitch) {
  struct Case {
    const char* value;  // nullptr: unset
    bool disabled;
  } cases[] = {{nullptr, false}, {"", true}, {"1", true}, {"0", true}, {"\xff\xfe", false}, {"caf\xc3\xa9", true}};
  for (const auto& c : cases) {
    if (c.value) setenv("KORVELAN_DISABLE_SINGLE_INSTANCE", c.value, 1);
    else unsetenv("KORVELAN_DISABLE_SINGLE_INSTANCE");
    EXPECT_EQ(app::single_instance_disabled(), c.disabled) << (c.value ? c.value : "(unset)");
  }
  unsetenv("KORVELAN_DISABLE_SINGLE_INSTANCE");
}

TEST(Start, ContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t main_thread = pthread_self();
  auto r = app::build_on_context_thread([&]() -> korvelan::Result<app::AppContext> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(pthread_self(), main_thread);
    return app::build_app_context();
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(r->identifier, "com.korvelan.desktop");
  EXPECT_EQ(r->version, std::string(korvelan::kVersion));
  EXPECT_EQ(r->start_url, "korvelan-ui://localhost/index.html");
  EXPECT_GT(r->asset_count, 0u);
  EXPECT_EQ(r->plugin_settings["deep-link"].dump(), R"({"desktop":{"schemes":["korvelan"]}})");

  // A failure inside the thread comes back as the result.
  auto failed = app::build_on_context_thread([]() -> korvelan::Result<app::AppContext> {
    return korvelan::fail("boom");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "boom");
}

TEST(Start, DesktopEntryQuotesTheProgramPath) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/korvelan", "\"/usr/bin/korvelan\" %u"},
      {"/opt/My Apps/korvelan", "\"/opt/My Apps/korvelan\" %u"},
      {"/a\"b$c`d", "\"/a\\\\\"b\\\\$c\\\\`d\" %u"},
      {"/a\\b", "\"/a\\\\\\\\b\" %u"},
      {"/100%/k", "\"/100%%/k\" %u"},
  };
  for (const auto& c : cases) {
    auto r = shell::desktop_exec_line(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(*r, c.exec) << c.path;
  }
  EXPECT_FALSE(shell::desktop_exec_line("/a\nExec=evil"));
  auto text = shell::desktop_entry_text(app::desktop_entry(), "/usr/bin/korvelan");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nMimeType=x-scheme-handler/korvelan;\n"), std::string::npos);
  EXPECT_NE(text->find("\nExec=\"/usr/bin/korvelan\" %u\n"), std::string::npos);
}

TEST(Start, OnlyTheEmbeddedOriginCountsAsOurContent) {
  struct Case {
    const char* uri;
    bool local;
  } cases[] = {
      {"korvelan-ui://localhost/index.html", true}, {"korvelan-ui://localhost/", true},
      {"korvelan-ui://localhost", true},            {"korvelan-ui://localhost.evil/", false},
      {"korvelan-ui://localhost@evil/", false},     {"korvelan-ui://localhost:80/", false},
      {"KORVELAN-UI://localhost/", false},          {"http://127.0.0.1:8080/", false},
      {"about:blank", false},                       {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::Shell::is_local_content(c.uri, app::shell_config().origin()), c.local) << c.uri;
}

// Plugin families the shell does not build answer an explicit refusal instead of a silent success.
TEST(Plugins, UnbuiltPluginsAnswerNotSupported) {
  shell::Shell s(app::shell_config());
  shell::Window w;
  for (const char* key : {"plugin:updater|check", "plugin:menu|new", "plugin:tray|new", "plugin:nothing|x"}) {
    bool ok = true;
    std::string text;
    int answers = 0;
    shell::run_plugin(s, w, key, "{}", shell::Reply{[&](bool o, std::string t) {
                        ok = o;
                        text = std::move(t);
                        ++answers;
                      }});
    EXPECT_EQ(answers, 1) << key;
    EXPECT_FALSE(ok) << key;
    EXPECT_NE(text.find(std::string(key) + ": not supported by this shell"), std::string::npos) << text;
  }
}
