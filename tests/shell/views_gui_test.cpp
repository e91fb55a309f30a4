// The cookie and certificate views in the real window: a person opens each sidebar section, adds,
// edits, deletes and clears entries, and sees the command's own error text.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "support/gui.hpp"

namespace ts = korvelan::test_support;
using json = nlohmann::json;

namespace {

// The cells of a table row, without its button cells.
const std::string kHelpers = R"(
  const cells = (tr) => Array.from(tr.querySelectorAll('td')).filter((td) => !td.querySelector('button')).map((td) => td.textContent);
)";

// kHelpers is put in front of every script, so each step has its own cells helper.
std::string step(WebKitWebView* view, const std::string& body) { return ts::gui_step(view, kHelpers + body); }

std::string stored_passphrase(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  std::string out = "<none>";
  if (sqlite3_open(db_path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT passphrase FROM client_certificates", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace

// Cookies and certificates run in one window and one home, one after the other. Each step only
// waits for its own view to load.
TEST(GuiViews, CookieJarAndCertificates) {
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& win) {
    auto* w = &win;

    // Cookies: open the section, add two cookies, delete one, then clear the jar.
    auto cookies = json::parse(step(w->view, R"(
      click('.section-link[data-view="cookies"]');
      await waitFor(() => !$('#view-cookies').hidden && $('#view-cookies').dataset.loaded, 'the cookie view');
      const empty = $('#cookies-rows').textContent;
      const add = async (domain, name, value) => {
        set('#cookies-add [name=domain]', domain);
        set('#cookies-add [name=name]', name);
        set('#cookies-add [name=value]', value);
        $('#cookies-add button[type=submit]').click();
        await waitFor(() => $('#cookies-rows tr[data-name="' + name + '"]'), 'row ' + name);
      };
      await add('example.com', 'sid', 'abc');
      await add('api.example.com', 'theme', 'dark');
      const rows = Array.from($('#cookies-rows').querySelectorAll('tr')).map(cells);
      $('#cookies-rows tr[data-name="sid"] [data-action=delete]').click();
      await waitFor(() => !$('#cookies-rows tr[data-name="sid"]'), 'the deleted row to go');
      const afterDelete = $('#cookies-rows').querySelectorAll('tr[data-name]').length;
      // The form refuses a cookie without a name before any command runs.
      set('#cookies-add [name=domain]', 'x.org');
      $('#cookies-add button[type=submit]').click();
      const formError = $('#cookies-error').textContent;
      click('#cookies-clear-all');
      await waitFor(() => $('#view-cookies').dataset.count === '0', 'the jar to be cleared');
      return {empty, rows, afterDelete, formError, after: $('#cookies-rows').textContent};)"),
                               nullptr, false);
    // Because parse was called with nullptr and false, it does not throw. Text that is not JSON
    // becomes a discarded value, and this assert stops the test on it.
    ASSERT_TRUE(cookies.is_object()) << cookies.dump();
    EXPECT_EQ(cookies["empty"], "No cookies in this workspace");
    // api.example.com comes first even though it was added second. Path "/" and "session" fill the
    // fields the form left out.
    EXPECT_EQ(cookies["rows"], json::parse(R"([["api.example.com","/","theme","dark","session","","",""],
                                                ["example.com","/","sid","abc","session","","",""]])"));
    // One of the two cookies is left after the delete.
    EXPECT_EQ(cookies["afterDelete"], 1);
    // The message comes from the form itself: with the name empty, no command runs.
    EXPECT_EQ(cookies["formError"], "A cookie needs a domain and a name");
    EXPECT_EQ(cookies["after"], "No cookies in this workspace");

    // Certificates: a refused save shows the command's text, a save lists the entry, an edit
    // without a passphrase keeps the stored one, a delete removes it.
    auto certs = json::parse(step(w->view, R"(
      click('.section-link[data-view="certificates"]');
      await waitFor(() => !$('#view-certificates').hidden && $('#view-certificates').dataset.loaded, 'the certificate view');
      const empty = $('#certs-rows').textContent;
      click('#certs-add');
      set('#certs-form [name=host]', '   ');
      set('#certs-form [name=format]', 'pkcs12');
      set('#certs-form [name=certPath]', '/home/me/client.p12');
      $('#certs-form button[type=submit]').click();
      const refused = await waitFor(() => $('#certs-error').textContent, 'the refusal');
      const keyHidden = $('#certs-form [name=keyPath]').closest('label').hidden;
      set('#certs-form [name=host]', 'API.Example.com');
      set('#certs-form [name=passphrase]', 'p12 secret');
      $('#certs-form button[type=submit]').click();
      await waitFor(() => $('#certs-rows tr[data-host]'), 'the saved entry');
      const saved = cells($('#certs-rows tr[data-host]'));
      const formHidden = $('#certs-form').hidden;
      $('#certs-rows tr[data-host] [data-action=edit]').click();
      const prefilled = [$('#certs-form [name=host]').value, $('#certs-form [name=passphrase]').value,
                         $('#certs-form [name=passphrase]').placeholder];
      set('#certs-form [name=port]', '8443');
      $('#certs-form button[type=submit]').click();
      await waitFor(() => cells($('#certs-rows tr[data-host]'))[1] === '8443', 'the edited port');
      const edited = cells($('#certs-rows tr[data-host]'));
      return {empty, refused, keyHidden, saved, formHidden, prefilled, edited};)"),
                             nullptr, false);
    ASSERT_TRUE(certs.is_object()) << certs.dump();
    EXPECT_EQ(certs["empty"], "No client certificates");
    // A host made only of spaces reaches the command, and the error pane shows the command's own
    // text.
    EXPECT_EQ(certs["refused"], "host is required");
    // For pkcs12 the form hides the key path field.
    EXPECT_EQ(certs["keyHidden"], true);
    // The host is saved in lower case, an empty port shows as "any", and the passphrase column
    // reads "stored" rather than the secret.
    EXPECT_EQ(certs["saved"], json::parse(R"(["api.example.com","any","pkcs12","/home/me/client.p12","","","stored"])"))
        << certs.dump();
    EXPECT_EQ(certs["formHidden"], true);
    // When editing, the passphrase field is left empty and its placeholder says that an empty
    // field keeps the stored one.
    EXPECT_EQ(certs["prefilled"], json::parse(R"j(["api.example.com","","stored (leave empty to keep)"])j"));
    // The edit saved an empty passphrase field and the row still reads "stored", so the old
    // passphrase was kept.
    EXPECT_EQ(certs["edited"][6], "stored");
    const std::string sealed = stored_passphrase(home.database());
    // The database column does not hold the typed text "p12 secret"; it holds a value that starts
    // with "v1:".
    EXPECT_TRUE(sealed.starts_with("v1:")) << sealed;

    auto deleted = step(w->view, R"(
      $('#certs-rows tr[data-host] [data-action=delete]').click();
      (await waitFor(() => $('#confirm-ok'), 'the confirmation')).click();
      await waitFor(() => $('#view-certificates').dataset.count === '0', 'the deleted entry to go');
      return $('#certs-rows').textContent;)");
    // step returns the script's result as JSON text, which is why the expected string keeps its
    // quotes.
    EXPECT_EQ(deleted, "\"No client certificates\"");
  });
}

// The token panel exists only while the auth type is oauth2. Asking for a token on a request that
// was never saved is refused with a message.
TEST(GuiViews, OauthTokenPanel) {
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& win) {
    auto* w = &win;
    // The Auth tab of a new request: OAuth2 shows the token panel, other types do not.
    auto panel = json::parse(step(w->view, R"(
      click('#req-tab-auth');
      set('#req-auth-type', 'oauth2');
      await waitFor(() => $('#oauth2-get-token'), 'the token button');
      const button = $('#oauth2-get-token').textContent;
      const status = $('#oauth2-status').textContent;
      click('#oauth2-get-token');
      const error = await waitFor(() => $('#oauth2-error').textContent, 'the unsaved-request text');
      const fields = Array.from($('#req-auth-fields').querySelectorAll('[data-field]')).map((n) => n.dataset.field);
      set('#req-auth-type', 'bearer');
      return {button, status, error, fields, gone: !$('#oauth2-get-token')};)"));
    ASSERT_TRUE(panel.is_object()) << panel.dump();
    EXPECT_EQ(panel["button"], "Get New Access Token");
    EXPECT_EQ(panel["status"], "No token");
    EXPECT_EQ(panel["error"], "Save the request first: tokens are kept per saved request");
    EXPECT_EQ(panel["fields"], json::parse(R"(["grant_type","auth_url","redirect_uri","token_url","client_id",)"
                                           R"("client_secret","scope","header_prefix"])"));
    // Switching to bearer removes the token button from the page; hiding it is not enough.
    EXPECT_EQ(panel["gone"], true);

    // The status texts for the states a token can be in.
    auto texts = json::parse(step(w->view, R"(
      const m = await import('./views/oauth2.js');
      const d = m.describeTokenStatus;
      return [d(null, 0), d({hasToken: false, expiresAt: 50, expired: false}, 0),
              d({hasToken: true, expiresAt: null, expired: false}, 0), d({hasToken: true, expiresAt: 10, expired: true}, 10),
              d({hasToken: true, expiresAt: 3725, expired: false}, 0), d({hasToken: true, expiresAt: 95, expired: false}, 0)];)"));
    // Worked values: null, or hasToken false, gives "No token". A null expiresAt gives "no
    // expiry", and expired true gives "Token expired". An expiry of 3725 s at time 0 reads 1h 2m,
    // with the 5 seconds dropped, and 95 s reads 1m 35s.
    EXPECT_EQ(texts, json::parse(R"j(["No token","No token","Token valid (no expiry)","Token expired",)j"
                                 R"j("Token valid, expires in 1h 2m","Token valid, expires in 1m 35s"])j"));
  });
}
