#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/deep_link.hpp"
#include "platform/log/log.hpp"
#include "support/files.hpp"

namespace {

using korvelan::dispatch::AppHandle;
using nlohmann::ordered_json;

// Records every event; throws for the first `failures` emits.
class RecordingHandle : public AppHandle {
 public:
  int failures = 0;
  std::vector<std::pair<std::string, ordered_json>> events;
  std::vector<std::string>* sequence = nullptr;

  void emit(std::string_view event, const ordered_json& payload) override {
    if (failures > 0) {
      --failures;
      throw std::runtime_error("window is gone");
    }
    events.emplace_back(std::string(event), payload);
    if (sequence) sequence->push_back("emit " + payload.get<std::string>());
  }
  std::vector<std::string> emails() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) {
      EXPECT_EQ(name, "auth:login-hint");
      out.push_back(payload.get<std::string>());
    }
    return out;
  }
};

class DeepLink : public ::testing::Test {
 protected:
  void SetUp() override {
    korvelan::log::Config config;
    config.file = dir_ / "test.log";
    config.console = korvelan::log::Console::None;
    ASSERT_TRUE(korvelan::log::install(config));
  }
  void TearDown() override {
    korvelan::log::uninstall();
  }
  std::string log_text() const { return korvelan::test_support::read_file(dir_ / "test.log"); }
  korvelan::test_support::TempDir dir_{"korvelan-deeplink-"};
};

std::string one_link(const std::string& link) { return ordered_json::array({link}).dump(); }

TEST_F(DeepLink, LoginHintEmailsFromTheQuery) {
  struct Case {
    const char* link;
    const char* email;
  };
  const Case cases[] = {
      {"korvelan://login-hint?email=a%40b.example", "a@b.example"},
      {"korvelan://login-hint?email=a+b", "a b"},
      {"korvelan://login-hint", ""},
      {"korvelan://login-hint?other=1&emailx=2", ""},
      {"korvelan://login-hint?email=x&email=y", "x"},
      {"korvelan://login-hint?&&email=z", "z"},
      {"KORVELAN://login-hint?email=x", "x"},
      {"korvelan://login-hint:8080/path?email=x#frag", "x"},
      {"korvelan://u:p@login-hint/?email", ""},
      {"korvelan://login-hint?email=%FF", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    RecordingHandle app;
    korvelan::app::handle_deep_link(app, one_link(c.link));
    EXPECT_EQ(app.emails(), std::vector<std::string>{c.email}) << c.link;
  }
  EXPECT_EQ(log_text(), "");
}

TEST_F(DeepLink, OtherKorvelanLinksAreLoggedAndOtherSchemesDropped) {
  RecordingHandle app;
  korvelan::app::handle_deep_link(
      app, ordered_json::array({"korvelan://Login-Hint?email=x", "korvelan:login-hint?email=x",
                                "https://login-hint/?email=x", "korvelan://other"})
               .dump());
  EXPECT_TRUE(app.events.empty());
  const std::string log = log_text();
  EXPECT_NE(log.find("[WARN][korvelan_lib] ignoring unknown korvelan:// deep link: "
                     "korvelan://Login-Hint?email=x\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN][korvelan_lib] ignoring unknown korvelan:// deep link: "
                     "korvelan:login-hint?email=x\n"),
            std::string::npos);
  EXPECT_NE(log.find("deep link: korvelan://other\n"), std::string::npos);
  EXPECT_EQ(log.find("https"), std::string::npos);
}

TEST_F(DeepLink, MalformedNotificationsAreIgnoredWhole) {
  const std::string valid = "\"korvelan://login-hint?email=a\"";
  const std::string payloads[] = {
      "[" + valid + ", \"not a url\"]",
      "[" + valid + ", 1]",
      "[" + valid + "] x",
      "[" + valid,
      "{\"url\": " + valid + "}",
      valid,
      "[" + valid + ", \"https://\"]",
  };
  for (const auto& p : payloads) {
    RecordingHandle app;
    korvelan::app::handle_deep_link(app, p);
    EXPECT_TRUE(app.events.empty()) << p;
  }
  EXPECT_EQ(log_text(), "");

  RecordingHandle app;
  korvelan::app::handle_deep_link(app, " [" + valid + ", \"korvelan://login-hint?email=b\"] \n");
  EXPECT_EQ(app.emails(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(DeepLink, FailedEmitIsLoggedAndLaterLinksStillRun) {
  RecordingHandle app;
  app.failures = 1;
  korvelan::app::handle_deep_link(
      app, ordered_json::array({"korvelan://login-hint?email=a", "korvelan://login-hint?email=b"})
               .dump());
  EXPECT_EQ(app.emails(), std::vector<std::string>{"b"});
  EXPECT_NE(log_text().find("[WARN][korvelan_lib] failed to emit auth:login-hint event: "
                            "window is gone\n"),
            std::string::npos);
}

TEST_F(DeepLink, SecondLaunchRaisesTheWindowThenRunsItsLinks) {
  std::vector<std::string> sequence;
  RecordingHandle app;
  app.sequence = &sequence;
  const std::vector<std::string> args = {"/usr/bin/korvelan", "korvelan://login-hint?email=one",
                                         "--flag", "a\"b\\c\n", "korvelan://login-hint?email=two"};
  korvelan::app::handle_second_instance(app, args, "/home/someone",
                                        [&] { sequence.push_back("raise"); });
  EXPECT_EQ(sequence, (std::vector<std::string>{"raise", "emit one", "emit two"}));
  EXPECT_NE(log_text().find("[INFO][korvelan_lib] single-instance: received args "
                            "[\"/usr/bin/korvelan\", \"korvelan://login-hint?email=one\", "
                            "\"--flag\", \"a\\\"b\\\\c\\n\", \"korvelan://login-hint?email=two\"]\n"),
            std::string::npos)
      << log_text();
}

TEST_F(DeepLink, SecondLaunchWithoutArgumentsOnlyRaises) {
  RecordingHandle app;
  int raised = 0;
  const std::vector<std::string> args = {"/usr/bin/korvelan"};
  korvelan::app::handle_second_instance(app, args, "", [&] { ++raised; });
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(app.events.empty());
  EXPECT_NE(log_text().find("single-instance: received args [\"/usr/bin/korvelan\"]\n"),
            std::string::npos);
  // No window: nothing to raise, links still processed.
  const std::vector<std::string> with_link = {"korvelan", "korvelan://login-hint?email=x"};
  korvelan::app::handle_second_instance(app, with_link, "", {});
  EXPECT_EQ(app.emails(), std::vector<std::string>{"x"});
}

TEST(DebugList, EscapesControlCharacters) {
  const std::vector<std::string> fixed = {"", "tab\there", std::string("nul\0x", 5), "esc\x1b",
                                          "\xc3\xa9"};
  EXPECT_EQ(korvelan::app::debug_list(fixed),
            "[\"\", \"tab\\there\", \"nul\\0x\", \"esc\\u{1b}\", \"\xc3\xa9\"]");
  EXPECT_EQ(korvelan::app::debug_list({}), "[]");
}

}  // namespace
