// OAuth2 against real peers: the Node token endpoint of tests/peers/token_server.mjs (which
// records every raw request), the resolution of a request's token before sending, the whole
// oauth2_get_token command with an opener that plays the browser, the commands through the
// headless driver, and a real authorization-code flow against npm oauth2-mock-server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "commands/http/run_request.hpp"
#include "commands/oauth2/oauth2.hpp"
#include "core/src/oauth2/authorize.hpp"
#include "oauth2/resolve.hpp"
#include "oauth2/support.hpp"
#include "platform/http/http.hpp"
#include "platform/text/base64.hpp"
#include "platform/url/form.hpp"
#include "platform/url/url.hpp"
#include "services/oauth2_token.hpp"
#include "support/child.hpp"
#include "support/node_peer.hpp"
#include "support/raw_peer.hpp"
#include "support/driver.hpp"

namespace o2 = korvelan::oauth2;
namespace cmd = korvelan::commands::oauth2;
namespace fs = std::filesystem;
using korvelan::request_auth::AuthOauth2;
using korvelan::request_auth::GrantType;
using korvelan::test_oauth2::port_of;
using korvelan::test_oauth2::raw_exchange;
using korvelan::test_oauth2::run_sync;
using korvelan::test_oauth2::TestDb;
using nlohmann::json;

namespace {

// The token endpoint, with an HTTPS side whose certificate is self-signed; one per test process.
struct TokenServer {
  std::unique_ptr<korvelan::test_support::Child> node;
  std::uint16_t http = 0, https = 0;
  fs::path dir;
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http) + path; }
  std::string secure(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(https) + path; }
  // Every request recorded so far.
  json log() const {
    const std::string reply = raw_exchange(http, "GET /_log HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
  }
};

TokenServer& server() {
  static TokenServer s = [] {
    TokenServer t;
    t.dir = fs::temp_directory_path() / ("korvelan-oauth2-peer-" + std::to_string(::getpid()));
    fs::create_directories(t.dir);
    korvelan::test_support::remove_at_exit(t.dir);
    const std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1"
                            " -addext subjectAltName=IP:127.0.0.1 -keyout '" + (t.dir / "key.pem").string() +
                            "' -out '" + (t.dir / "cert.pem").string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(gen.c_str()), 0);
    const auto j = korvelan::test_support::start_node_peer(t.node, "peers/token_server.mjs",
                                                           {(t.dir / "cert.pem").string(), (t.dir / "key.pem").string()});
    if (j.is_null()) return t;
    t.http = j["http"];
    t.https = j["https"];
    return t;
  }();
  return s;
}

// The records that arrived since `from`.
json since(std::size_t from) {
  json all = server().log();
  json out = json::array();
  for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i]);
  return out;
}

std::string header(const json& record, const std::string& name) {
  std::string found;
  int count = 0;
  for (const auto& h : record["headers"])
    if (h[0].get<std::string>() == name) found = h[1].get<std::string>(), ++count;
  return count == 1 ? found : "<" + std::to_string(count) + " headers>";
}

o2::TokenResult cc(const std::string& url, const std::string& id = "abc", const std::string& secret = "",
                   const std::string& scope = "") {
  return run_sync(o2::fetch_client_credentials_token(url, id, secret, scope));
}

}  // namespace

