// The setup step builds the two shared HTTP clients, and a failed build ends start-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/setup.hpp"
#include "support/files.hpp"

namespace korvelan::app {
namespace {

class SetupClients : public ::testing::Test {
 protected:
  // Points XDG_DATA_HOME at a per-test directory that is removed first, so setup_app never picks
  // up files left by an earlier run.
  void SetUp() override {
    dir_ = test_support::per_test_dir("korvelan-setup-");
    std::filesystem::remove_all(dir_);
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SetupClients, BothSharedClientsAreBuiltAndDifferOnlyInVerification) {
  dispatch::ManagedStates states;
  ASSERT_TRUE(setup_app(states));
  auto state = states.get<context::AppState>();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->http_client);
  ASSERT_TRUE(state->http_client_no_ssl);
  // The two clients must be separate objects. The only differences checked are the verify flag and
  // that the verifying client has no extra CA bundle.
  EXPECT_NE(state->http_client, state->http_client_no_ssl);
  EXPECT_TRUE(state->http_client->options().verify);
  EXPECT_FALSE(state->http_client_no_ssl->options().verify);
  EXPECT_TRUE(state->http_client->options().extra_ca_pem.empty());
}

TEST_F(SetupClients, AFailedBuildEndsTheStepWithItsText) {
  // failing=true makes the verifying build fail, and false makes the no-ssl build fail. The error
  // text names which client failed, and in both cases no AppState is stored.
  for (bool failing : {true, false}) {
    SetupHooks hooks;
    hooks.build_http_client = [failing](bool verify) -> Result<std::shared_ptr<http::Client>> {
      if (verify == failing) return fail("no TLS backend");
      return http::Client::create({});
    };
    dispatch::ManagedStates states;
    auto r = setup_app(states, hooks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), failing ? "failed to build shared HTTP client: no TLS backend"
                                 : "failed to build shared HTTP client (no-ssl): no TLS backend");
    EXPECT_FALSE(states.get<context::AppState>());
  }
}

}  // namespace
}  // namespace korvelan::app
