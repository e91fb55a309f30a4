/*
 * Tests how the server and web-app URLs are resolved from environment variables and which label
 * each result gets. An override URL wins when it still holds text after trimming and is valid
 * UTF-8. Otherwise the environment name picks a built-in URL, and anything unrecognised falls back
 * to prod. EnvGuard clears the three variables before and after each test, so no case sees
 * another's settings. The last test writes the log to a file to show that an unrecognised
 * environment name warns on every resolution, but is not read at all once an override is set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "context/settings.hpp"
#include "platform/log/log.hpp"
#include "context/server_url.hpp"
#include "context/web_app_url.hpp"

#include "support/files.hpp"

namespace {

using korvelan::test_support::read_file;

// Clearing in both the constructor and the destructor means each test starts with the variables
// unset and leaves none set for later tests in the same process.
struct EnvGuard {
  EnvGuard() { clear(); }
  ~EnvGuard() { clear(); }
  static void clear() {
    unsetenv("KORVELAN_SERVER_URL");
    unsetenv("KORVELAN_WEB_APP_URL");
    unsetenv("KORVELAN_ENV");
  }
};

// A null value means unset, so the case tables can write an absent variable as nullptr.
void set(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

}  // namespace

TEST(Endpoint, ResolutionAndLabels) {
  struct Case {
    const char* server;  // KORVELAN_SERVER_URL
    const char* env;     // KORVELAN_ENV
    std::string url;
    std::string label;
  };
  const std::string prod(korvelan::context::settings::kServerUrlProd);
  const std::string dev(korvelan::context::settings::kServerUrlDev);
  const Case cases[] = {
      {"  http://10.0.0.5:9000/  ", nullptr, "http://10.0.0.5:9000/", "custom"},
      {" \t ", "local", "http://localhost:8082", "local"},
      {"\u3000http://x\u00a0", nullptr, "http://x", "custom"},
      {prod.c_str(), "dev", prod, "prod"},
      {"http://localhost:8082", "dev", "http://localhost:8082", "local"},
      {nullptr, " local ", "http://localhost:8082", "local"},
      {nullptr, "dev", dev, "dev"},
      {nullptr, "prod", prod, "prod"},
      {nullptr, "", prod, "prod"},
      {nullptr, "   ", prod, "prod"},
      {nullptr, "LOCAL", prod, "prod"},
      {nullptr, "Dev", prod, "prod"},
      {nullptr, nullptr, prod, "prod"},
      {"\xff", "local", "http://localhost:8082", "local"},  // not UTF-8: counts as unset
  };
  EnvGuard guard;
  for (const auto& c : cases) {
    set("KORVELAN_SERVER_URL", c.server);
    set("KORVELAN_ENV", c.env);
    auto target = korvelan::context::endpoint_target(korvelan::context::server_endpoint());
    // Comparing dumped text rather than JSON values also checks the key order, url before label.
    EXPECT_EQ(target.dump(), nlohmann::ordered_json({{"url", c.url}, {"label", c.label}}).dump())
        << (c.server ? c.server : "(unset)") << " / " << (c.env ? c.env : "(unset)");
  }
}

TEST(Endpoint, LocalTargetsAndIndependentOverrides) {
  EnvGuard guard;
  set("KORVELAN_ENV", " local ");
  EXPECT_EQ(korvelan::context::endpoint_target(korvelan::context::server_endpoint()).dump(),
            R"({"url":"http://localhost:8082","label":"local"})");
  EXPECT_EQ(korvelan::context::endpoint_target(korvelan::context::web_app_endpoint()).dump(),
            R"({"url":"http://localhost:5173","label":"local"})");
  set("KORVELAN_SERVER_URL", "https://example.test");
  EXPECT_EQ(korvelan::context::resolve_server_url(), "https://example.test");
  // Only the server override is set, so the web-app URL still follows the local environment; the
  // two overrides do not affect each other.
  EXPECT_EQ(korvelan::context::resolve_web_app_url(), "http://localhost:5173");
}

TEST(Endpoint, UnknownEnvironmentWarnsOnEveryUseUnlessOverridden) {
  EnvGuard guard;
  const korvelan::test_support::TempDir tmp("korvelan-endpoint-");
  const auto& dir = tmp.path();
  ASSERT_TRUE(korvelan::log::install({dir / "k.log", korvelan::log::Console::None}).has_value());
  set("KORVELAN_ENV", "production");
  korvelan::context::resolve_server_url();
  korvelan::context::resolve_server_url();
  set("KORVELAN_WEB_APP_URL", "https://web.test");
  korvelan::context::resolve_web_app_url();  // override set: the environment is not evaluated, no warning
  korvelan::log::uninstall();
  std::string log = read_file(dir / "k.log");
  const std::string line =
      "[WARN][korvelan_lib::server_url] KORVELAN_ENV=production unrecognized — falling back to "
      "default (prod)\n";
  std::size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching again from first + 1 finds a second copy of the same warning, one for each
  // resolve_server_url call.
  EXPECT_NE(log.find(line, first + 1), std::string::npos);
  // No log line mentions the web-app resolver, because the override meant the environment was
  // never evaluated.
  EXPECT_EQ(log.find("web_app_url"), std::string::npos);
}
