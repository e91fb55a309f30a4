// run_request and cancel_request through the headless driver against local HTTP/1.1 and h2
// servers: the response record, the error texts, what reaches the wire (bodies, query, headers,
// authentication, cookies), response cookies in the workspace jar, live event streams and
// cancellation.
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "run/run_support.hpp"

namespace {

using namespace korvelan::test_run;

// What the echo server saw, from a successful answer.
json echoed(const json& reply) {
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  if (reply["ok"] != true) return json::object();
  return json::parse(reply["value"]["body"].get<std::string>());
}

// The values of one request header the echo server saw, in order.
std::vector<std::string> header_values(const json& echo, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& h : echo["headers"])
    if (h[0] == name) out.push_back(h[1]);
  return out;
}

std::string error_of(const json& reply) {
  EXPECT_EQ(reply["ok"], false) << reply.dump();
  return reply.value("error", std::string("<no error>"));
}

TEST(RunRequest, ResponseRecordOverHttp1AndH2) {
  Driver d("korvelan-run-record-");
  auto r = d.call(1, "run_request", run_args(get(peer().http_url("/exact"))));
  ASSERT_EQ(r["ok"], true) << r.dump();
  const json& v = r["value"];
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "status_text", "body", "headers", "duration_ms", "cookies_sent",
                                            "is_event_stream", "event_stream_data"}));
  EXPECT_EQ(v["status"], 201);
  EXPECT_EQ(v["status_text"], "Created");  // the standard phrase, not the server's
  EXPECT_EQ(v["body"], "h\xEF\xBF\xBDi!");  // the 0xFF byte repaired
  EXPECT_EQ(v["headers"]["x-a"], "1\n2");
  EXPECT_FALSE(v["headers"].contains("x-bin"));  // its only value holds a byte above 126
  EXPECT_EQ(v["headers"]["x-mixed"], "ok");
  EXPECT_EQ(v["headers"]["content-type"], "text/plain");
  EXPECT_TRUE(v["duration_ms"].is_number_unsigned());
  EXPECT_EQ(v["cookies_sent"], json::object());
  EXPECT_EQ(v["is_event_stream"], false);
  EXPECT_TRUE(v["event_stream_data"].is_null());

  // HEAD: the head only; a 503 is an answer like any other, logged as a warning.
  json head = get(peer().http_url("/exact"));
  head["method"] = "HEAD";
  auto h = d.call(2, "run_request", run_args(head));
  ASSERT_EQ(h["ok"], true) << h.dump();
  EXPECT_EQ(h["value"]["status"], 201);
  EXPECT_EQ(h["value"]["body"], "");
  auto s = d.call(3, "run_request", run_args(get(peer().http_url("/status?code=503"))));
  ASSERT_EQ(s["ok"], true) << s.dump();
  EXPECT_EQ(s["value"]["status_text"], "Service Unavailable");
  auto t = d.call(4, "run_request", run_args(get(peer().http_url("/status?code=299"))));
  EXPECT_EQ(t["value"]["status_text"], "");

  // HTTP/2 (ALPN) with verification off for the self-signed server.
  json h2 = get(peer().https_url("/echo"));
  h2["sslVerify"] = false;
  auto e = echoed(d.call(5, "run_request", run_args(h2)));
  EXPECT_EQ(e["version"], "2.0");
  EXPECT_EQ(header_values(e, "accept"), std::vector<std::string>{"*/*"});
  EXPECT_EQ(header_values(e, "accept-encoding"), std::vector<std::string>{"gzip,deflate,br"});

  const std::string log = d.log_text();
  EXPECT_NE(log.find("run_request method=GET status=503"), std::string::npos) << log;
}