TEST(TokenEndpoint, FormBodiesAndHeaders) {
  const auto from = server().log().size();
  ASSERT_TRUE(cc(server().url("/grant?cc=ok")));
  ASSERT_TRUE(cc(server().url("/grant?cc=ok"), "abc", "s p", "read write"));
  ASSERT_TRUE(run_sync(o2::exchange_authorization_code(server().url("/grant?code=ok"), "abc", "", "http://127.0.0.1:9/callback",
                                                       "c/1", "verifier")));
  ASSERT_TRUE(run_sync(o2::exchange_authorization_code(server().url("/grant?code=ok"), "", "sec", "r", "c", "v")));
  ASSERT_TRUE(run_sync(o2::refresh_oauth_token(server().url("/grant?refresh=ok"), "abc", "", "rt 1")));
  ASSERT_TRUE(run_sync(o2::refresh_oauth_token(server().url("/grant?refresh=ok"), "abc", "x", "rt")));
  const json got = since(from);
  ASSERT_EQ(got.size(), 6u) << got.dump();
  const char* bodies[] = {
      "grant_type=client_credentials&client_id=abc&scope=",
      "grant_type=client_credentials&client_id=abc&scope=read+write&client_secret=s+p",
      "grant_type=authorization_code&code=c%2F1&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&client_id=abc"
      "&code_verifier=verifier",
      "grant_type=authorization_code&code=c&redirect_uri=r&client_id=&code_verifier=v&client_secret=sec",
      "grant_type=refresh_token&refresh_token=rt+1&client_id=abc",
      "grant_type=refresh_token&refresh_token=rt&client_id=abc&client_secret=x",
  };
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(got[i]["body"], bodies[i]);
    EXPECT_EQ(got[i]["method"], "POST");
    EXPECT_EQ(header(got[i], "Accept"), "application/json");
    EXPECT_EQ(header(got[i], "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(header(got[i], "Authorization"), "<0 headers>");
  }
}

TEST(TokenEndpoint, RepliesAndErrors) {
  auto reply = [](int status, const std::string& type, const std::string& body) {
    return server().url("/reply?status=" + std::to_string(status) + "&type=" + korvelan::url::form_urlencode(type) +
                        "&b64=" + korvelan::url::form_urlencode(korvelan::text::base64_encode(body)));
  };
  EXPECT_EQ(cc(reply(401, "text/plain", "no such client\nat all")).error().text,
            "token endpoint returned 401 Unauthorized: no such client\nat all");
  EXPECT_EQ(cc(reply(599, "", "x")).error().text, "token endpoint returned 599 <unknown status code>: x");
  auto empty = cc(reply(200, "application/json", ""));
  EXPECT_EQ(empty.error().text, "malformed token response (0 bytes): EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(empty.error().kind, o2::TokenError::Kind::malformed);
  EXPECT_TRUE(cc(reply(200, "application/json", R"({"access_token":"a","expires_in":"3600"})"))
                  .error()
                  .text.starts_with("malformed token response (40 bytes): invalid type: string \"3600\", expected u64 at line 1 column "));
  // A reply in another charset is decoded by it.
  auto latin = cc(reply(200, "application/json; charset=ISO-8859-1", "{\"access_token\":\"caf\xe9\"}"));
  EXPECT_EQ(latin.value().access_token, "caf\xc3\xa9");
  auto minimal = cc(reply(200, "application/json", R"({"access_token":"only"})"));
  EXPECT_EQ(minimal.value(), (o2::TokenResponse{"only", "", std::nullopt, std::nullopt}));
  // The URL is used without surrounding white space.
  EXPECT_TRUE(cc(" " + server().url("/grant?cc=ok") + "\n"));
  // Nobody listening, a bad URL, a self-signed certificate: no answer at all.
  const auto failed = [](const o2::TokenResult& r) {
    return !r && r.error().kind == o2::TokenError::Kind::transport && r.error().text.starts_with("token request failed: ");
  };
  EXPECT_TRUE(failed(cc("http://127.0.0.1:1/token")));
  EXPECT_TRUE(failed(cc("")));
  auto tls = cc(server().secure("/grant?cc=ok"));
  EXPECT_TRUE(failed(tls)) << (tls ? "accepted" : tls.error().text);
}

// Hostile endpoints on raw sockets: huge answers are quoted by their first KiB and named by size
// or by the limit they passed; a silent one ends at the request's bound, or at once when stopped.
TEST(TokenEndpoint, HugeAnswersSilenceAndStop) {
  using namespace std::chrono_literals;
  using Peer = korvelan::test_support::RawPeer<>;
  using Conn = korvelan::test_support::RawConn;
  auto answering = [](std::string status, std::size_t size) {
    return [status, size](Conn& c) {
      c.read_request();
      c.send("HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(size) +
             "\r\n\r\n");
      const std::string block(1 << 20, 'e');
      for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        if (!c.send(std::string_view(block).substr(0, n))) return;
        left -= n;
      }
    };
  };
  const std::string kib(1024, 'e');
  struct Case {
    std::string status;
    std::size_t size;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"400 Bad Request", 10u << 20, "token endpoint returned 400 Bad Request: " + kib + "... (10485760 bytes in all)"},
      {"400 Bad Request", 20u << 20,
       "token endpoint returned 400 Bad Request: " + kib + "... (cut: the body exceeds the 16777216-byte limit)"},
      {"200 OK", 20u << 20, "malformed token response (more than 16777216 bytes): the body exceeds the 16777216-byte limit"},
      {"401 Unauthorized", 1024, "token endpoint returned 401 Unauthorized: " + kib},
  };
  for (const auto& c : cases) {
    Peer peer(answering(c.status, c.size));
    auto r = cc("http://127.0.0.1:" + std::to_string(peer.port()) + "/token");
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().text, c.text) << c.size;
  }

  Peer silent([](Conn& c) { c.wait_eof(20s); });
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/token";
  o2::TokenRequestOptions bounded;
  bounded.total_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto timed = run_sync(o2::fetch_client_credentials_token(url, "id", "", "", bounded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, o2::TokenError::Kind::transport);
  EXPECT_EQ(timed.error().text, "token request failed: timed out after 300ms for the whole exchange");

  Peer silent2([](Conn& c) { c.wait_eof(20s); });
  std::stop_source source;
  o2::TokenRequestOptions stoppable;
  stoppable.stop = source.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    source.request_stop();
  });
  start = std::chrono::steady_clock::now();
  auto stopped = run_sync(o2::fetch_client_credentials_token(
      "http://127.0.0.1:" + std::to_string(silent2.port()) + "/token", "id", "", "", stoppable));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, o2::TokenError::Kind::transport);

  // The bounds every product caller gets.
  const o2::TokenRequestOptions defaults = o2::default_token_options();
  EXPECT_EQ(defaults.connect_timeout, 10s);
  EXPECT_EQ(defaults.total_timeout, 30s);
}

