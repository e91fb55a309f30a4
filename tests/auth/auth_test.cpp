// Login, restore, refresh and logout against the fake account server and a real gnome-keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "auth/secret_service.hpp"
#include "auth/session.hpp"
#include "auth_support.hpp"
#include "commands/auth/auth.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/hex.hpp"

namespace auth_test {
namespace {

using korvelan::auth::open_keychain_entry;
using korvelan::auth::secret_service_delete;
using korvelan::auth::secret_service_get;
using korvelan::auth::secret_service_set;

// Reads the value stored under the fixed service name for a user id. It gives nullopt when nothing
// is found, which the tests use to show that an entry was deleted or never written.
std::optional<std::string> keychain_entry(const std::string& user) {
  auto v = secret_service_get(*open_keychain_entry("korvelan", user));
  if (!v) return std::nullopt;
  return *v;
}

// Each byte goes through unsigned char, so bytes above 127 never reach toupper as negative values.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The account summary that auth_login, auth_get_account and auth_restore return.
Json summary(const Account& a) { return Json{{"user_uuid", a.user_id}, {"email", a.email}}; }

// Turns a base64url key from the server into raw bytes, for comparison with in-memory keys and for
// the secret scan.
std::string raw(const std::string& b64url) { return *korvelan::text::base64url_decode(b64url); }

// Waits up to `limit` for `pred`.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Polls every 20 ms until the deadline, then checks once more, so a condition that becomes true
  // at the last moment still counts.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

TEST_F(AuthFixture, LoginStoresTheAccountAndPutsTheMasterKeyInTheKeychain) {
  Account a = register_account("login");
  // Surrounding blanks and capitals are normalised away; the password is used as typed.
  EXPECT_EQ(ok("auth_login", {{"email", "  " + upper(a.email) + "\t"}, {"password", a.password}}), summary(a));
  EXPECT_EQ(sql_text("SELECT email FROM account WHERE id = 1"), a.email);
  EXPECT_EQ(sql_text("SELECT user_uuid FROM account WHERE id = 1"), a.user_id);
  // The refresh token is stored sealed, behind a v1: prefix, not as the token itself.
  EXPECT_EQ(sql_text("SELECT substr(refresh_token_encrypted, 1, 3) FROM account"), "v1:");
  EXPECT_EQ(keychain_entry(a.user_id), a.master_key);
  // 32 bytes in unpadded base64url take ceil(32 * 4 / 3) = 43 characters.
  EXPECT_EQ(a.master_key.size(), 43u);
  EXPECT_EQ(ok("auth_get_account"), summary(a));
  // The fake server's username is the part of the e-mail before the @. display_name and
  // avatar_etag start as null.
  EXPECT_EQ(ok("auth_fetch_me"), (Json{{"user_uuid", a.user_id}, {"email", a.email}, {"username", a.email.substr(0, a.email.find('@'))},
                                      {"display_name", nullptr}, {"avatar_etag", nullptr}}));
  auto session = auth_->session();
  ASSERT_TRUE(session);
  EXPECT_EQ(std::string(session->private_key.bytes.begin(), session->private_key.bytes.end()), raw(a.private_key));
  auto pub = korvelan::keychain::keychain_public_key(*state_->keychain);
  ASSERT_TRUE(pub);
  EXPECT_EQ(std::string(pub->begin(), pub->end()), raw(a.public_key));
  // The bounds 895 to 900 allow a few seconds between the login and this check.
  auto left = korvelan::auth::access_token_seconds_left(*auth_);
  ASSERT_TRUE(left);
  EXPECT_GE(*left, 895);
  EXPECT_LE(*left, 900);

  // The login body carries the 43-character hash, written in key order.
  bool saw = false;
  // The server is shared by the whole binary, so only logins carrying this account's e-mail are
  // checked.
  for (const auto& r : server().control("account/log")) {
    if (r["url"] != "/auth/login") continue;
    auto body = Json::parse(r["body"].get<std::string>());
    if (body["email"] != a.email) continue;
    saw = true;
    // Json is ordered_json, so begin() is the first member as sent: auth_hash leads the body.
    EXPECT_EQ(body.begin().key(), "auth_hash");
    EXPECT_EQ(body["auth_hash"].get<std::string>().size(), 43u);
    EXPECT_TRUE(r["headers"]["user-agent"].get<std::string>().starts_with("korvelan-desktop/"));
  }
  EXPECT_TRUE(saw);
  (void)secret_service_delete(*open_keychain_entry("korvelan", a.user_id));
}

TEST_F(AuthFixture, FailedLoginsReachTheUiAsTheirKindAndStoreNothing) {
  Account a = register_account("fail");
  struct Case {
    std::string name;
    Json control;  // account/set or account/override body
    std::string password;
    Json want;
  };
  // set tamper modes make the server hand out keys that do not belong together, which the client
  // reports as crypto errors. override replaces the next answer on one path. A short salt and a
  // padded salt are both crypto errors, while a missing salt is a parse error. A non-text error
  // code, or a message outside an error object, gives code unknown with an empty message.
  const Case cases[] = {
      {"wrong password", nullptr, "not the password",
       {{"code", "invalid_credentials"}, {"kind", "server"}, {"message", "wrong e-mail or password"}}},
      {"foreign private key", {{"set", {{"tamper", "foreign_private_key"}}}}, a.password, {{"kind", "crypto"}}},
      {"public key of another pair", {{"set", {{"tamper", "other_public_key"}}}}, a.password, {{"kind", "crypto"}}},
      {"short salt", {{"override", {{"path", "/auth/login-challenge"}, {"status", 200}, {"body", R"({"master_key_salt":"AAAA"})"}}}},
       a.password, {{"kind", "crypto"}}},
      {"padded salt", {{"override", {{"path", "/auth/login-challenge"}, {"status", 200}, {"body", R"({"master_key_salt":"AAAAAAAAAAAAAAAAAAAAAA=="})"}}}},
       a.password, {{"kind", "crypto"}}},
      {"no salt", {{"override", {{"path", "/auth/login-challenge"}, {"status", 200}, {"body", "[]"}}}}, a.password,
       {{"kind", "network"}, {"message", "missing master_key_salt in challenge response"}, {"reason", "parse"}}},
      {"user is text", {{"override", {{"path", "/auth/login"}, {"status", 200}, {"body", R"({"user":"u"})"}}}}, a.password,
       {{"kind", "network"}, {"message", "missing user.id in login response"}, {"reason", "parse"}}},
      {"no tokens", {{"override", {{"path", "/auth/login"}, {"status", 200}, {"body", R"({"user":{"id":"u"}})"}}}}, a.password,
       {{"kind", "network"}, {"message", "missing access_token in login response"}, {"reason", "parse"}}},
      {"error code not text", {{"override", {{"path", "/auth/login"}, {"status", 500}, {"body", R"({"error":{"code":7}})"}}}},
       a.password, {{"code", "unknown"}, {"kind", "server"}, {"message", ""}}},
      {"top-level message only", {{"override", {{"path", "/auth/login"}, {"status", 429}, {"body", R"({"message":"slow"})"}}}},
       a.password, {{"code", "unknown"}, {"kind", "server"}, {"message", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.control.contains("set")) server().control("account/set", c.control["set"]);
    if (c.control.contains("override")) server().control("account/override", c.control["override"]);
    EXPECT_EQ(err("auth_login", {{"email", a.email}, {"password", c.password}}), c.want);
    // After each failure nothing is stored: no account row, no keychain entry and no session in
    // memory.
    EXPECT_EQ(sql_count("SELECT COUNT(*) FROM account"), 0);
    EXPECT_FALSE(keychain_entry(a.user_id));
    EXPECT_FALSE(auth_->session());
  }
  // Empty bodies: a 401 and a 204 both fail as unreadable answers.
  for (int status : {401, 204}) {
    // The override is set again for each status, since it covers only the next answer.
    server().control("account/override", {{"path", "/auth/login"}, {"status", status}, {"body", ""}});
    auto e = err("auth_login", {{"email", a.email}, {"password", a.password}});
    EXPECT_EQ(e["kind"], "network") << status;
    EXPECT_EQ(e["reason"], "parse") << status;
  }
  ::setenv("KORVELAN_SERVER_URL", "http://127.0.0.1:9", 1);
  // Nothing listens on port 9 of the loopback address, so the login fails with reason connect
  // instead of a server answer.
  auto e = err("auth_login", {{"email", a.email}, {"password", a.password}});
  EXPECT_EQ(e["kind"], "network");
  EXPECT_EQ(e["reason"], "connect");
  // With no session, the profile request fails as not_authenticated and the account query gives
  // null.
  EXPECT_EQ(err("auth_fetch_me"), (Json{{"kind", "not_authenticated"}}));
  EXPECT_EQ(ok("auth_get_account"), Json(nullptr));
}

TEST_F(AuthFixture, RestoreAtTheNextStartRotatesTheRefreshToken) {
  Account a = register_account("restore");
  login(a);
  // The refresh tokens the server held after the login.
  auto before = server().control("account/state")["refresh"];
  // Two restarts: the second restore only works if the first one stored the rotated token.
  for (int start = 0; start < 2; ++start) {
    open_app();
    EXPECT_EQ(ok("auth_restore"), (Json{{"restored", true}, {"account", summary(a)}, {"hint_email", nullptr}}));
    ASSERT_TRUE(auth_->session());
    EXPECT_EQ(auth_->session()->user_uuid, a.user_id);
    EXPECT_TRUE(korvelan::keychain::keychain_private_key(*state_->keychain));
  }
  // Each restore used the token the one before stored; the first one no longer works.
  auto after = server().control("account/state")["refresh"];
  // None of the tokens held before is held afterwards, so each restore replaced the one it used.
  for (const auto& t : before) EXPECT_EQ(std::count(after.begin(), after.end(), t), 0);
  // A first start: nothing stored, no server call.
  stop_tasks();
  {
    // The lock guard sits in its own scope, so it is released before open_app replaces the state.
    auto g = state_->db->lock();
    ASSERT_TRUE((*g)->execute("DELETE FROM account"));
  }
  open_app();
  // With no account row, restored is false and there is no hint e-mail.
  EXPECT_EQ(ok("auth_restore"), (Json{{"restored", false}, {"account", nullptr}, {"hint_email", nullptr}}));
  (void)secret_service_delete(*open_keychain_entry("korvelan", a.user_id));
}

TEST_F(AuthFixture, RestoreWipesOnlyCredentialsThatCanNoLongerWork) {
  struct Case {
    std::string name;
    std::function<void(AuthFixture&, const Account&)> spoil;
    bool fails;      // the command fails (else: not restored)
    bool wiped;      // row and keychain entry gone
    std::string log; // a line the log must hold
  };
  // A missing or unreadable keychain entry only skips the restore: the row stays and its e-mail
  // comes back as the hint. A 31-byte key fails the 32-byte check, and padded standard base64
  // fails the base64url decode. A public key that does not match, or a refresh token the server
  // refuses, wipes both the row and the entry. Server failures, a missing refresh_token, or local
  // data that does not decrypt fail the command and keep the row.
  const Case cases[] = {
      {"no keychain entry", [](AuthFixture&, const Account& a) { (void)secret_service_delete(*open_keychain_entry("korvelan", a.user_id)); },
       false, false, ""},
      {"keychain value of 31 bytes",
       [](AuthFixture&, const Account& a) {
         (void)secret_service_set(*open_keychain_entry("korvelan", a.user_id), korvelan::text::base64url_encode(std::string(31, 'k')));
       },
       false, false, "keyring load failed (no auto-restore this boot): storage error: keyring value not 32 bytes"},
      {"padded keychain value",
       [](AuthFixture&, const Account& a) {
         (void)secret_service_set(*open_keychain_entry("korvelan", a.user_id), korvelan::text::base64_encode(std::string(32, 'k')));
       },
       false, false, "keyring load failed (no auto-restore this boot): storage error: keyring b64 decode: "},
      {"public key of another pair", [](AuthFixture& f, const Account&) { f.db().execute("UPDATE account SET public_key = randomblob(32)"); },
       false, true, "restore: pubkey mismatch \u2014 wiping local creds"},
      {"refresh token refused", [](AuthFixture&, const Account&) { server().control("account/revoke_all", Json::object()); }, false, true,
       "restore: refresh rejected (invalid_refresh_token: refresh token not valid) \u2014 wiping local creds"},
      {"server failing with a JSON body",
       [](AuthFixture&, const Account&) {
         server().control("account/override", {{"path", "/auth/refresh"}, {"status", 503}, {"body", R"({"error":{"code":"down"}})"}});
       },
       true, false, ""},
      {"server failing with an HTML page",
       [](AuthFixture&, const Account&) {
         server().control("account/override", {{"path", "/auth/refresh"}, {"status", 503}, {"body", "<html>down</html>"}});
       },
       true, false, ""},
      {"no refresh_token in the answer",
       [](AuthFixture&, const Account&) {
         server().control("account/override", {{"path", "/auth/refresh"}, {"status", 200}, {"body", R"({"access_token":"a"})"}});
       },
       true, false, ""},
      {"private key that does not open",
       [](AuthFixture& f, const Account&) { f.db().execute("UPDATE account SET encrypted_private_key = randomblob(60)"); }, true, false, ""},
      {"refresh token sealed elsewhere",
       [](AuthFixture& f, const Account&) { f.db().execute("UPDATE account SET refresh_token_encrypted = 'v1:' || 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'"); },
       true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account a = register_account("wipe");
    login(a);
    open_app();
    // The credentials are spoiled after the restart and before auth_restore, at the point where a
    // real start would restore them.
    c.spoil(*this, a);
    auto r = call("auth_restore");
    if (c.fails) {
      EXPECT_FALSE(r.ok) << r.text();
    } else {
      // hint_email is the stored e-mail, which shows the row survived.
      EXPECT_EQ(r.value, (Json{{"restored", false}, {"account", nullptr}, {"hint_email", a.email}}));
    }
    // No case leaves a session, whatever its outcome.
    EXPECT_FALSE(auth_->session());
    EXPECT_EQ(sql_count("SELECT COUNT(*) FROM account"), c.wiped ? 0 : 1);
    if (c.wiped) {
      EXPECT_FALSE(keychain_entry(a.user_id));
    }
    if (!c.log.empty()) {
      EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();
    }
    (void)secret_service_delete(*open_keychain_entry("korvelan", a.user_id));
  }
}

// The password, the master key and the private key are never written anywhere in the clear.
void expect_no_secret(const fs::path& dir, const Account& a) {
  // Each secret is searched for as sent, as raw bytes, and in hex and standard base64, so a copy
  // in any of these encodings is found.
  const std::string mk = raw(a.master_key), pk = raw(a.private_key);
  const std::string needles[] = {a.password, a.master_key, mk, korvelan::text::hex_encode(mk), a.private_key, pk,
                                 korvelan::text::hex_encode(pk), korvelan::text::base64_encode(mk),
                                 korvelan::text::base64_encode(pk)};
  std::size_t files = 0;
  // Walks every regular file under the test directory, the database and the log file included.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string bytes = korvelan::test_support::read_file(e.path());
    for (const auto& n : needles) EXPECT_EQ(bytes.find(n), std::string::npos) << e.path() << " holds a secret";
  }
  // At least two files must be scanned, so an empty or unwritten directory cannot pass.
  EXPECT_GE(files, 2u);
}

TEST_F(AuthFixture, RefreshThenLogoutLeaveNoSecretBehind) {
  // Short refresher timings, 120 s and three intervals of 30 ms, let the background renewal happen
  // within the test. They are reset with {} at the end so later tests get the defaults.
  korvelan::commands::auth::set_refresher_timing({std::chrono::seconds(120), std::chrono::milliseconds(30),
                                                  std::chrono::milliseconds(30), std::chrono::milliseconds(30)});
  Account a = register_account("refresh");
  // The first token has 100 s left, inside the renewal margin; the renewed one an hour.
  server().control("account/set", {{"expiresIn", 100}});
  login(a);
  // Set after the login, so only the renewed token gets an hour.
  server().control("account/set", {{"expiresIn", 3600}});
  const std::string first = auth_->session()->access_token;
  // The renewal replaces the session's access token in the background, so the test polls until the
  // token differs.
  ASSERT_TRUE(eventually([&] { return auth_->session() && auth_->session()->access_token != first; }));
  ASSERT_TRUE(eventually([&] { return log_text().find("sync: access token refreshed proactively") != std::string::npos; }));
  // A 3600 s lifetime minus the seconds already spent stays above 3000.
  EXPECT_GT(*korvelan::auth::access_token_seconds_left(*auth_), 3000);
  const std::string token = auth_->session()->access_token;
  std::string refresh;
  {
    auto g = state_->db->lock();
    // The refresh token as now stored, which logout must send and the server must then revoke.
    refresh = **korvelan::auth::load_refresh_token(**g);
  }

  EXPECT_EQ(ok("auth_logout"), Json(nullptr));
  bool saw = false;
  for (const auto& r : server().control("account/log")) {
    // Matching on the renewed bearer token picks out this account's logout from the shared log,
    // and shows the logout used the current token.
    if (r["url"] != "/auth/logout" || r["headers"]["authorization"] != "Bearer " + token) continue;
    saw = true;
    EXPECT_EQ(Json::parse(r["body"].get<std::string>()), (Json{{"refresh_token", refresh}}));
  }
  EXPECT_TRUE(saw);
  auto revoked = server().control("account/state")["revoked"];
  EXPECT_NE(std::find(revoked.begin(), revoked.end(), refresh), revoked.end());
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM account"), 0);
  EXPECT_FALSE(keychain_entry(a.user_id));
  EXPECT_FALSE(auth_->session());
  EXPECT_FALSE(korvelan::keychain::keychain_private_key(*state_->keychain));
  EXPECT_EQ(ok("auth_get_account"), Json(nullptr));
  // Logout also stops the sync engine and logs it.
  EXPECT_NE(log_text().find("sync engine stopped"), std::string::npos);
  // A second logout, with nothing left to end, still succeeds with null.
  EXPECT_EQ(ok("auth_logout"), Json(nullptr));
  korvelan::log::uninstall();
  // The scan runs after the log is uninstalled, over the database and log that the login, renewal
  // and logout wrote.
  expect_no_secret(dir_->path(), a);
  korvelan::commands::auth::set_refresher_timing({});
}

TEST_F(AuthFixture, ARefusedRefreshIsLoggedAndTheUserStaysSignedIn) {
  korvelan::commands::auth::set_refresher_timing({std::chrono::seconds(120), std::chrono::milliseconds(30),
                                                  std::chrono::milliseconds(30), std::chrono::milliseconds(30)});
  Account a = register_account("refused");
  server().control("account/set", {{"expiresIn", 100}});
  login(a);
  server().control("account/set", {{"expiresIn", 900}});
  // Revoking every refresh token makes the next background renewal fail.
  server().control("account/revoke_all", Json::object());
  EXPECT_TRUE(eventually([&] {
    return log_text().find("sync: token refresh rejected (invalid_refresh_token: refresh token not valid); re-login needed") !=
           std::string::npos;
  }));
  // A refused background renewal is only logged: the session and the account row stay, unlike a
  // refused refresh during restore, which wipes them.
  EXPECT_TRUE(auth_->session());
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM account"), 1);
  korvelan::commands::auth::set_refresher_timing({});
  ok("auth_logout");
}

TEST_F(AuthFixture, LogoutWithoutSessionOrServerStillEndsTheLocalAccount) {
  Account a = register_account("logout");
  login(a);
  // Signed out (a start without restore): the row goes, the keychain entry is left alone.
  open_app();
  EXPECT_EQ(ok("auth_logout"), Json(nullptr));
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM account"), 0);
  // Without a session the keychain entry survives the logout and still holds the master key.
  EXPECT_EQ(keychain_entry(a.user_id), a.master_key);
  // Signed in, server unreachable: everything local still goes.
  login(a);
  ::setenv("KORVELAN_SERVER_URL", "http://127.0.0.1:9", 1);
  EXPECT_EQ(ok("auth_logout"), Json(nullptr));
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM account"), 0);
  // With a session, the keychain entry goes too, even though the server call could not connect.
  EXPECT_FALSE(keychain_entry(a.user_id));
  EXPECT_FALSE(auth_->session());
}

// The profile: every answer of GET /me the client must refuse, each as the UI receives it, and
// none of them changing the sign-in state.
TEST_F(AuthFixture, FetchMeReadsOnlyAWrappedProfileAndReportsEachFailure) {
  Account a = register_account("me");
  login(a);
  const std::string token = auth_->session()->access_token;
  // The three required profile members, reused to build the bodies below.
  const std::string user = R"("id":"u","email":"e","username":"n")";
  const Json parse = {{"kind", "network"}, {"reason", "parse"}};
  struct Case {
    std::string name;
    Json override;  // the next answer of /me
    Json want;      // the whole error object, or only kind and reason for the network kind
  };
  // A 200 answer must wrap the profile in a user object with text id, email and username, and
  // display_name must be text or null. Duplicate keys and text after the value are refused. A
  // failing status with a JSON object body is a server error, with code unknown and an empty
  // message unless error.code is text. An empty or non-JSON body is a parse failure.
  const Case cases[] = {
      {"empty 200", {{"status", 200}, {"body", ""}}, parse},
      {"bare profile", {{"status", 200}, {"body", "{" + user + "}"}}, parse},
      {"no id", {{"status", 200}, {"body", R"({"user":{"email":"e","username":"n"}})"}}, parse},
      {"no email", {{"status", 200}, {"body", R"({"user":{"id":"u","username":"n"}})"}}, parse},
      {"no username", {{"status", 200}, {"body", R"({"user":{"id":"u","email":"e"}})"}}, parse},
      {"id a number", {{"status", 200}, {"body", R"({"user":{"id":7,"email":"e","username":"n"}})"}}, parse},
      {"display name a number", {{"status", 200}, {"body", "{\"user\":{" + user + ",\"display_name\":1}}"}}, parse},
      {"user an array", {{"status", 200}, {"body", R"({"user":[]})"}}, parse},
      {"user twice", {{"status", 200}, {"body", "{\"user\":{" + user + "},\"user\":{" + user + "}}"}}, parse},
      {"id twice", {{"status", 200}, {"body", "{\"user\":{" + user + ",\"id\":\"v\"}}"}}, parse},
      {"text after the value", {{"status", 200}, {"body", "{\"user\":{" + user + "}} x"}}, parse},
      {"401 empty", {{"status", 401}, {"body", ""}}, parse},
      {"500 html page", {{"status", 500}, {"body", "<html>down</html>"}}, parse},
      {"401 error body", {{"status", 401}, {"body", R"({"error":{"code":"c","message":"m"}})"}},
       {{"code", "c"}, {"kind", "server"}, {"message", "m"}}},
      {"code not text", {{"status", 403}, {"body", R"({"error":{"code":7}})"}}, {{"code", "unknown"}, {"kind", "server"}, {"message", ""}}},
      {"top-level message only", {{"status", 404}, {"body", R"({"message":"gone"})"}},
       {{"code", "unknown"}, {"kind", "server"}, {"message", ""}}},
      {"connection closed before an answer", {{"drop", true}}, {{"kind", "network"}, {"reason", "connect"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json o = c.override;
    o["path"] = "/me";
    server().control("account/override", o);
    Json e = err("auth_fetch_me");
    // Network errors are checked loosely: kind and reason must match exactly and the message must
    // be non-empty, with nothing else in the object.
    if (c.want["kind"] == "network") {
      EXPECT_EQ(e["kind"], c.want["kind"]) << e;
      EXPECT_EQ(e["reason"], c.want["reason"]) << e;
      EXPECT_TRUE(e["message"].is_string() && !e["message"].get<std::string>().empty()) << e;
      EXPECT_EQ(e.size(), 3u) << e;
    } else {
      EXPECT_EQ(e, c.want);
    }
    // No failure may drop the session or change its token.
    ASSERT_TRUE(auth_->session());
    EXPECT_EQ(auth_->session()->access_token, token);
  }
  // Accepted: members not listed are ignored, null and absent are the same.
  server().control("account/override",
                   {{"path", "/me"}, {"status", 200},
                    {"body", "{\"user\":{" + user + R"(,"display_name":"D","avatar_etag":"t1","x":[1]},"extra":1})"}});
  EXPECT_EQ(ok("auth_fetch_me"),
            (Json{{"user_uuid", "u"}, {"email", "e"}, {"username", "n"}, {"display_name", "D"}, {"avatar_etag", "t1"}}));
  server().control("account/override",
                   {{"path", "/me"}, {"status", 200}, {"body", "{\"user\":{" + user + R"(,"display_name":null}} )" "\n"}});
  EXPECT_EQ(ok("auth_fetch_me"),
            (Json{{"user_uuid", "u"}, {"email", "e"}, {"username", "n"}, {"display_name", nullptr}, {"avatar_etag", nullptr}}));
  // Every request was a GET of base URL + "/me" with the session's token and no body.
  int gets = 0;
  for (const auto& r : server().control("account/log")) {
    if (r["url"] != "/me") continue;
    ++gets;
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["headers"]["authorization"], "Bearer " + token);
    EXPECT_EQ(r["body"], "");
  }
  // One GET for each failure case plus the two accepted answers, so no failure made any extra
  // request.
  EXPECT_EQ(gets, static_cast<int>(std::size(cases)) + 2);
  // An access token the server no longer knows is not renewed here: the server's refusal comes back.
  {
    // Replaces the token in place under the session slot's lock, so the next call sends an unknown
    // token.
    auto g = auth_->slot().lock();
    (**g)->access_token = "acc-unknown";
  }
  EXPECT_EQ(err("auth_fetch_me"), (Json{{"code", "unauthorized"}, {"kind", "server"}, {"message", "token not valid"}}));
  // Once the slot is poisoned, reading the session fails, and this is reported as a storage error.
  auth_->slot().poison();
  EXPECT_EQ(err("auth_fetch_me"), (Json{{"kind", "storage"}, {"message", "lock_poisoned"}}));
  (void)secret_service_delete(*open_keychain_entry("korvelan", a.user_id));
}

TEST_F(AuthFixture, OrganisationsComeFromTheLocalCache) {
  // An empty cache gives an empty array.
  EXPECT_EQ(ok("list_my_orgs"), Json::array());
  db().execute_batch(
      "INSERT INTO org_membership_cache (org_uuid, name, is_personal, is_owner, member_count, joined_at, updated_at) VALUES "
      "('b', 'beta', 0, 2, 3, 'j1', 'u'), ('a', 'Alpha', 0, 0, 1, 'j2', 'u'), ('z', 'zed', 1, 1, 1, 'j3', 'u')");
  auto orgs = ok("list_my_orgs");
  ASSERT_EQ(orgs.size(), 3u);
  // The personal organisation comes first even though its id z would sort last; the others follow
  // with a before b.
  EXPECT_EQ(orgs[0]["id"], "z");
  EXPECT_EQ(orgs[1]["id"], "a");
  // A stored is_owner of 2 comes back as true, and updated_at is not part of the result.
  EXPECT_EQ(orgs[2], (Json{{"id", "b"}, {"name", "beta"}, {"is_personal", false}, {"is_owner", true}, {"member_count", 3}, {"joined_at", "j1"}}));
}

}  // namespace
}  // namespace auth_test