TEST(RunRequest, DecodingAndSendErrors) {
  Driver d("korvelan-run-errors-");
  const std::uint16_t closed = korvelan::test_support::free_port();
  json nine = json::array({"GET", peer().http_url("/echo"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  json eight = nine;
  eight.erase(8);
  json bad_method = get(peer().http_url("/echo"));
  bad_method["method"] = "GE T";
  json negative = get(peer().http_url("/echo"));
  negative["timeoutMs"] = -1;
  json refused = get("http://user:pw@127.0.0.1:" + std::to_string(closed) + "/p?q=1");
  json head_wait = get(peer().http_url("/never"));
  head_wait["timeoutMs"] = 300;
  json quiet_body = get(peer().http_url("/silent-head"));
  quiet_body["timeoutMs"] = 300;

  const std::string prefix = "invalid args `request` for command `run_request`: ";
  struct Case {
    json request;
    std::string error;  // a prefix of the expected text when `prefix_only`
    bool prefix_only = false;
  };
  const std::vector<Case> cases = {
      {json{{"method", "GET"}}, prefix + "missing field `url`"},
      {eight, prefix + "invalid length 8", true},
      {negative, prefix + "invalid value: integer `-1`", true},
      {json{{"method", "GET"}, {"url", "http://h/"}, {"headers", json::array({json::array({"a"})})}}, prefix + "invalid length 1", true},
      {bad_method, "Invalid HTTP method 'GE T': invalid character in method"},
      {refused, "Connection failed: http://127.0.0.1:" + std::to_string(closed) + "/p"},
      {get(peer().https_url("/echo")), "Certificate verification failed: self-signed certificate"},
      {head_wait, "Request timed out after 300ms"},
      {quiet_body, "Request timed out"},
      {get("file:///etc/hostname"), "", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) d.send(static_cast<int>(i), "run_request", run_args(cases[i].request));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = d.reply(static_cast<int>(i));
    const std::string text = error_of(r);
    if (cases[i].prefix_only)
      EXPECT_EQ(text.rfind(cases[i].error, 0), 0u) << i << ": " << text;
    else
      EXPECT_EQ(text, cases[i].error) << i;
  }
  // The whole error line of the refused send carries no credentials, nor does the log.
  EXPECT_EQ(d.log_text().find("pw@"), std::string::npos);

  // The nine-value array with nulls is a complete request; "get" stays "get".
  EXPECT_EQ(echoed(d.call(20, "run_request", run_args(nine)))["method"], "GET");
  // (Over h2: node's HTTP/1.1 parser itself refuses a lower-case method.)
  json lower = get(peer().https_url("/echo"));
  lower["method"] = "get";
  lower["sslVerify"] = false;
  EXPECT_EQ(echoed(d.call(21, "run_request", run_args(lower)))["method"], "get");
}

TEST(RunRequest, BodiesQueryHeadersAndAuth) {
  Driver d("korvelan-run-wire-");
  auto with = [](json extra, const std::string& path = "/echo") {
    json r = get(peer().http_url(path));
    r["method"] = "POST";
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  };
  // Multipart forms (body ignored), plain bodies without an added Content-Type or Expect.
  auto form = echoed(d.call(1, "run_request", run_args(with({{"body", "ignored"},
                                                              {"formData", json::array({json::array({"a", "1"}),
                                                                                        json::array({"", "e"})})}}))));
  ASSERT_EQ(header_values(form, "content-type").size(), 1u);
  EXPECT_EQ(header_values(form, "content-type")[0].rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_NE(form["body"].get<std::string>().find("name=\"a\"\r\n\r\n1\r\n"), std::string::npos) << form["body"];
  EXPECT_NE(form["body"].get<std::string>().find("name=\"\"\r\n\r\ne\r\n"), std::string::npos) << form["body"];
  EXPECT_EQ(form["body"].get<std::string>().find("ignored"), std::string::npos);

  auto empty_form = echoed(d.call(2, "run_request", run_args(with({{"body", "ignored"}, {"formData", json::array()}}))));
  EXPECT_EQ(header_values(empty_form, "content-type")[0].rfind("multipart/form-data", 0), 0u);
  EXPECT_EQ(empty_form["body"].get<std::string>().find("ignored"), std::string::npos);

  const std::string big(2 << 20, 'x');  // above the size where a client would ask for 100-continue
  auto plain = echoed(d.call(3, "run_request", run_args(with({{"body", big}}))));
  EXPECT_EQ(plain["body"].get<std::string>().size(), big.size());
  EXPECT_TRUE(header_values(plain, "content-type").empty());
  EXPECT_TRUE(header_values(plain, "expect").empty());
  auto no_body = echoed(d.call(4, "run_request", run_args(with({{"body", ""}}))));
  EXPECT_EQ(no_body["body"], "");
  EXPECT_TRUE(header_values(no_body, "content-length").empty() || header_values(no_body, "content-length")[0] == "0");

  // Query parameters after the URL's own query (empty names dropped, empty values sent); headers
  // added, never merged; an empty header name dropped.
  auto q = echoed(d.call(5, "run_request",
                         run_args(with({{"url", peer().http_url("/echo?pre=1")},
                                        {"params", json::array({json::array({"q", ""}), json::array({"", "x"}),
                                                                json::array({"sp ace", "a&b"})})},
                                        {"headers", json::array({json::array({"X-Two", "1"}), json::array({"", "v"}),
                                                                 json::array({"X-Two", "2"})})}}))));
  EXPECT_EQ(q["url"], "/echo?pre=1&q=&sp+ace=a%26b");
  EXPECT_EQ(header_values(q, "x-two"), (std::vector<std::string>{"1", "2"}));

  // Each authentication variant.
  struct AuthCase {
    json auth;
    std::string header, value, url;
  };
  const std::vector<AuthCase> auths = {
      {json{{"type", "bearer"}, {"token", "tok"}}, "authorization", "Bearer tok", "/echo"},
      {json{{"type", "basic"}, {"username", "u"}, {"password", "p"}}, "authorization", "Basic dTpw", "/echo"},
      {json{{"type", "api_key"}, {"key", "X-Key"}, {"value", "v"}, {"in_header", true}}, "x-key", "v", "/echo"},
      {json{{"type", "api_key"}, {"key", "k"}, {"value", "v w"}, {"in_header", false}}, "", "", "/echo?a=1&k=v+w"},
      {json{{"type", "none"}}, "", "", "/echo"},
  };
  for (std::size_t i = 0; i < auths.size(); ++i) {
    json req = get(peer().http_url("/echo"));
    req["auth"] = auths[i].auth;
    if (auths[i].header.empty()) req["params"] = json::array({json::array({"a", "1"})});
    auto e = echoed(d.call(10 + static_cast<int>(i), "run_request", run_args(req)));
    if (!auths[i].header.empty()) {
      EXPECT_EQ(header_values(e, auths[i].header), std::vector<std::string>{auths[i].value}) << i;
    } else {
      EXPECT_TRUE(header_values(e, "authorization").empty()) << i;
      EXPECT_EQ(e["url"], i == 3 ? auths[i].url : "/echo?a=1") << i;
    }
  }
  // An oauth2 auth with no token to be had ends the call before anything is sent.
  json oauth = get(peer().http_url("/echo"));
  oauth["auth"] = json{{"type", "oauth2"}, {"grant_type", "authorization_code"}, {"auth_url", ""}, {"redirect_uri", ""},
                       {"token_url", ""}, {"client_id", ""}, {"client_secret", ""}, {"scope", ""}, {"header_prefix", ""}};
  EXPECT_EQ(error_of(d.call(30, "run_request", run_args(oauth))),
            "OAuth2 access token required - obtain a token first (Get New Access Token)");
}

TEST(RunRequest, ResponseCookiesAreStoredAndSentNext) {
  Driver d("korvelan-run-cookies-");
  const std::string set_url = peer().http_url("/set-cookie", "localhost");
  ASSERT_EQ(d.call(1, "run_request", run_args(get(set_url)))["ok"], true);
  auto listed = d.call(2, "list_cookies", json{{"workspaceId", 1}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  std::map<std::string, json> jar;
  for (const auto& c : listed["value"]) jar[c["name"].get<std::string>()] = c;
  // A foreign Domain and a Secure cookie over plain http are not stored.
  EXPECT_EQ(jar.count("foreign"), 0u);
  EXPECT_EQ(jar.count("sec"), 0u);
  ASSERT_EQ(jar.count("sid"), 1u);
  EXPECT_EQ(jar["sid"]["domain"], "localhost");
  EXPECT_EQ(jar["sid"]["path"], "/");
  EXPECT_TRUE(jar["sid"]["expires"].is_null());
  ASSERT_EQ(jar.count("attrs"), 1u);
  EXPECT_EQ(jar["attrs"]["domain"], "localhost");
  EXPECT_EQ(jar["attrs"]["path"], "/app");
  EXPECT_EQ(jar["attrs"]["http_only"], true);
  EXPECT_EQ(jar["attrs"]["same_site"], "Strict");
  EXPECT_EQ(jar.count("gone"), 0u);  // expired already: not stored, and never sent

  // The next request sends the matching jar cookies, appended to the user's own Cookie header.
  json app = get(peer().http_url("/app/x", "localhost"));
  app["headers"] = json::array({json::array({"COOKIE", "a=1"})});
  auto r = d.call(3, "run_request", run_args(app));
  auto e = echoed(r);
  ASSERT_EQ(header_values(e, "cookie").size(), 1u);
  const std::string cookie = header_values(e, "cookie")[0];
  EXPECT_EQ(cookie.rfind("a=1; ", 0), 0u) << cookie;
  for (const char* pair : {"sid=abc", "scoped=1", "attrs=v"}) EXPECT_NE(cookie.find(pair), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("gone"), std::string::npos) << cookie;
  EXPECT_EQ(r["value"]["cookies_sent"].size(), 3u);
  EXPECT_EQ(r["value"]["cookies_sent"]["sid"], "abc");
  EXPECT_EQ(r["value"]["cookies_sent"]["scoped"], "1");
  EXPECT_EQ(r["value"]["cookies_sent"]["attrs"], "v");

  // Without a user Cookie header a new one is added; /app cookies stay on /app; another host
  // name gets none.
  auto plain = echoed(d.call(4, "run_request", run_args(get(peer().http_url("/echo", "localhost")))));
  EXPECT_EQ(header_values(plain, "cookie"), std::vector<std::string>{"sid=abc"});
  auto other = echoed(d.call(5, "run_request", run_args(get(peer().http_url("/echo")))));
  EXPECT_TRUE(header_values(other, "cookie").empty());
}

TEST(RunRequest, EventStreamEventsArriveWhileTheStreamIsOpen) {
  Driver d("korvelan-run-sse-");
  int id = 0;
  for (const bool h2 : {false, true}) {
    const std::string key = h2 ? "live-h2" : "live-h1";
    json req = get(h2 ? peer().https_url("/sse?key=" + key) : peer().http_url("/sse?key=" + key));
    req["sslVerify"] = false;
    const int call = ++id;
    const std::size_t first = h2 ? 3 : 0;  // events of the earlier round come first
    d.send(call, "run_request", run_args(req, std::nullopt, 42));
    auto ev = d.event(first);
    ASSERT_FALSE(ev.is_null()) << "no event while the stream is open";
    EXPECT_EQ(ev["request_id"], 42);
    EXPECT_EQ(ev["event"], "message");
    EXPECT_EQ(ev["data"], "first\nline");
    EXPECT_EQ(ev["id"], "7");
    EXPECT_TRUE(ev["ts"].is_number_integer());
    std::vector<std::string> keys;
    for (auto it = ev.begin(); it != ev.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "event", "data", "id", "ts"}));
    // The server holds its last event until told: the call is still running.
    EXPECT_FALSE(d.answered(call));
    peer().release(key);
    auto r = d.reply(call);
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["value"]["is_event_stream"], true);
    EXPECT_EQ(r["value"]["event_stream_data"], "first\nline\nsecond\ntail");
    EXPECT_EQ(d.event(first + 1)["event"], "last");
    EXPECT_EQ(d.event(first + 2)["data"], "tail");  // the unterminated last event, at the end of the body
  }
  // Without a requestId nothing is emitted, the data is still collected.
  peer().release("quiet");
  auto r = d.call(10, "run_request", run_args(get(peer().http_url("/sse?key=quiet"))));
  EXPECT_EQ(r["value"]["event_stream_data"], "first\nline\nsecond\ntail");
  EXPECT_TRUE(d.event(6, std::chrono::milliseconds(200)).is_null());
}

TEST(RunRequest, Cancellation) {
  Driver d("korvelan-run-cancel-");
  using namespace std::chrono_literals;
  // A token nobody uses.
  EXPECT_EQ(d.call(1, "cancel_request", json{{"cancelTokenId", 999}}), (json{{"id", 1}, {"ok", true}, {"value", nullptr}}));

  // Before the head: the error.
  d.send(2, "run_request", run_args(get(peer().http_url("/never")), 2));
  std::this_thread::sleep_for(300ms);
  d.send(3, "cancel_request", json{{"cancelTokenId", 2}});
  EXPECT_EQ(error_of(d.reply(2)), "Request cancelled");

  // During the body: the response read so far.
  d.send(4, "run_request", run_args(get(peer().http_url("/drip")), 4));
  std::this_thread::sleep_for(400ms);
  d.send(5, "cancel_request", json{{"cancelTokenId", 4}});
  auto body = d.reply(4);
  ASSERT_EQ(body["ok"], true) << body.dump();
  EXPECT_EQ(body["value"]["body"].get<std::string>().rfind("first;", 0), 0u);

  // During an event stream: the events so far.
  d.send(6, "run_request", run_args(get(peer().http_url("/sse?key=never")), 6, 6));
  ASSERT_FALSE(d.event(0).is_null());
  d.send(7, "cancel_request", json{{"cancelTokenId", 6}});
  auto stream = d.reply(6);
  ASSERT_EQ(stream["ok"], true) << stream.dump();
  EXPECT_EQ(stream["value"]["is_event_stream"], true);
  EXPECT_EQ(stream["value"]["event_stream_data"], "first\nline");

  // A second call under the same token cancels the first; the first one's end leaves the second
  // one's registration alone, so only cancel_request ends it.
  d.send(8, "run_request", run_args(get(peer().http_url("/never")), 8));
  std::this_thread::sleep_for(200ms);
  d.send(9, "run_request", run_args(get(peer().http_url("/never")), 8));
  EXPECT_EQ(error_of(d.reply(8)), "Request cancelled");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(d.answered(9));
  d.send(10, "cancel_request", json{{"cancelTokenId", 8}});
  EXPECT_EQ(error_of(d.reply(9)), "Request cancelled");

  // A finished call's token is gone: cancelling it changes nothing.
  EXPECT_EQ(d.call(11, "run_request", run_args(get(peer().http_url("/echo")), 11))["ok"], true);
  EXPECT_EQ(d.call(12, "cancel_request", json{{"cancelTokenId", 11}})["ok"], true);
}

// Moving 100 MB through the peer, the driver's pipe and the test's JSON reader takes a while on a
// loaded 2-core machine.
constexpr std::chrono::seconds kLargeBodyLimit{180};

TEST(RunRequest, BodyIsCutAt100MegabytesWithItsNote) {
  const std::size_t limit = 104'857'600;
  const std::string note = "\n\n[korvelan: response body truncated at 100 MB]";
  long exact_peak_kb = 0;
  {
    Driver d("korvelan-run-exact-");
    auto exact = d.call(1, "run_request", run_args(get(peer().http_url("/bytes?n=" + std::to_string(limit)))), kLargeBodyLimit);
    ASSERT_EQ(exact["ok"], true);
    EXPECT_EQ(exact["value"]["body"].get_ref<const std::string&>().size(), limit);
    exact_peak_kb = d.peak_kb();
  }
  Driver d("korvelan-run-cut-");
  auto cut = d.call(1, "run_request", run_args(get(peer().http_url("/bytes?n=" + std::to_string(150u << 20)))), kLargeBodyLimit);
  ASSERT_EQ(cut["ok"], true);
  const auto& body = cut["value"]["body"].get_ref<const std::string&>();
  EXPECT_EQ(body.size(), limit + note.size());
  EXPECT_EQ(body.substr(limit), note);
  EXPECT_EQ(body.find_first_not_of('a'), limit);
  EXPECT_NE(d.log_text().find("run_request: response body truncated at 104857600 bytes (URL: http://127.0.0.1:"),
            std::string::npos);
  // Reading stops at the ceiling: the 150 MB response costs the driver no more memory than one of
  // exactly 100 MB.
  const long cut_peak_kb = d.peak_kb();
  EXPECT_LT(cut_peak_kb, exact_peak_kb + 16 * 1024) << cut_peak_kb << " kB against " << exact_peak_kb << " kB";
  std::cout << "driver peak memory: " << exact_peak_kb / 1024 << " MB for 100 MB, " << cut_peak_kb / 1024
            << " MB for 150 MB\n";
}

}  // namespace