TEST(TokenEndpoint, RedirectsStayOnTheSameOrigin) {
  const std::string other = "http://localhost:" + std::to_string(server().http) + "/grant?cc=ok";
  const auto from = server().log().size();
  auto r = cc(server().url("/redirect?status=307&to=" + korvelan::url::form_urlencode(other)));
  EXPECT_EQ(r.error().text, "token endpoint returned 307 Temporary Redirect: ");
  EXPECT_EQ(since(from).size(), 1u);  // never posted to the other origin
  auto same = cc(server().url("/redirect?status=307&to=%2Fgrant%3Fcc%3Dok"));
  ASSERT_TRUE(same) << same.error().text;
  EXPECT_EQ(since(from).back()["body"], "grant_type=client_credentials&client_id=abc&scope=");
  // https to http is refused even towards the same host and port numbers' server.
  o2::TokenRequestOptions trusted;
  trusted.client.extra_ca_pem = korvelan::test_support::read_file(server().dir / "cert.pem");
  const auto before = server().log().size();
  auto down = run_sync(o2::fetch_client_credentials_token(
      server().secure("/redirect?status=308&to=" + korvelan::url::form_urlencode(server().url("/grant?cc=ok"))), "abc", "", "",
      trusted));
  EXPECT_EQ(down.error().text, "token endpoint returned 308 Permanent Redirect: ");
  EXPECT_EQ(since(before).size(), 1u);
}

