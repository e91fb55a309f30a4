// Start-up pieces that need no display: the single-instance switch, the context thread, the
// desktop entry.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>

#include "app/plugins.hpp"
#include "app/start.hpp"
#include "platform/shell/desktop_entry.hpp"
#include "platform/shell/access.hpp"
#include "platform/shell/shell.hpp"
#include "korvelan_version.hpp"

namespace app = korvelan::app;
namespace shell = korvelan::shell;

// Each case sets or removes the variable and then checks the switch. The empty string and "0" both
// count as disabling, so this is not a true/false flag, yet one set value in the table still
// leaves single-instance on.
TEST(Start, SingleInstanceSwitch) {
  struct Case {
    const char* value;  // nullptr: unset
    bool disabled;
  } cases[] = {{nullptr, false}, {"", true}, {"1", true}, {"0", true}, {"\xff\xfe", false}, {"caf\xc3\xa9", true}};
  for (const auto& c : cases) {
    // The last argument of setenv is 1, so the value of the previous case is overwritten rather
    // than kept.
    if (c.value) setenv("KORVELAN_DISABLE_SINGLE_INSTANCE", c.value, 1);
    else unsetenv("KORVELAN_DISABLE_SINGLE_INSTANCE");
    EXPECT_EQ(app::single_instance_disabled(), c.disabled) << (c.value ? c.value : "(unset)");
  }
  // Removed at the end so that later tests in this process start with the variable unset.
  unsetenv("KORVELAN_DISABLE_SINGLE_INSTANCE");
}

