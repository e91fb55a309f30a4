// OAuth2 without a token endpoint: reply decoding, the grant forms, PKCE and the authorization
// URL, the token store on a real database file, and the loopback redirect listener driven by raw
// sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "core/src/oauth2/authorize.hpp"
#include "core/src/oauth2/token.hpp"
#include "oauth2/flow.hpp"
#include "oauth2/token_store.hpp"
#include "platform/crypto/local_secret.hpp"
#include "platform/crypto/settings.hpp"
#include "platform/http/reply_text.hpp"
#include "platform/text/charset.hpp"
#include "platform/url/url.hpp"
#include "oauth2/support.hpp"

namespace o2 = korvelan::oauth2;
using korvelan::test_oauth2::port_of;
using korvelan::test_oauth2::raw_exchange;
using korvelan::test_oauth2::TestDb;

// Each body goes through decode_token_response. An empty expected error means the body must
// decode; otherwise the error must contain that text and also a position (" at line "). Unknown
// fields such as "x" and a null refresh_token are tolerated. expires_in must be a non-negative
// integer literal, so "3600", 3600.0 and -1 all fail.
TEST(TokenReply, DecodingRules) {
  struct Case {
    const char* body;
    const char* error;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"access_token":"a"})", ""},
      {R"( {"access_token":"a","token_type":"Bearer","expires_in":3600,"refresh_token":null,"x":[1,{}]} )", ""},
      {R"({"access_token":"a","expires_in":null})", ""},
      {R"({"access_token":"a","expires_in":"3600"})", "invalid type: string \"3600\", expected u64"},
      {R"({"access_token":"a","expires_in":3600.0})", "expected u64"},
      {R"({"access_token":"a","expires_in":-1})", "expected u64"},
      {R"({"access_token":"a","token_type":null})", "invalid type: null, expected a string"},
      {R"({"access_token":"a","access_token":"b"})", "duplicate field `access_token`"},
      {R"({"token_type":"Bearer"})", "missing field `access_token`"},
      {R"({"access_token":"a"} x)", "trailing characters"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = o2::decode_token_response(c.body);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << c.body << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.body << ": " << r.error();
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
  }
  // A full reply maps field by field onto TokenResponse. A reply with only access_token gets an
  // empty token_type, with no expiry and no refresh token.
  auto full = o2::decode_token_response(R"({"access_token":"a","token_type":"T","expires_in":5,"refresh_token":"r"})");
  EXPECT_EQ(*full, (o2::TokenResponse{"a", "T", 5, "r"}));
  EXPECT_EQ(*o2::decode_token_response(R"({"access_token":"a"})"), (o2::TokenResponse{"a", "", std::nullopt, std::nullopt}));
}