TEST(Resolution, DecisionTable) {
  const std::int64_t now = 2'000'000'000;
  enum class Row { none, no_expiry, fresh, due, due_no_refresh, empty_fresh };
  struct Case {
    const char* name;
    Row row;
    GrantType grant;
    const char* query;  // what the endpoint does per grant
    std::optional<std::string> token;  // yielded; "<cc>"/"<refresh>" for a new token of that grant
    int refreshes, fetches;
    const char* row_after;  // "kept", "gone", "none", "new"
  };
  const auto AC = GrantType::AuthorizationCode, CC = GrantType::ClientCredentials;
  const Case cases[] = {
      {"no row, code", Row::none, AC, "cc=ok", std::nullopt, 0, 0, "none"},
      {"no row, cc", Row::none, CC, "cc=ok", "<cc>", 0, 1, "new"},
      {"no row, cc fails", Row::none, CC, "cc=400", std::nullopt, 0, 1, "none"},
      {"no expiry", Row::no_expiry, AC, "refresh=ok", "stored", 0, 0, "kept"},
      {"31 s left", Row::fresh, CC, "cc=ok", "stored", 0, 0, "kept"},
      {"empty token, 31 s left", Row::empty_fresh, CC, "cc=ok", "", 0, 0, "kept"},
      {"30 s left, refresh ok, code", Row::due, AC, "refresh=ok", "<refresh>", 1, 0, "new"},
      {"refresh ok, cc", Row::due, CC, "refresh=ok&cc=ok", "<refresh>", 1, 0, "new"},
      {"refresh without new refresh token", Row::due, AC, "refresh=ok-norefresh", "<refresh>", 1, 0, "new-keeps-refresh"},
      {"refresh rejected 400, code", Row::due, AC, "refresh=400", std::nullopt, 1, 0, "gone"},
      {"refresh rejected 401, code", Row::due, AC, "refresh=401", std::nullopt, 1, 0, "gone"},
      {"refresh unreachable, code", Row::due, AC, "refresh=close", std::nullopt, 1, 0, "kept"},
      {"refresh 500, code", Row::due, AC, "refresh=500", std::nullopt, 1, 0, "kept"},
      {"refresh rejected, cc ok", Row::due, CC, "refresh=400&cc=ok", "<cc>", 1, 1, "new"},
      {"refresh rejected, cc fails", Row::due, CC, "refresh=400&cc=400", std::nullopt, 1, 1, "kept"},
      {"due, no refresh token, code", Row::due_no_refresh, AC, "cc=ok", std::nullopt, 0, 0, "kept"},
      {"due, no refresh token, cc", Row::due_no_refresh, CC, "cc=ok", "<cc>", 0, 1, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb db;
    auto& conn = db.conn_unlocked();
    const std::int64_t id = 42;
    switch (c.row) {
      case Row::none: break;
      case Row::no_expiry: ASSERT_TRUE(o2::store_oauth_token(conn, id, {"stored", "Bearer", std::nullopt, "old-rt"}, now)); break;
      case Row::fresh: ASSERT_TRUE(o2::store_oauth_token(conn, id, {"stored", "Bearer", 31, "old-rt"}, now)); break;
      case Row::empty_fresh: ASSERT_TRUE(o2::store_oauth_token(conn, id, {"", "Bearer", 31, {}}, now)); break;
      case Row::due: ASSERT_TRUE(o2::store_oauth_token(conn, id, {"stored", "Bearer", 30, "old-rt"}, now)); break;
      case Row::due_no_refresh: ASSERT_TRUE(o2::store_oauth_token(conn, id, {"stored", "Bearer", 30, {}}, now)); break;
    }
    AuthOauth2 auth;
    auth.grant_type = c.grant;
    auth.token_url = server().url(std::string("/grant?") + c.query);
    auth.client_id = "app";
    const auto from = server().log().size();
    auto token = run_sync(o2::resolve_oauth2_token(db.mutex(), auth, id, now));
    const json calls = since(from);
    int refreshes = 0, fetches = 0;
    for (const auto& r : calls) {
      if (r["grant"] == "refresh_token") ++refreshes;
      if (r["grant"] == "client_credentials") ++fetches;
    }
    EXPECT_EQ(refreshes, c.refreshes);
    EXPECT_EQ(fetches, c.fetches);
    for (const auto& r : calls) {
      if (r["grant"] == "refresh_token") {
        EXPECT_EQ(r["body"], "grant_type=refresh_token&refresh_token=old-rt&client_id=app");
      }
    }
    const auto row = o2::load_oauth_token(conn, id);
    if (!c.token) {
      EXPECT_EQ(token, std::nullopt);
    } else if (*c.token == "<cc>" || *c.token == "<refresh>") {
      ASSERT_TRUE(token);
      EXPECT_TRUE(token->starts_with(*c.token == "<cc>" ? "client_credentials-" : "refresh_token-")) << *token;
    } else {
      EXPECT_EQ(token, c.token);
    }
    const std::string after = c.row_after;
    if (after == "none" || after == "gone") {
      EXPECT_FALSE(row);
    } else if (after == "kept") {
      ASSERT_TRUE(row);
      EXPECT_EQ(row->access_token, c.row == Row::empty_fresh ? "" : "stored");
    } else {
      ASSERT_TRUE(row);
      EXPECT_EQ(row->access_token, *token);
      EXPECT_EQ(row->expires_at, now + 3600);  // the caller's now, whatever the request took
      if (after == "new-keeps-refresh") EXPECT_EQ(row->refresh_token, "old-rt");
      else EXPECT_NE(row->refresh_token, "old-rt");
    }
  }
}

TEST(Resolution, AccessTokenStepForSenders) {
  korvelan::context::AppState state;
  TestDb db;
  state.db = db.shared();
  auto step = [&](std::optional<std::int64_t> id, korvelan::request_auth::AuthConfig auth) {
    std::promise<korvelan::Result<korvelan::request_auth::AuthConfig>> p;
    auto f = p.get_future();
    korvelan::services::oauth2_access_token_for(state, id, std::move(auth), [&p](auto r) { p.set_value(std::move(r)); });
    return f.get();
  };
  const std::string required(korvelan::services::kOauth2TokenRequired);
  // Other variants pass unchanged.
  EXPECT_EQ(std::get<korvelan::request_auth::AuthBearer>(*step(1, korvelan::request_auth::AuthBearer{"t"})).token, "t");
  AuthOauth2 code;
  code.grant_type = GrantType::AuthorizationCode;
  code.token_url = server().url("/grant?cc=ok");
  EXPECT_EQ(step(std::nullopt, code).error(), required);
  EXPECT_EQ(step(5, code).error(), required);
  ASSERT_TRUE(o2::store_oauth_token(db.conn_unlocked(), 5, {"", "", std::nullopt, {}}, 0));
  EXPECT_EQ(step(5, code).error(), required);  // an empty stored token is no token
  ASSERT_TRUE(o2::store_oauth_token(db.conn_unlocked(), 5, {"tok", "", std::nullopt, {}}, 0));
  EXPECT_EQ(std::get<AuthOauth2>(*step(5, code)).access_token, "tok");
  // Client credentials without a saved request: a fresh token, stored nowhere.
  AuthOauth2 client = code;
  client.grant_type = GrantType::ClientCredentials;
  auto fresh = step(std::nullopt, client);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(std::get<AuthOauth2>(*fresh).access_token.starts_with("client_credentials-"));
  EXPECT_EQ(db.text("SELECT COUNT(*) || '' FROM oauth_tokens"), "1");
  client.token_url = server().url("/grant?cc=400");
  EXPECT_EQ(step(std::nullopt, client).error(), required);
}

namespace {

// Plays the browser: records the URL it is asked to open and runs `visit` on a thread of its own.
class Browser : public korvelan::services::UrlOpener {
 public:
  std::function<void(const std::string&)> visit;
  std::optional<std::string> error;
  korvelan::Result<void> open(std::string_view url) override {
    std::lock_guard lock(mutex_);
    urls_.emplace_back(url);
    if (error) return korvelan::fail(*error);
    if (visit) threads_.emplace_back(visit, std::string(url));
    return {};
  }
  // Waits for every visit to finish.
  void join() {
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  ~Browser() override {
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> urls_;
  std::vector<std::thread> threads_;
};

std::string query_value(const std::string& url, const std::string& name) {
  auto u = korvelan::url::Url::parse(url);
  for (const auto& [k, v] : korvelan::url::form_parse(u->query().value_or("")))
    if (k == name) return v;
  return "<missing>";
}

// Sends the redirect the authorization server would send, with `state`, and keeps the page.
struct RedirectVisit {
  std::string code = "the-code";
  std::optional<std::string> state;  // none: the real one
  std::string page;
  void operator()(const std::string& url) {
    const std::string redirect = query_value(url, "redirect_uri");
    const std::string s = state ? *state : query_value(url, "state");
    page = raw_exchange(port_of(redirect), "GET /callback?code=" + code + "&state=" + s + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
};

}  // namespace

class GetToken : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.db = db_.shared();
    browser_ = std::make_shared<Browser>();
    context_.opener = browser_;
    context_.wait = {std::chrono::seconds(20), std::chrono::seconds(5)};
  }
  korvelan::Result<o2::TokenStatus> get(korvelan::request_auth::AuthConfig auth, std::map<std::string, std::string> env = {}) {
    return run_sync(cmd::oauth2_get_token(state_, context_, 9, std::move(auth), std::move(env)));
  }
  AuthOauth2 code_auth() {
    AuthOauth2 a;
    a.grant_type = GrantType::AuthorizationCode;
    a.auth_url = "https://auth.example/authorize?audience=api";
    a.token_url = "{{base}}/grant?code=ok";
    a.client_id = "{{client}}";
    a.scope = "read";
    return a;
  }
  std::map<std::string, std::string> env() { return {{"base", server().url("")}, {"client", "my-app"}}; }

  TestDb db_;
  korvelan::context::AppState state_;
  std::shared_ptr<Browser> browser_;
  cmd::FlowContext context_;
};

TEST_F(GetToken, ClientCredentialsAndRefusals) {
  EXPECT_EQ(get(korvelan::request_auth::AuthBearer{"x"}).error(), "request is not OAuth2");
  AuthOauth2 a;
  a.grant_type = GrantType::ClientCredentials;
  a.token_url = "{{base}}/grant?cc=ok";
  auto status = get(a, env());
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->has_token);
  EXPECT_FALSE(status->expired);
  ASSERT_TRUE(status->expires_at);
  EXPECT_TRUE(browser_->urls().empty());
  a.token_url = "{{base}}/grant?cc=401";
  EXPECT_EQ(get(a, env()).error(), "token endpoint returned 401 Unauthorized: {\"error\":\"invalid_grant\"}");
  EXPECT_TRUE(o2::load_oauth_token(db_.conn_unlocked(), 9)) << "a failure keeps the stored token";
}

TEST_F(GetToken, AuthorizationCodeWithPkce) {
  RedirectVisit visit;
  browser_->visit = std::ref(visit);
  const auto from = server().log().size();
  auto status = get(code_auth(), env());
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->has_token);
  browser_->join();
  ASSERT_EQ(browser_->urls().size(), 1u);
  const std::string url = browser_->urls()[0];
  EXPECT_TRUE(url.starts_with("https://auth.example/authorize?audience=api&response_type=code&client_id=my-app&redirect_uri="))
      << url;
  const std::string redirect = query_value(url, "redirect_uri");
  EXPECT_EQ(redirect, "http://127.0.0.1:" + std::to_string(port_of(redirect)) + "/callback");
  EXPECT_EQ(query_value(url, "code_challenge_method"), "S256");
  EXPECT_EQ(query_value(url, "scope"), "read");
  EXPECT_NE(visit.page.find("Content-Length: 71\r\n"), std::string::npos) << visit.page;
  // The exchange sends the code, the same redirect URI and the verifier of the challenge.
  const json calls = since(from);
  ASSERT_EQ(calls.size(), 1u);
  const auto form = korvelan::url::form_parse(calls[0]["body"].get<std::string>());
  ASSERT_EQ(form.size(), 5u);
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"code", "the-code"}));
  EXPECT_EQ(form[2].second, redirect);
  EXPECT_EQ(form[3].second, "my-app");
  EXPECT_EQ(o2::code_challenge_s256(form[4].second), query_value(url, "code_challenge"));
  // Stored sealed.
  EXPECT_TRUE(db_.text("SELECT access_token FROM oauth_tokens WHERE request_id = 9").starts_with("v1:"));
}

