// The text form and the UI object of every AuthError variant.
#include <gtest/gtest.h>

#include "auth/error.hpp"

namespace {

using korvelan::auth::AuthError;

// Each case pairs one constructor with the text display() returns and the JSON auth_error_to_ipc
// builds. The JSON is compared as dumped text, so each expected string also fixes the key order
// and the spacing.
TEST(AuthErrorTest, EveryVariantAsTheUiAndTheLogSeeIt) {
  struct Case {
    AuthError e;
    std::string display;
    std::string ipc;
  };
  const Case cases[] = {
      {AuthError::connect("refused"), "connect failed: refused", R"({"kind":"network","message":"refused","reason":"connect"})"},
      {AuthError::response_parse("eof"), "response parse failed: eof", R"({"kind":"network","message":"eof","reason":"parse"})"},
      {AuthError::client_build("tls"), "client build failed: tls", R"({"kind":"network","message":"tls","reason":"client_build"})"},
      {AuthError::validation({}), "validation: []", R"({"kind":"validation","violations":[]})"},
      {AuthError::validation({"a \"b\"", "c\\d"}), R"(validation: ["a \"b\"", "c\\d"])",
       R"({"kind":"validation","violations":["a \"b\"","c\\d"]})"},
      {AuthError::server("c", "m"), "server error: c", R"({"code":"c","kind":"server","message":"m"})"},
      {AuthError::crypto(), "crypto error", R"({"kind":"crypto"})"},
      {AuthError::storage("disk"), "storage error: disk", R"({"kind":"storage","message":"disk"})"},
      {AuthError::not_authenticated(), "not authenticated", R"({"kind":"not_authenticated"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    // The display text is streamed on failure to show which case broke.
    EXPECT_EQ(korvelan::auth::auth_error_to_ipc(c.e).dump(), c.ipc) << c.display;
  }
  // poisoned_auth_lock_error takes no input, so it is checked on its own: a storage error with the
  // fixed message lock_poisoned.
  EXPECT_EQ(korvelan::auth::poisoned_auth_lock_error().dump(), R"({"kind":"storage","message":"lock_poisoned"})");
}

}  // namespace