// status_text pairs a code with its reason phrase and falls back to "<unknown status code>" for
// 599. charset_param matches the parameter name regardless of case, strips quotes, and returns
// empty when there is none. decode_charset_lossy yields UTF-8: ISO-8859-1 byte E9 becomes C3 A9.
// An unknown charset, or an invalid byte under an empty label, becomes U+FFFD (EF BF BD).
TEST(TokenReply, StatusTextAndCharsets) {
  EXPECT_EQ(korvelan::http::status_text(401), "401 Unauthorized");
  EXPECT_EQ(korvelan::http::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(korvelan::http::charset_param("application/json; Charset=\"ISO-8859-1\""), "ISO-8859-1");
  EXPECT_EQ(korvelan::http::charset_param("application/json"), "");
  EXPECT_EQ(korvelan::text::decode_charset_lossy("\xe9t\xe9", "iso-8859-1"), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(korvelan::text::decode_charset_lossy("\xe9", "no-such-charset"), "\xef\xbf\xbd");
  EXPECT_EQ(korvelan::text::decode_charset_lossy("ok\xff", ""), "ok\xef\xbf\xbd");
}

// The challenge is the unpadded base64url SHA-256 of the verifier: a 32-byte digest gives 43
// characters. Two calls give different states, so each call draws fresh values.
TEST(AuthorizeUrl, PkceValuesAndQuery) {
  const auto p = o2::make_pkce_values();
  EXPECT_EQ(p.code_verifier.size(), 43u);
  EXPECT_EQ(p.code_challenge.size(), 43u);
  EXPECT_EQ(p.state.size(), 22u);
  EXPECT_EQ(p.code_challenge, o2::code_challenge_s256(p.code_verifier));
  EXPECT_NE(p.state, o2::make_pkce_values().state);
  // Computed independently (Python hashlib + urlsafe_b64encode, padding removed).
  EXPECT_EQ(o2::code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU2p1r0utc49SXwnxJw"),
            "Wj_6_lnRxuuLgDgQwLfD_DmNu__eu5zqdjMS89YgmCY");

  struct Case {
    const char* auth_url;
    const char* expected;
  };
  // q is the query tail every case expects, with its parameters in this fixed order. The client
  // id's space becomes "+", the redirect URI's ":" and "/" are percent-encoded, and an empty scope
  // still appears as "scope=".
  const std::string q = "response_type=code&client_id=my+app&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback"
                        "&scope=&state=S&code_challenge=C&code_challenge_method=S256";
  // The authorize URL is trimmed, its scheme and host are lower-cased, and the default port 443 is
  // dropped. An existing query gets "&" before q, a bare "?" gets nothing added, and a fragment
  // stays after the new query.
  const Case cases[] = {
      {" HTTPS://Auth.Example.com:443/authorize ", "https://auth.example.com/authorize?"},
      {"https://a.test/auth?audience=x", "https://a.test/auth?audience=x&"},
      {"https://a.test/auth?", "https://a.test/auth?"},
      {"http://a.test/auth#frag", "http://a.test/auth?"},
  };
  for (const auto& c : cases) {
    auto r = o2::build_authorize_url(c.auth_url, "my app", "http://127.0.0.1:5/callback", "", "S", "C");
    ASSERT_TRUE(r) << r.error();
    // Only the fragment case expects "#frag" after the query, so the expected string is rebuilt
    // from the input.
    const std::string frag = std::string(c.auth_url).find('#') != std::string::npos ? "#frag" : "";
    EXPECT_EQ(*r, std::string(c.expected) + q + frag);
  }
  // Only http and https pass; the error carries either the parser's reason or the rejected scheme.
  EXPECT_EQ(o2::build_authorize_url("not a url", "", "", "", "", "").error(), "invalid authorize URL: relative URL without a base");
  EXPECT_EQ(o2::build_authorize_url("file:///etc/passwd", "", "", "", "", "").error(),
            "invalid authorize URL: unsupported scheme file");
  EXPECT_EQ(o2::build_authorize_url("javascript:alert(1)", "", "", "", "", "").error(),
            "invalid authorize URL: unsupported scheme javascript");
}

// read_token_status takes the mutex rather than a connection. A request id with no row reports
// hasToken false, no expiry and not expired.
TEST(TokenStore, StatusAndExpiry) {
  TestDb db;
  const std::int64_t now = 1'700'000'000;
  auto& conn = db.conn_unlocked();
  EXPECT_EQ(o2::to_json(*o2::read_token_status(db.mutex(), 1, now)).dump(),
            R"({"hasToken":false,"expiresAt":null,"expired":false})");
  struct Case {
    o2::TokenResponse reply;
    std::int64_t now;
    o2::TokenStatus status;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // expiresAt is now plus expires_in, and expired holds once now reaches it: 0 seconds at
  // 1'700'000'000 is expired, 1 second is not. An empty access token counts as no token but keeps
  // its expiry. If the sum would pass int64 max (max-1 plus 2), or expires_in alone exceeds it, no
  // expiry is stored.
  const Case cases[] = {
      {{"a", "Bearer", 0, {}}, now, {true, now, true}},     // expires this second: expired
      {{"a", "Bearer", 1, {}}, now, {true, now + 1, false}},
      {{"a", "", std::nullopt, {}}, now, {true, std::nullopt, false}},
      {{"", "", 10, {}}, now, {false, now + 10, false}},
      {{"a", "", 2, {}}, max - 1, {true, std::nullopt, false}},  // the sum would overflow: no expiry
      {{"a", "", std::uint64_t(max) + 5, {}}, 0, {true, std::nullopt, false}},
  };
  // Every case writes request 7, replacing the previous row, and then reads back at the same now.
  for (const auto& c : cases) {
    ASSERT_TRUE(o2::store_oauth_token(conn, 7, c.reply, c.now));
    EXPECT_EQ(*o2::read_token_status(db.mutex(), 7, c.now), c.status) << c.reply.access_token << " " << c.now;
  }
  // Deleting succeeds whether or not a row exists, and load then finds nothing.
  ASSERT_TRUE(o2::delete_oauth_token(conn, 7));
  ASSERT_TRUE(o2::delete_oauth_token(conn, 7));  // no row: still fine
  EXPECT_FALSE(o2::load_oauth_token(conn, 7));
}

// Both tokens are stored with a "v1:" prefix and without their plain text. load unseals them and
// gives expires_at as 100 + 60 = 160.
TEST(TokenStore, TokensAreSealedAndRefreshRules) {
  TestDb db;
  auto& conn = db.conn_unlocked();
  ASSERT_TRUE(o2::store_oauth_token(conn, 3, {"access-1", "Bearer", 60, "refresh-1"}, 100));
  const std::string stored_access = db.text("SELECT access_token FROM oauth_tokens WHERE request_id = 3");
  const std::string stored_refresh = db.text("SELECT refresh_token FROM oauth_tokens WHERE request_id = 3");
  EXPECT_TRUE(stored_access.starts_with("v1:")) << stored_access;
  EXPECT_TRUE(stored_refresh.starts_with("v1:")) << stored_refresh;
  EXPECT_EQ(stored_access.find("access-1"), std::string::npos);
  auto row = o2::load_oauth_token(conn, 3);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->access_token, "access-1");
  EXPECT_EQ(row->refresh_token, "refresh-1");
  EXPECT_EQ(row->expires_at, 160);
  EXPECT_EQ(row->token_type, "Bearer");

  // A refresh reply without refresh token keeps the stored one; other replies replace it.
  ASSERT_TRUE(o2::store_oauth_token(conn, 3, {"access-2", "", 60, {}}, 200, o2::RefreshTokenRule::keep_if_none));
  row = o2::load_oauth_token(conn, 3);
  EXPECT_EQ(row->access_token, "access-2");
  EXPECT_EQ(row->refresh_token, "refresh-1");
  EXPECT_EQ(row->token_type, std::nullopt);  // an empty token_type is stored as NULL
  // Under the default rule, a reply without a refresh token clears the stored one.
  ASSERT_TRUE(o2::store_oauth_token(conn, 3, {"access-3", "", 60, {}}, 200));
  EXPECT_EQ(o2::load_oauth_token(conn, 3)->refresh_token, std::nullopt);

  // Values written before sealing existed are read as they are; a value sealed elsewhere is no token.
  ASSERT_TRUE(conn.execute("INSERT INTO oauth_tokens (request_id, access_token, refresh_token) VALUES (4, 'plain', 'r')"));
  EXPECT_EQ(o2::load_oauth_token(conn, 4)->access_token, "plain");
  EXPECT_EQ(o2::load_oauth_token(conn, 4)->refresh_token, "r");
  // A secret sealed under the git credentials label does not unseal as a token, so load reports
  // nothing rather than returning it.
  const auto foreign = korvelan::crypto::encrypt_local_secret("x", korvelan::crypto::settings::kGitCredentialsLabel).value();
  ASSERT_TRUE(conn.execute("INSERT INTO oauth_tokens (request_id, access_token) VALUES (5, ?1)", {foreign}));
  EXPECT_FALSE(o2::load_oauth_token(conn, 5));
  // An unreadable table looks like no token.
  ASSERT_TRUE(conn.execute("DROP TABLE oauth_tokens"));
  // Even with the table gone, the status read succeeds and equals a default TokenStatus, as for a
  // missing row.
  EXPECT_EQ(*o2::read_token_status(db.mutex(), 3, 0), o2::TokenStatus{});
}

TEST(RedirectListener, ConfiguredRedirectRules) {
  for (const char* bad : {"https://127.0.0.1:8080/callback", "http://127.0.0.1/callback", "http://127.0.0.1:0/callback",
                          "http://127.0.0.1:70000/x", "http://LOCALHOST:8080/", "http://127.0.0.2:8080/",
                          "http://user@127.0.0.1:8080/", "http://[::1]:8080/", "http://127.0.0.1:80a/", "http://127.0.0.1:/",
                          "HTTP://127.0.0.1:8080/"})
    EXPECT_EQ(o2::bind_configured_redirect(bad).error(), o2::kRedirectRuleText) << bad;

  // bind_redirect_listener picks a free port itself and reports it in a /callback URI, which
  // port_of reads back.
  auto eph = o2::bind_redirect_listener();
  ASSERT_TRUE(eph) << eph.error();
  const std::uint16_t port = port_of(eph->redirect_uri());
  EXPECT_EQ(eph->redirect_uri(), "http://127.0.0.1:" + std::to_string(port) + "/callback");
  // Taken port: the bind fails with the address text and the system's reason.
  const std::string taken = "http://127.0.0.1:" + std::to_string(port) + "/cb";
  // eph still holds the port, so this bind must fail; the text joins the address with the system's
  // reason. Closing eph afterwards frees the port for the binds below.
  EXPECT_EQ(o2::bind_configured_redirect(taken).error(), "Could not bind 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  eph->close();
  // "+" before the port is accepted; the URI keeps the text as written.
  auto plus = o2::bind_configured_redirect("http://127.0.0.1:+" + std::to_string(port) + "/cb");
  ASSERT_TRUE(plus) << plus.error();
  EXPECT_EQ(plus->redirect_uri(), "http://127.0.0.1:+" + std::to_string(port) + "/cb");
  plus->close();
  // Lower-case localhost with no path is accepted on the freed port.
  auto local = o2::bind_configured_redirect("http://localhost:" + std::to_string(port));
  ASSERT_TRUE(local) << local.error();
}

namespace {

// Pairs the listener's outcome with the raw bytes the client received; reply is empty when no page
// was sent.
struct Exchange {
  korvelan::Result<std::string> result;
  std::string reply;
};

// One wait with a client that sends `request` once the listener is up.
Exchange redirect_with(const std::string& request, const std::string& state = "S",
                       o2::RedirectWait wait = {std::chrono::seconds(20), std::chrono::seconds(5)}, bool shut = false) {
  // The client starts only after the bind, so the port is already listening when it connects. It
  // must be joined before returning, because reply is captured by reference. The default wait is
  // 20 s to accept and 5 s to read.
  auto l = o2::bind_redirect_listener();
  EXPECT_TRUE(l);
  const auto port = port_of(l->redirect_uri());
  std::string reply;
  std::thread client([&] { reply = raw_exchange(port, request, shut); });
  auto r = o2::await_oauth_redirect(std::move(*l), state, wait);
  client.join();
  return {std::move(r), reply};
}

}  // namespace

TEST(RedirectListener, OneRequestDecidesTheOutcome) {
  // The code is percent-decoded and "+" becomes a space, so "a%2Fb+c" gives "a/b c".
  // Content-Length 71 is the byte length of the success text.
  auto ok = redirect_with("GET /callback?code=a%2Fb+c&state=S HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ok.result.value(), "a/b c");
  EXPECT_EQ(ok.reply,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 71\r\nConnection: close\r\n\r\n"
            "Authentication complete. You can close this tab and return to Korvelan.");

  // A state mismatch ends as an error, yet the browser still gets a 200 page whose 40-byte body
  // explains the rejection.
  auto bad = redirect_with("GET /callback?code=x&state=T HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bad.result.error(), "OAuth2 state mismatch (possible CSRF)");
  EXPECT_TRUE(bad.reply.starts_with("HTTP/1.1 200 OK\r\n")) << bad.reply;
  EXPECT_NE(bad.reply.find("Content-Length: 40\r\nConnection: close\r\n\r\nState mismatch. Authentication rejected."), std::string::npos);

  struct Case {
    const char* request;
    const char* code;  // or the error
    bool ok;
  };
  // The path is never checked, and a repeated code yields its last value. Invalid percent escapes
  // are kept as written. Neither "Code" nor a bare "code" displaces the final code=%C3%A9. A
  // missing code or state, or no query at all, gives the error and sends no page.
  const Case cases[] = {
      {"GET /other/path?state=S&code=1&code=2 HTTP/1.1\r\n", "2", true},  // path never examined, last code wins
      {"GET /cb?code=%zz%4&state=S HTTP/1.1\r\n", "%zz%4", true},
      {"GET /cb?Code=1&code&state=S&code=%C3%A9 HTTP/1.1\r\n", "\xc3\xa9", true},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "redirect missing code/state", false},
      {"GET\r\n", "redirect missing code/state", false},
      {"GET /cb?code=1 HTTP/1.1\r\n", "redirect missing code/state", false},
  };
  for (const auto& c : cases) {
    auto r = redirect_with(c.request);
    if (c.ok) {
      EXPECT_EQ(r.result.value(), c.code) << c.request;
    } else {
      EXPECT_EQ(r.result.error(), c.code) << c.request;
      EXPECT_EQ(r.reply, "") << "no page for " << c.request;
    }
  }

  // 9000 bytes with no line end exceed the request size limit. That ends the wait with its own
  // error rather than a read timeout.
  auto big = redirect_with(std::string(9000, 'a'), "S", {std::chrono::seconds(20), std::chrono::seconds(5)}, true);
  EXPECT_EQ(big.result.error(), "redirect request too large");
}

TEST(RedirectListener, WaitLimits) {
  // A client that connects and sends nothing: the read limit ends the run with the system's text.
  auto l = o2::bind_redirect_listener();
  ASSERT_TRUE(l);
  const auto port = port_of(l->redirect_uri());
  std::thread idle([&] { raw_exchange(port, ""); });
  const auto start = std::chrono::steady_clock::now();
  // The accept limit is 20 s and the read limit 300 ms, so the idle client hits the read limit.
  // Elapsed time is checked against 250 ms to allow for timer slack.
  auto r = o2::await_oauth_redirect(std::move(*l), "S", {std::chrono::seconds(20), std::chrono::milliseconds(300)});
  idle.join();
  EXPECT_EQ(r.error(), "Resource temporarily unavailable");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  // Nobody connects: the accept limit.
  auto quiet = o2::bind_redirect_listener();
  ASSERT_TRUE(quiet);
  const std::string uri = quiet->redirect_uri();
  // An accept limit of 200 ms with nobody connecting gives the timeout text rather than a system
  // error.
  EXPECT_EQ(o2::await_oauth_redirect(std::move(*quiet), "S", {std::chrono::milliseconds(200), std::chrono::seconds(5)}).error(),
            "OAuth2 redirect timed out");
  // The listener is closed afterwards: nothing accepts on its port any more.
  EXPECT_EQ(raw_exchange(port_of(uri), "GET / HTTP/1.1\r\n\r\n"), "<connect failed>");
}

// A client that sends one byte at a time, each within the read limit: its connection bound ends
// it, and a browser that comes meanwhile is served at once.
TEST(RedirectListener, SlowConnectionIsBoundedAndOthersAreServed) {
  using namespace std::chrono_literals;
  // The third value bounds a whole connection at 1500 ms. The 500 ms read limit alone would never
  // fire against bytes arriving every 200 ms.
  const o2::RedirectWait wait{20s, 500ms, 1500ms};
  // drip sends up to 100 bytes 200 ms apart, about 20 s, unless stop is set. So only the
  // connection bound can end it, which took checks as at least 1400 ms and under 5 s.
  auto drip = [](std::uint16_t port, std::atomic<bool>& stop) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      for (int i = 0; i < 100 && !stop; ++i) {
        // MSG_NOSIGNAL keeps a send on a connection the listener has closed from raising SIGPIPE;
        // a failed send ends the loop.
        if (::send(fd, "G", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(200ms);
      }
    ::close(fd);
  };

  auto l = o2::bind_redirect_listener();
  ASSERT_TRUE(l);
  std::atomic<bool> stop{false};
  std::thread slow([&, port = port_of(l->redirect_uri())] { drip(port, stop); });
  const auto start = std::chrono::steady_clock::now();
  auto r = o2::await_oauth_redirect(std::move(*l), "S", wait);
  const auto took = std::chrono::steady_clock::now() - start;
  // stop is set once the wait returns, so the drip thread exits promptly instead of running its
  // full 20 s.
  stop = true;
  slow.join();
  EXPECT_EQ(r.error(), "Resource temporarily unavailable");
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 5s);

  auto l2 = o2::bind_redirect_listener();
  ASSERT_TRUE(l2);
  const auto port = port_of(l2->redirect_uri());
  std::atomic<bool> stop2{false};
  std::thread slow2([&] { drip(port, stop2); });
  std::string reply;
  std::thread browser([&] {
    // The browser connects 300 ms in, while the slow client is still inside its 1500 ms bound.
    std::this_thread::sleep_for(300ms);
    reply = raw_exchange(port, "GET /callback?code=c1&state=S HTTP/1.1\r\n\r\n");
  });
  auto served = o2::await_oauth_redirect(std::move(*l2), "S", wait);
  stop2 = true;
  browser.join();
  slow2.join();
  EXPECT_EQ(served.value(), "c1");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
}

// Without an explicit wait, the default read limit applies. The idle client ends the run no sooner
// than 4.9 s, which leaves 100 ms of slack.
TEST(RedirectListener, RealReadLimitIsFiveSeconds) {
  auto l = o2::bind_redirect_listener();
  ASSERT_TRUE(l);
  const auto port = port_of(l->redirect_uri());
  std::thread idle([&] { raw_exchange(port, ""); });
  const auto start = std::chrono::steady_clock::now();
  auto r = o2::await_oauth_redirect(std::move(*l), "S");
  idle.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r);
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(15));
}