TEST_F(GetToken, AuthorizationCodeFailures) {
  // A wrong state: the mismatch page, the CSRF text, nothing stored.
  RedirectVisit forged;
  forged.state = "forged";
  browser_->visit = std::ref(forged);
  EXPECT_EQ(get(code_auth(), env()).error(), "OAuth2 state mismatch (possible CSRF)");
  browser_->join();
  EXPECT_NE(forged.page.find("State mismatch. Authentication rejected."), std::string::npos);
  EXPECT_FALSE(o2::load_oauth_token(db_.conn_unlocked(), 9));

  // The browser cannot be opened: its text, unchanged.
  browser_->error = "no browser here";
  EXPECT_EQ(get(code_auth(), env()).error(), "no browser here");
  browser_->error.reset();

  // The browser never comes back (a test-sized wait).
  browser_->visit = nullptr;
  context_.wait.accept_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(get(code_auth(), env()).error(), "OAuth2 redirect timed out");

  // Configured redirects: not loopback, a taken port; both before any browser opens.
  const auto opened = browser_->urls().size();
  auto a = code_auth();
  a.redirect_uri = "http://example.com:8080/callback";
  EXPECT_EQ(get(a, env()).error(), o2::kRedirectRuleText);
  auto taken = o2::bind_redirect_listener();
  ASSERT_TRUE(taken);
  const std::string port = std::to_string(port_of(taken->redirect_uri()));
  a.redirect_uri = " http://127.0.0.1:" + port + "/cb ";
  EXPECT_EQ(get(a, env()).error(), "Could not bind 127.0.0.1:" + port + ": Address already in use");
  a.redirect_uri = "";
  a.auth_url = "file:///etc/passwd";
  EXPECT_EQ(get(a, env()).error(), "invalid authorize URL: unsupported scheme file");
  EXPECT_EQ(browser_->urls().size(), opened);

  // A configured redirect is sent as written (trimmed) and its path is never examined.
  taken->close();
  RedirectVisit ok;
  browser_->visit = std::ref(ok);
  context_.wait.accept_limit = std::chrono::seconds(20);
  a = code_auth();
  a.redirect_uri = " http://127.0.0.1:+" + port + "/my/cb ";
  ASSERT_TRUE(get(a, env()));
  EXPECT_EQ(query_value(browser_->urls().back(), "redirect_uri"), "http://127.0.0.1:+" + port + "/my/cb");
  browser_->join();
}

