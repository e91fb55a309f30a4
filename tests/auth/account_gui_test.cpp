// The account view in the real window: a session stored by an earlier start is restored at
// start-up without a prompt and the account shows in the title bar; sign out, a wrong password
// and a sign-in through the form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth_support.hpp"
#include "support/gui.hpp"

namespace ts = korvelan::test_support;
using json = nlohmann::json;

namespace {

// An earlier start of the program signed in: the account row and the keychain entry exist.
class EarlierStart : public auth_test::AuthFixture {
 public:
  void TestBody() override {}
  void sign_in_at(const std::filesystem::path& database, const auth_test::Account& a) {
    std::filesystem::create_directories(database.parent_path());
    open_app_at(database);
    ASSERT_TRUE(state_);
    login(a);
    stop_tasks();
    dispatcher_.reset();
    states_.reset();
    state_.reset();
  }
};

}  // namespace

TEST(GuiAccount, RestoredAtStartThenSignOutAndSignIn) {
  ASSERT_TRUE(auth_test::KeyringBus::get().ready());
  ASSERT_TRUE(auth_test::server().running());
  ::setenv("KORVELAN_SERVER_URL", auth_test::server().url().c_str(), 1);
  ts::GuiHome home;
  EarlierStart earlier;
  auth_test::Account a = earlier.register_account("gui");
  earlier.sign_in_at(home.database(), a);
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    auto r = json::parse(ts::gui_step(w.view, R"(
      await waitFor(() => $('#view-account').dataset.restored === '1', 'the restore');
      const title = $('#account-name').textContent;
      click('#account-name');
      await waitFor(() => $('#account-who-email'), 'the account');
      const shown = $('#account-who-email').textContent;
      await waitFor(() => $('#account-who-username'), 'the profile');
      click('#account-signout');
      await waitFor(() => $('#view-account').dataset.signedIn === '', 'the sign-out');
      const after = $('#account-name').textContent;
      $('#account-email').value = ')" + a.email + R"(';
      $('#account-password').value = 'wrong';
      click('#account-signin-btn');
      await waitFor(() => $('#view-account').dataset.attempts === '1', 'the first attempt');
      const refused = $('#account-error').textContent;
      $('#account-password').value = ')" + a.password + R"(';
      click('#account-signin-btn');
      await waitFor(() => $('#view-account').dataset.signedIn === '1', 'the sign-in');
      return {title, shown, after, refused, again: $('#account-name').textContent,
              password: $('#account-password').value};)"),
                         nullptr, false);
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_EQ(r["title"], a.email);
    EXPECT_EQ(r["shown"], a.email);
    EXPECT_EQ(r["after"], "Signed out");
    EXPECT_EQ(r["refused"], "wrong e-mail or password (invalid_credentials)");
    EXPECT_EQ(r["again"], a.email);
    EXPECT_EQ(r["password"], "");
    ts::gui_expect_no_console_errors(w.view);
  });
  EXPECT_EQ(home.log_text().find(a.password), std::string::npos);
}