// The callback records the stack size and the thread id of wherever it runs, then builds the real
// context there. This shows that build_on_context_thread really moves off the calling thread and
// that the thread it uses has at least 8 MiB of stack.
TEST(Start, ContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t main_thread = pthread_self();
  auto r = app::build_on_context_thread([&]() -> korvelan::Result<app::AppContext> {
    pthread_attr_t attr;
    // pthread_getattr_np is a GNU extension. It fills attr for the running thread, and attr must
    // be destroyed after use.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(pthread_self(), main_thread);
    return app::build_app_context();
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(other_thread);
  // 8u * 1024 * 1024 = 8388608 bytes. GE is used because the thread may be given more stack than
  // it asked for.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(r->identifier, "com.korvelan.desktop");
  EXPECT_EQ(r->version, std::string(korvelan::kVersion));
  EXPECT_EQ(r->start_url, "korvelan-ui://localhost/index.html");
  EXPECT_GT(r->asset_count, 0u);
  // The deep-link scheme here is the same one the desktop entry registers as
  // x-scheme-handler/korvelan further down.
  EXPECT_EQ(r->plugin_settings["deep-link"].dump(), R"({"desktop":{"schemes":["korvelan"]}})");

  // A failure inside the thread comes back as the result.
  auto failed = app::build_on_context_thread([]() -> korvelan::Result<app::AppContext> {
    return korvelan::fail("boom");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "boom");
}

// The expected Exec values show the quoting rules. The path goes inside double quotes and " $ `
// each get two backslashes in front. A backslash becomes four, % becomes %%, and " %u" is
// appended. For example, /a\b is written as "/a\\\\b" %u.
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
  // A path with a newline fails instead of being quoted, so it cannot start a new line of the
  // entry.
  EXPECT_FALSE(shell::desktop_exec_line("/a\nExec=evil"));
  // The full entry text must contain both the scheme handler line and the quoted Exec line, each
  // as a whole line between newlines.
  auto text = shell::desktop_entry_text(app::desktop_entry(), "/usr/bin/korvelan");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nMimeType=x-scheme-handler/korvelan;\n"), std::string::npos);
  EXPECT_NE(text->find("\nExec=\"/usr/bin/korvelan\" %u\n"), std::string::npos);
}

// Only the exact scheme and host, with no port and no user part, count as local. Upper-case
// schemes, hosts with extra text (.evil or @evil), other origins, about:blank and the empty string
// do not.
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

// The plugin commands are commands of the dispatcher: every key of the access list has a handler, the
// arguments go through the dispatcher's decoding, and plugins the shell does not build answer an
// explicit refusal instead of a silent success.
class Plugins : public ::testing::Test {
 protected:
  // The dispatcher is built with nullptr and gets only the plugin commands. plugin_handler then
  // wraps it the way the shell calls it.
  Plugins() : dispatcher_(std::make_shared<korvelan::dispatch::Dispatcher>(nullptr)) {
    app::register_plugin_commands(*dispatcher_);
    handler_ = app::plugin_handler(dispatcher_, nullptr);
    window_.label = "main";
  }
  struct Answer {
    int count = 0;
    bool ok = false;
    nlohmann::json value;
  };
  // The reply callback writes into a that lives on this stack frame, so the handler has to answer
  // before call returns. count records how many times it answered, and the tests expect exactly
  // once. Answers are parsed as JSON, so an error text comes back as a JSON string.
  Answer call(const std::string& key, const std::string& args) {
    Answer a;
    handler_(shell_, window_, key, args, shell::Reply{[&](bool ok, std::string text) {
               ++a.count;
               a.ok = ok;
               a.value = nlohmann::json::parse(text);
             }});
    return a;
  }
  // This shell is built from the app's config but never runs. Commands that look up the calling
  // window therefore find no window.
  shell::Shell shell_{app::shell_config()};
  shell::Window window_;
  std::shared_ptr<korvelan::dispatch::Dispatcher> dispatcher_;
  shell::PluginHandler handler_;
};

// Three checks together: no registration problems, a handler for every allowed key, and a command
// count equal to the access list size, so nothing is registered beyond the list.
TEST_F(Plugins, EveryAllowedKeyIsARowWithAHandler) {
  EXPECT_TRUE(dispatcher_->registration_problems().empty())
      << nlohmann::json(dispatcher_->registration_problems()).dump();
  for (const auto& allowed : app::shell_config().access)
    EXPECT_TRUE(dispatcher_->has_handler(allowed.key)) << allowed.key;
  EXPECT_EQ(app::shell_config().access.size(), dispatcher_->commands().size());
}

TEST_F(Plugins, UnbuiltPluginsAnswerNotSupported) {
  // Menu and tray stand for plugins that are named but not built; "nothing" stands for an unknown
  // plugin. All three must answer once with ok false and an error naming the key.
  for (const char* key : {"plugin:menu|new", "plugin:tray|new", "plugin:nothing|x"}) {
    auto a = call(key, "{}");
    EXPECT_EQ(a.count, 1) << key;
    EXPECT_FALSE(a.ok) << key;
    EXPECT_NE(a.value.get<std::string>().find(std::string(key) + ": not supported by this shell"), std::string::npos)
        << a.value;
  }
}

// The updater is built: before a check found anything, there is nothing to download or install.
TEST_F(Plugins, UpdaterRefusesToInstallWhatWasNeverDownloaded) {
  // The value is compared to the whole text, and the order matters: download needs a prior check,
  // and install needs a verified download.
  EXPECT_EQ(call("plugin:updater|download", "{}").value, "no update is offered: check for one first");
  EXPECT_EQ(call("plugin:updater|install", "{}").value, "no verified update to install: download it first");
}

TEST_F(Plugins, ArgumentsAreDecodedByTheDispatcher) {
  struct Case {
    const char* key;
    const char* args;
    bool ok;
    nlohmann::json value;  // the answer, or a part of the error text
  } cases[] = {
      {"plugin:path|basename", R"({"path":"/a/b.txt","ext":".txt"})", true, "b"},
      {"plugin:path|basename", R"({"path":"/a/b/"})", true, "b"},
      {"plugin:path|join", R"({"paths":["/a","b/../c"]})", true, "/a/c"},
      {"plugin:path|extname", R"({"path":"/a/b"})", false, "the path has no extension"},
      {"plugin:path|extname", "{}", false, "missing required key path"},
      {"plugin:path|join", R"({"paths":["/a",1]})", false, "invalid args `paths` for command `plugin:path|join`"},
      {"plugin:path|resolve_directory", R"({"directory":"Nowhere"})", false, "unknown base directory Nowhere"},
      {"plugin:app|version", "{}", true, std::string(korvelan::kVersion)},
      {"plugin:app|identifier", "[]", true, "com.korvelan.desktop"},
      {"plugin:event|listen", R"({"handler":7})", true, 7},
      {"plugin:image|new", R"({"rgba":[1,2,3,256],"width":1,"height":1})", false, "invalid args `rgba`"},
      {"plugin:image|new", R"({"rgba":[1,2,3],"width":1,"height":1})", false, "image size does not match its RGBA bytes"},
      {"plugin:image|size", R"({"rid":4000000})", false, "no image with resource id 4000000"},
      // The calling window does not exist in a shell that never ran.
      {"plugin:window|title", "{}", false, "the window is gone"},
      {"plugin:window|close", "{", false, "invalid args for command `plugin:window|close`"},
  };
  // On success the whole answer must match. On failure the case value only has to appear somewhere
  // inside the error string.
  for (const auto& c : cases) {
    auto a = call(c.key, c.args);
    ASSERT_EQ(a.count, 1) << c.key;
    EXPECT_EQ(a.ok, c.ok) << c.key << " " << c.args << " " << a.value;
    if (c.ok) EXPECT_EQ(a.value, c.value) << c.key << " " << c.args;
    else EXPECT_NE(a.value.get<std::string>().find(c.value.get<std::string>()), std::string::npos) << a.value;
  }
}

// An image of 2×1 pixels needs 2 * 1 * 4 = 8 RGBA bytes. The id it returns is wrapped as
// {"rid":…}, and that object is reused for rgba, size and close.
TEST_F(Plugins, ImageResourcesRoundTrip) {
  auto made = call("plugin:image|new", R"({"rgba":[1,2,3,4,5,6,7,8],"width":2,"height":1})");
  ASSERT_TRUE(made.ok) << made.value;
  const std::string rid = R"({"rid":)" + made.value.dump() + "}";
  EXPECT_EQ(call("plugin:image|rgba", rid).value, nlohmann::json({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(call("plugin:image|size", rid).value, nlohmann::json({{"width", 2}, {"height", 1}}));
  EXPECT_TRUE(call("plugin:resources|close", rid).ok);
  // Once the resource is closed, the same id no longer finds an image.
  EXPECT_FALSE(call("plugin:image|size", rid).ok);
}