TEST(OauthCommands, ThroughTheDriver) {
  korvelan::test_support::TempDir dir("korvelan-oauth2-driver-");
  const std::string auth = json{{"type", "oauth2"}, {"grant_type", "client_credentials"},
                                {"token_url", "{{base}}/grant?cc=ok"}, {"client_id", "abc"}}.dump();
  const std::string base = server().url("");
  const std::string first_batch =
      R"({"id":1,"cmd":"oauth2_token_status","args":{"requestId":5}})" "\n"
      R"({"id":2,"cmd":"oauth2_get_token","args":{"requestId":5,"auth":)" + auth + R"(,"envVars":{"base":")" + base +
      R"("}}})" "\n";
  const std::string second_batch =
      R"({"id":3,"cmd":"oauth2_token_status","args":{"requestId":5}})" "\n"
      R"({"id":4,"cmd":"oauth2_clear_token","args":{"requestId":5}})" "\n"
      R"({"id":5,"cmd":"oauth2_token_status","args":{"requestId":5}})" "\n"
      R"({"id":6,"cmd":"oauth2_clear_token","args":{"requestId":"5"}})" "\n"
      R"({"id":7,"cmd":"oauth2_get_token","args":{"requestId":5,"auth":null,"envVars":{}}})" "\n"
      R"({"id":8,"cmd":"oauth2_get_token","args":{"requestId":5,"auth":{"type":"none"},"envVars":{}}})" "\n";
  // The replies of one run, by id.
  auto run = [&](const std::string& input) {
    std::vector<json> lines;
    std::istringstream out(korvelan::test_support::run_driver_ok(dir.path(), input));
    for (std::string l; std::getline(out, l);) lines.push_back(json::parse(l));
    std::sort(lines.begin(), lines.end(), [](const json& a, const json& b) { return a["id"] < b["id"]; });
    return lines;
  };
  auto first = run(first_batch);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["value"].dump(), R"({"expired":false,"expiresAt":null,"hasToken":false})");
  ASSERT_TRUE(first[1]["ok"].get<bool>()) << first[1].dump();
  EXPECT_EQ(first[1]["value"]["hasToken"], true);
  auto second = run(second_batch);
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second[0]["value"]["hasToken"], true);
  EXPECT_EQ(second[0]["value"]["expiresAt"], first[1]["value"]["expiresAt"]);
  EXPECT_EQ(second[1]["value"], nullptr);
  EXPECT_EQ(second[2]["value"]["hasToken"], false);
  EXPECT_FALSE(second[3]["ok"].get<bool>());
  EXPECT_NE(second[3]["error"].get<std::string>().find("requestId"), std::string::npos) << second[3].dump();
  EXPECT_FALSE(second[4]["ok"].get<bool>());
  EXPECT_NE(second[4]["error"].get<std::string>().find("auth"), std::string::npos) << second[4].dump();
  EXPECT_EQ(second[5]["error"], "request is not OAuth2");
}

