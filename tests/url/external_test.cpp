#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "commands/external/external.hpp"
#include "app/commands.hpp"
#include "dispatch/dispatcher.hpp"
#include "support/files.hpp"

namespace {

namespace external = korvelan::commands::external;
using nlohmann::ordered_json;

class RecordingOpener : public korvelan::services::UrlOpener {
 public:
  std::string error;  // when set, every open fails with it
  korvelan::Result<void> open(std::string_view url) override {
    std::lock_guard lock(mutex_);
    opened.emplace_back(url);
    if (!error.empty()) return korvelan::fail(error);
    return {};
  }
  std::vector<std::string> opened;

 private:
  std::mutex mutex_;
};

struct Reply {
  bool ok = false;
  ordered_json value;
};

Reply call(korvelan::dispatch::Dispatcher& d, ordered_json args) {
  Reply reply;
  korvelan::dispatch::Call c;
  c.name = "open_external_url";
  c.payload = korvelan::dispatch::Payload::json(std::move(args));
  c.reply = [&](bool ok, std::string text) {
    reply.ok = ok;
    reply.value = ordered_json::parse(text);
  };
  EXPECT_TRUE(d.dispatch(std::move(c)));
  return reply;
}

TEST(OpenExternalUrl, ChecksTheLinkAndHandsOverTheTextAsSent) {
  auto opener = std::make_shared<RecordingOpener>();
  korvelan::dispatch::Dispatcher d(nullptr);
  external::register_external_commands(d, opener);
  ASSERT_TRUE(d.registration_problems().empty());

  struct Case {
    const char* url;
    const char* error;  // null: opened
  };
  const Case cases[] = {
      {"https://example.com/docs", nullptr},
      {"HTTPS://Example.COM/Docs", nullptr},
      {"mailto:someone@example.com?subject=Hi%20there", nullptr},
      {"http://[::1]:8080/a/../b?q=1#frag", nullptr},
      {"example.com/docs", "invalid URL: relative URL without a base"},
      {"https://", "invalid URL: empty host"},
      {"http://host:99999/", "invalid URL: invalid port number"},
      {"http://[::1/", "invalid URL: invalid IPv6 address"},
      {"file:///etc/passwd", "scheme 'file' is not allowed"},
      {"ftp://example.com/", "scheme 'ftp' is not allowed"},
      {"JavaScript:alert(1)", "scheme 'javascript' is not allowed"},
      {"data:text/html,hi", "scheme 'data' is not allowed"},
      {" https://example.com", "invalid URL: control or space characters would be removed"},
      {"https://example.com/\x01", "invalid URL: control or space characters would be removed"},
      {"https://exa\tmple.com/", "invalid URL: control or space characters would be removed"},
      {"javascript\n:alert(1)", "invalid URL: control or space characters would be removed"},
  };
  std::vector<std::string> expected_opened;
  for (const auto& c : cases) {
    Reply r = call(d, {{"url", c.url}});
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok) << c.url << ": " << r.value;
      EXPECT_TRUE(r.value.is_null()) << c.url;
      expected_opened.emplace_back(c.url);
    } else {
      EXPECT_FALSE(r.ok) << c.url;
      EXPECT_EQ(r.value, c.error) << c.url;
    }
  }
  EXPECT_EQ(opener->opened, expected_opened);
}

TEST(OpenExternalUrl, ArgumentAndOpenerErrors) {
  auto opener = std::make_shared<RecordingOpener>();
  opener->error = "no handler for this link";
  korvelan::dispatch::Dispatcher d(nullptr);
  external::register_external_commands(d, opener);

  Reply missing = call(d, ordered_json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            "invalid args `url` for command `open_external_url`: command open_external_url "
            "missing required key url");
  Reply wrong = call(d, {{"url", 5}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.value.get<std::string>().rfind("invalid args `url` for command `open_external_url`: ", 0),
            0u)
      << wrong.value;
  EXPECT_TRUE(opener->opened.empty());

  Reply failed = call(d, {{"url", "https://example.com/"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "no handler for this link");
}

// With no desktop configuration at all there is no default handler: the desktop opener fails
// with GIO's own message and starts nothing.
TEST(OpenExternalUrl, DesktopOpenerReportsAMissingHandler) {
  const korvelan::test_support::TempDir tmp("korvelan-opener-");
  const auto& dir = tmp.path();
  for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
    setenv(name, dir.c_str(), 1);
  setenv("GIO_USE_VFS", "local", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto opener = korvelan::services::desktop_opener();
  auto r = opener->open("mailto:nobody@example.invalid");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