TEST(OauthMockServer, RealAuthorizationCodeFlowThenSend) {
  korvelan::test_support::Child node({"node", KORVELAN_SOURCE_DIR "/tests/peers/oauth_mock.mjs"}, true);
  auto line = node.read_line(std::chrono::seconds(30));
  ASSERT_TRUE(line) << "oauth_mock.mjs did not start";
  const json ports = json::parse(*line);
  const std::string issuer = ports["issuer"];
  const std::string api = ports["api"];

  // The browser: asks the authorization endpoint, which redirects to our listener.
  auto browser = std::make_shared<Browser>();
  std::string page;
  browser->visit = [&](const std::string& url) {
    auto client = korvelan::http::Client::create({}).value();
    std::promise<std::string> location;
    korvelan::http::Request req;
    req.url = url;
    req.redirects = korvelan::http::RedirectPolicy::none;
    korvelan::http::fetch(*client, req, 1 << 20, [&](auto r) {
      std::string loc;
      if (r)
        for (auto v : r->head.values("location")) loc = std::string(v);
      location.set_value(loc);
    });
    const std::string to = location.get_future().get();
    auto u = korvelan::url::Url::parse(to);
    if (!u) return;
    page = raw_exchange(*u->port(), "GET " + u->path() + "?" + u->query().value_or("") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  };
  TestDb db;
  korvelan::context::AppState state;
  state.db = db.shared();
  cmd::FlowContext context;
  context.opener = browser;
  context.wait = {std::chrono::seconds(30), std::chrono::seconds(5)};
  AuthOauth2 auth;
  auth.grant_type = GrantType::AuthorizationCode;
  const std::string base = "http://127.0.0.1:" + std::to_string(*korvelan::url::Url::parse(issuer)->port());
  auth.auth_url = base + "/authorize";
  auth.token_url = base + "/token";
  auth.client_id = "korvelan-test";
  auth.scope = "openid";
  auto status = run_sync(cmd::oauth2_get_token(state, context, 77, auth, {}));
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->has_token);
  browser->join();
  EXPECT_NE(page.find("Authentication complete."), std::string::npos) << page;

  // Sending the request through run_request's body: its access-token step finds the stored token
  // and the API (which accepts only tokens its server issued) answers 200.
  struct NoEvents : korvelan::dispatch::AppHandle {
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
  };
  state.http_client = korvelan::http::Client::create({}).value();
  state.http_client_no_ssl = state.http_client;
  korvelan::commands::http::HttpRequest send;
  send.method = "GET";
  send.url = api;
  send.auth = auth;
  std::promise<korvelan::Result<korvelan::commands::http::HttpResponse>> answered;
  korvelan::commands::http::perform_http_request(state, std::make_shared<NoEvents>(), send, 1, std::nullopt, 77,
                                                 [&](auto r) { answered.set_value(std::move(r)); });
  auto response = answered.get_future().get();
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200) << response->body;
}
