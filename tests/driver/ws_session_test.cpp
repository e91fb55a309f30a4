// The WebSocket commands end to end: the headless driver runs as a child process, fed one call at
// a time, against the npm ws server of tests/peers. Covers the events in order with their nine
// keys, close codes both ways, error answers, and the registry under concurrent use: two
// connections at once, a send while the other connection closes, two connects for one request
// id, a close while connecting, and the program ending with connections open.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using korvelan::test_support::ChildLines;
using korvelan::test_support::TempDir;
using korvelan::test_support::WsServer;

// Whole error texts are compared, so these must match the driver's wording exactly. This one
// answers a connect that finds an entry already registered for its request id.
const std::string kAlreadyOpen = "a WebSocket connection is already open for this request";
// This is the answer to a connect whose handshake finished after another connect for the same
// request id had already registered. TwoConnectsForOneRequestIdRegisterOne accepts either this
// text or kAlreadyOpen.
const std::string kConcurrent = "a WebSocket connection was established concurrently";

// The driver with a data folder of its own; `env`: extra NAME=VALUE assignments.
class Driver {
 public:
  // The child process starts here. Each test therefore gets a fresh driver whose storage lives
  // under its own TempDir.
  explicit Driver(const TempDir& dir, const std::vector<std::string>& env = {}) : child_(argv(dir, env), true) {}

  // Sends one call; its id.
  int call(const std::string& cmd, Json args) {
    // Ids start at 1 and rise with each call, so every answer line matches exactly one call. The
    // method returns without waiting, which lets several calls be in flight at once.
    const int id = next_++;
    Json line;
    line["id"] = id;
    line["cmd"] = cmd;
    line["args"] = std::move(args);
    EXPECT_TRUE(child_.write(line.dump() + "\n")) << cmd;
    return id;
  }
  // The answer of call `id` and its line index: {"id":..,"ok":..,"value"|"error":..}.
  std::pair<std::size_t, Json> answer(int id, std::chrono::milliseconds limit = 20s) {
    // Lines that are not JSON parse to a discarded value and are skipped. Event lines have no
    // top-level "id", so only answers can match.
    auto line = child_.wait_line(
        [&](const std::string& l) {
          auto j = Json::parse(l, nullptr, false);
          return j.is_object() && j.contains("id") && j["id"] == id;
        },
        limit);
    // On timeout a failure is recorded and a null Json is returned. run() turns that into "<no
    // answer>" instead of throwing.
    if (!line) {
      ADD_FAILURE() << "no answer to call " << id;
      return {0, Json()};
    }
    // line->first is the index of the line in the child's output. It lets a test order an answer
    // against events, as the open-before-answer check does.
    return {line->first, Json::parse(line->second)};
  }
  // Calls and waits: "ok" for a null answer, else the error text.
  std::string run(const std::string& cmd, Json args) {
    // For example, {"ok":true,"value":null} gives "ok", a non-null value gives its JSON dump, and
    // {"ok":false,"error":"x"} gives "x". Tests can therefore compare plain strings.
    const auto [at, a] = answer(call(cmd, std::move(args)));
    (void)at;
    if (!a.is_object()) return "<no answer>";
    if (a["ok"] == true) return a["value"].is_null() ? "ok" : a["value"].dump();
    return a["error"].get<std::string>();
  }

  // The "websocket-event" payloads of one request id, in order, with their line index.
  std::vector<std::pair<std::size_t, Json>> events(std::int64_t request_id) {
    // This reads only the lines captured so far and does not wait. Callers first wait for the
    // event they need (wait_in, wait_kind) before counting.
    std::vector<std::pair<std::size_t, Json>> out;
    const auto lines = child_.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto j = Json::parse(lines[i], nullptr, false);
      // value("event", "") yields "" on answer lines, which lack that key, instead of throwing.
      if (j.is_object() && j.value("event", "") == "websocket-event" && j["payload"]["request_id"] == request_id)
        out.emplace_back(i, j["payload"]);
    }
    return out;
  }
  std::vector<Json> payloads(std::int64_t request_id) {
    std::vector<Json> out;
    for (auto& [i, p] : events(request_id)) out.push_back(p);
    return out;
  }
  // Waits until an event of this request id satisfies `pred`.
  std::optional<Json> wait_event(std::int64_t request_id, const std::function<bool(const Json&)>& pred,
                                 std::chrono::milliseconds limit = 15s) {
    auto line = child_.wait_line(
        [&](const std::string& l) {
          auto j = Json::parse(l, nullptr, false);
          return j.is_object() && j.value("event", "") == "websocket-event" && j["payload"]["request_id"] == request_id &&
                 pred(j["payload"]);
        },
        limit);
    if (!line) return std::nullopt;
    return Json::parse(line->second)["payload"];
  }
  std::optional<Json> wait_in(std::int64_t request_id, const std::string& data) {
    // Direction must be "in", so the driver's own "out" event with the same data never satisfies
    // the wait. An empty string matches an empty incoming message.
    return wait_event(request_id, [&](const Json& p) { return p["direction"] == "in" && p["data"] == data; });
  }
  std::optional<Json> wait_kind(std::int64_t request_id, const std::string& kind) {
    // This matches any direction. It is used for "close", which carries no direction.
    return wait_event(request_id, [&](const Json& p) { return p["kind"] == kind; });
  }

  // Exposed so a test can close stdin and wait for the process to exit.
  ChildLines& child() { return child_; }

 private:
  static std::vector<std::string> argv(const TempDir& dir, const std::vector<std::string>& env) {
    // The command runs through env(1): -u drops the two KORVELAN_ variables from the inherited
    // environment, and XDG_DATA_HOME points the driver's data at the temp folder.
    std::vector<std::string> a = {"env", "-u", "KORVELAN_ENV", "-u", "KORVELAN_SERVER_URL",
                                  "XDG_DATA_HOME=" + (dir / "data").string()};
    // Extra assignments go after the fixed ones and before the program path, so env applies them
    // too, for example the proxy variables of ErrorAnswersLeaveNoEntry.
    a.insert(a.end(), env.begin(), env.end());
    a.push_back(KORVELAN_BINARY_DIR "/korvelan-driver");
    return a;
  }
  ChildLines child_;
  int next_ = 1;
};

// A saved WebSocket request as the UI sends it.
Json saved_request(std::int64_t id, const std::string& url, Json extra = Json::object()) {
  // Header rows are [name, value, flag] triples, and a row of two texts is refused. The "protocol"
  // key marks the request as WebSocket.
  Json r = {{"id", id},         {"name", "ws"},        {"method", "GET"},        {"url", url},
            {"headers", Json::array()}, {"params", Json::array()}, {"position", 0}, {"ssl_verify", true},
            {"workspace_id", 1}, {"protocol", "ws"}};
  // Keys in `extra` replace the defaults, for example "headers", or are added, for example "auth"
  // and "subprotocols".
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}
Json connect_args(std::int64_t id, const std::string& url, Json extra = Json::object()) {
  // The same id goes into requestId and into the request, because the driver refuses a connect
  // whose request id does not match requestId.
  return {{"requestId", id}, {"request", saved_request(id, url, std::move(extra))}};
}
Json send_args(std::int64_t id, const std::string& type, const std::string& data) {
  // msgType is case-sensitive ("Text" is refused), and binary data travels as base64 text.
  return {{"requestId", id}, {"msgType", type}, {"data", data}};
}

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  // ordered_json keeps keys in the order they were parsed. The comparison of event keys therefore
  // checks their order, not just the set.
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(WsSession, EventsInOrderWithTheirNineKeys) {
  TempDir dir("korvelan-ws-session-");
  WsServer server;
  ASSERT_GT(server.port(), 0);
  Driver driver(dir);
  // The flag "0" row is disabled and must not reach the server. Subprotocols are joined into one
  // sec-websocket-protocol value, and bearer auth becomes the Authorization header.
  const Json extra = {{"headers", Json::array({Json::array({"X-Trace", "t1", "1"}), Json::array({"X-Off", "no", "0"})})},
                      {"subprotocols", Json::array({"chat", "superchat"})},
                      {"auth", {{"type", "bearer"}, {"token", "tok"}}}};
  // The path with its query string must reach the server unchanged, as checked below.
  const auto [reply_at, reply] = driver.answer(driver.call("ws_connect", connect_args(5, server.url("ws", "127.0.0.1", "/chat?x=1"), extra)));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  // "open" reaches the UI before the connect answers.
  const auto first = driver.events(5);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].second["kind"], "open");
  // Line indexes from events() and answer() share one numbering, so a smaller index means the
  // event was written before the answer.
  EXPECT_LT(first[0].first, reply_at);

  // The server logs one JSON record per handshake with its path and headers. Node reports header
  // names in lower case, hence the lower-case lookups.
  auto opened = server.wait_key("open");
  ASSERT_TRUE(opened);
  const Json& headers = (*opened)["open"]["headers"];
  EXPECT_EQ((*opened)["open"]["path"], "/chat?x=1");
  EXPECT_EQ(headers.value("x-trace", ""), "t1");
  EXPECT_FALSE(headers.contains("x-off"));
  EXPECT_EQ(headers.value("authorization", ""), "Bearer tok");
  EXPECT_EQ(headers.value("sec-websocket-protocol", ""), "chat, superchat");

  struct Step {
    std::string type, data, echoed;
  };
  // Each step has three parts: what is sent, its type, and what must come back. The cases are text
  // with a quote, a newline and non-ASCII UTF-8; binary data; an empty binary message; and the
  // server's fragments: command, whose reply the driver reports as one incoming message "abcd".
  const std::vector<Step> steps = {{"text", "hello \"q\"\n\xc3\xa9", "hello \"q\"\n\xc3\xa9"},
                                   {"binary", "AAEC", "AAEC"},
                                   {"binary", "", ""},
                                   {"text", "fragments:ab,cd", "abcd"}};
  for (const auto& s : steps) {
    // Each send waits for its echo before the next one, so the events alternate out and in exactly
    // as listed below.
    ASSERT_EQ(driver.run("ws_send", send_args(5, s.type, s.data)), "ok");
    ASSERT_TRUE(driver.wait_in(5, s.echoed)) << s.data;
  }
  // The server's close: command closes with code 4001 and reason "bye", which the final close
  // event must carry.
  ASSERT_EQ(driver.run("ws_send", send_args(5, "text", "close:4001:bye")), "ok");
  ASSERT_TRUE(driver.wait_kind(5, "close"));
  // The connection ended by itself: sends fail, the entry stays until ws_close.
  EXPECT_EQ(driver.run("ws_send", send_args(5, "text", "late")), "WebSocket writer is gone");
  // The entry left by the ended connection still blocks a new connect with the same id.
  EXPECT_EQ(driver.run("ws_connect", connect_args(5, server.url())), kAlreadyOpen);
  EXPECT_EQ(driver.run("ws_close", {{"requestId", 5}}), "ok");
  EXPECT_EQ(driver.run("ws_send", send_args(5, "text", "x")), "no open WebSocket for this request");

  const auto events = driver.payloads(5);
  std::vector<std::vector<std::string>> seen;
  for (const auto& e : events) {
    // Every event, open and close included, carries all nine keys in this order.
    EXPECT_EQ(keys(e), (std::vector<std::string>{"request_id", "kind", "direction", "msg_type", "data", "code", "reason",
                                                 "ts", "error"}))
        << e.dump();
    EXPECT_GT(e["ts"].get<std::int64_t>(), 1'600'000'000'000) << e.dump();
    // Converting to std::string needs string values. Open and close events therefore carry empty
    // strings in direction, msg_type and data, while code and reason are null on open.
    seen.push_back({e["kind"], e["direction"], e["msg_type"], e["data"]});
  }
  const std::vector<std::vector<std::string>> expected = {
      {"open", "", "", ""},
      {"message", "out", "text", "hello \"q\"\n\xc3\xa9"},
      {"message", "in", "text", "hello \"q\"\n\xc3\xa9"},
      {"message", "out", "binary", "AAEC"},
      {"message", "in", "binary", "AAEC"},
      {"message", "out", "binary", ""},
      {"message", "in", "binary", ""},
      {"message", "out", "text", "fragments:ab,cd"},
      {"message", "in", "text", "abcd"},
      {"message", "out", "text", "close:4001:bye"},
      {"close", "", "", ""},
  };
  EXPECT_EQ(seen, expected);
  // This guards the front()/back() checks. The comparison above already shows which events differ.
  ASSERT_EQ(events.size(), expected.size());
  EXPECT_EQ(events.back()["code"], 4001);
  EXPECT_EQ(events.back()["reason"], "bye");
  EXPECT_TRUE(events.back()["error"].is_null());
  EXPECT_TRUE(events.front()["code"].is_null());
  EXPECT_TRUE(events.front()["reason"].is_null());
}

TEST(WsSession, EachAuthenticationOnTheWire) {
  TempDir dir("korvelan-ws-session-");
  WsServer server;
  ASSERT_GT(server.port(), 0);
  Driver driver(dir);
  struct Case {
    std::string name;
    Json auth;  // absent when null
    std::string header;
    std::string value;  // "" : the header is not sent
  };
  // If value is empty, the header must be absent, not merely empty. In the query case the key
  // leaves no header. In the last case the auth setting overrides an enabled Authorization row.
  const std::vector<Case> cases = {
      {"no auth key", nullptr, "authorization", ""},
      {"auth null", Json::object({{"auth", nullptr}}), "authorization", ""},
      {"none", {{"auth", {{"type", "none"}}}}, "authorization", ""},
      {"bearer", {{"auth", {{"type", "bearer"}, {"token", "t0k"}}}}, "authorization", "Bearer t0k"},
      {"basic, a colon in the password", {{"auth", {{"type", "basic"}, {"username", "me"}, {"password", "p:w"}}}},
       "authorization", "Basic bWU6cDp3"},
      {"api key as a header", {{"auth", {{"type", "api_key"}, {"key", "X-Api-Key"}, {"value", "k1"}, {"in_header", true}}}},
       "x-api-key", "k1"},
      {"api key in the query", {{"auth", {{"type", "api_key"}, {"key", "X-Api-Key"}, {"value", "k1"}, {"in_header", false}}}},
       "x-api-key", ""},
      {"bearer over an Authorization row", {{"auth", {{"type", "bearer"}, {"token", "wins"}}},
                                             {"headers", Json::array({Json::array({"Authorization", "row", "1"})})}},
       "authorization", "Bearer wins"},
  };
  // The first case gets id 41, so case k waits for the server's k-th open record. The server
  // counts opens over the whole test, which is why each connection is closed before the next case.
  std::int64_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    // A null auth sends no "auth" key at all. This differs from the second case, which sends
    // "auth": null.
    ASSERT_EQ(driver.run("ws_connect", connect_args(id, server.url(), c.auth.is_null() ? Json::object() : c.auth)), "ok");
    auto opened = server.wait_nth("open", static_cast<std::size_t>(id - 40));
    ASSERT_TRUE(opened);
    const Json& headers = (*opened)["open"]["headers"];
    if (c.value.empty())
      EXPECT_FALSE(headers.contains(c.header)) << headers.dump();
    else
      EXPECT_EQ(headers.value(c.header, ""), c.value) << headers.dump();
    EXPECT_EQ(driver.run("ws_close", {{"requestId", id}}), "ok");
  }
}

TEST(WsSession, CloseCodesBothWays) {
  TempDir dir("korvelan-ws-session-");
  WsServer server;
  ASSERT_GT(server.port(), 0);
  Driver driver(dir);
  std::int64_t id = 100;
  {
    SCOPED_TRACE("closed by the client");
    struct Case {
      Json args;
      int code;
      std::string reason;
    };
    // No code or reason, and explicit nulls, both close with 1000 (normal closure) and an empty
    // reason. An explicit code and reason are passed through.
    const std::vector<Case> cases = {{Json::object(), 1000, ""},
                                     {{{"code", 4000}, {"reason", "done"}}, 4000, "done"},
                                     {{{"code", nullptr}, {"reason", nullptr}}, 1000, ""}};
    for (const auto& c : cases) {
      ++id;
      ASSERT_EQ(driver.run("ws_connect", connect_args(id, server.url())), "ok");
      Json args = c.args;
      args["requestId"] = id;
      ASSERT_EQ(driver.run("ws_close", args), "ok");
      // A second close of the same id does nothing.
      EXPECT_EQ(driver.run("ws_close", {{"requestId", id}, {"code", 4999}}), "ok");
      // The server records each close it receives. The k-th record of this block belongs to id
      // 100+k.
      ASSERT_TRUE(server.wait_nth("closed", static_cast<std::size_t>(id - 100), 10s));
    }
    std::vector<std::pair<int, std::string>> got;
    // Exactly three records are expected. The repeated close with 4999 therefore never reached the
    // server.
    for (const auto& j : server.with_key("closed")) got.emplace_back(j["closed"], j["reason"]);
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{1000, ""}, {4000, "done"}, {1000, ""}}));
  }
  {
    SCOPED_TRACE("closed by the server");
    struct Case {
      std::string command;
      Json code, reason;
    };
    // A server close without a status gives null code and reason. "close:4000:" gives code 4000
    // with an empty reason string, not null.
    const std::vector<Case> cases = {{"close:", nullptr, nullptr},
                                     {"close:1000:all done", 1000, "all done"},
                                     {"close:4000:", 4000, ""}};
    for (const auto& c : cases) {
      ++id;
      ASSERT_EQ(driver.run("ws_connect", connect_args(id, server.url())), "ok");
      ASSERT_EQ(driver.run("ws_send", send_args(id, "text", c.command)), "ok");
      auto close = driver.wait_kind(id, "close");
      ASSERT_TRUE(close) << c.command;
      EXPECT_EQ((*close)["code"], c.code) << c.command;
      EXPECT_EQ((*close)["reason"], c.reason) << c.command;
      // After a close from the server the entry stays until ws_close, which still answers "ok".
      EXPECT_EQ(driver.run("ws_close", {{"requestId", id}}), "ok");
    }
  }
}

TEST(WsSession, ErrorAnswersLeaveNoEntry) {
  TempDir dir("korvelan-ws-session-");
  WsServer server;
  ASSERT_GT(server.port(), 0);
  // Proxy settings of the environment do not apply: every connection below is direct.
  const std::string dead = "http://127.0.0.1:" + std::to_string(korvelan::test_support::free_port());
  Driver driver(dir, {"HTTP_PROXY=" + dead, "HTTPS_PROXY=" + dead, "ALL_PROXY=" + dead, "http_proxy=" + dead,
                      "https_proxy=" + dead, "all_proxy=" + dead});
  struct Case {
    std::string name;
    std::string url;
    Json extra;
    std::string error;
  };
  // URL parsing errors come before any handshake. The http scheme fails at the handshake, and
  // "?pick=none" makes the server answer without a subprotocol. The OAuth2 and two-text header row
  // cases fail before any connection to the server.
  const std::vector<Case> cases = {
      {"empty URL", "", Json::object(), "invalid WebSocket URL: HTTP format error: empty string"},
      {"a space", "ws://127.0.0.1/a b", Json::object(), "invalid WebSocket URL: HTTP format error: invalid uri character"},
      {"http scheme", "http://127.0.0.1/", Json::object(), "WebSocket handshake failed: URL error: URL scheme not supported"},
      {"no subprotocol answered", server.url("ws", "127.0.0.1", "/?pick=none"), {{"subprotocols", Json::array({"chat"})}},
       "WebSocket handshake failed: WebSocket protocol error: SubProtocol error: Server sent no subprotocol"},
      {"oauth2 without a token", server.url(),
       {{"auth", {{"type", "oauth2"}, {"grant_type", "authorization_code"}, {"token_url", "http://127.0.0.1:1/token"}}}},
       "OAuth2 access token required - obtain a token first (Get New Access Token)"},
      {"header row of two texts", server.url(), {{"headers", Json::array({Json::array({"a", "b"})})}},
       "invalid args `request` for command `ws_connect`: invalid length 2, expected a tuple of size 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id 21 is reused for every case. A failure that left an entry would make the next connect
    // answer kAlreadyOpen.
    EXPECT_EQ(driver.run("ws_connect", connect_args(21, c.url, c.extra)), c.error);
    // Nothing was registered: the same id connects at once.
    ASSERT_EQ(driver.run("ws_connect", connect_args(21, server.url())), "ok");
    EXPECT_EQ(driver.run("ws_close", {{"requestId", 21}}), "ok");
  }
  std::size_t opens = 0;
  // The bool adds 0 or 1. One good connect per case gives six opens, and any failure that emitted
  // an open would raise the count.
  for (const auto& e : driver.payloads(21)) opens += e["kind"] == "open";
  EXPECT_EQ(opens, cases.size()) << "one open event per good connect, none for the failures";

  ASSERT_EQ(driver.run("ws_connect", connect_args(22, server.url())), "ok");
  const std::size_t before = driver.payloads(22).size();
  // Argument checks of a send emit no event, as the size comparison below confirms.
  EXPECT_EQ(driver.run("ws_send", send_args(22, "Text", "x")), "unknown message type 'Text'");
  // Three characters are not a complete base64 group, so the payload is refused before anything is
  // sent.
  EXPECT_EQ(driver.run("ws_send", send_args(22, "binary", "AAE")), "invalid base64 payload: Invalid padding");
  // An unknown request id wins over an unknown message type, so the registry lookup comes before
  // the type check.
  EXPECT_EQ(driver.run("ws_send", send_args(23, "nonsense", "x")), "no open WebSocket for this request");
  // 70000 is above 65535, the largest u16, so the arguments are refused before the close runs.
  EXPECT_EQ(driver.run("ws_close", {{"requestId", 22}, {"code", 70000}}),
            "invalid args `code` for command `ws_close`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(driver.payloads(22).size(), before) << "a refused send emits nothing";
  EXPECT_EQ(driver.run("ws_close", {{"requestId", 22}}), "ok");
}

TEST(WsSession, TwoConnectionsAtOnceAndASendWhileTheOtherCloses) {
  TempDir dir("korvelan-ws-session-");
  WsServer server;
  ASSERT_GT(server.port(), 0);
  Driver driver(dir);
  // Both connects run at the same time.
  const int c1 = driver.call("ws_connect", connect_args(1, server.url()));
  const int c2 = driver.call("ws_connect", connect_args(2, server.url()));
  ASSERT_EQ(driver.answer(c1).second["ok"], true);
  ASSERT_EQ(driver.answer(c2).second["ok"], true);

  // Interleaved sends: each connection sees its own messages, in order.
  std::vector<int> calls;
  // All 40 sends are written before any answer is read, so the two connections' calls interleave
  // inside the driver.
  for (int i = 0; i < 20; ++i) {
    calls.push_back(driver.call("ws_send", send_args(1, "text", "a" + std::to_string(i))));
    calls.push_back(driver.call("ws_send", send_args(2, "text", "b" + std::to_string(i))));
  }
  for (int c : calls) ASSERT_EQ(driver.answer(c).second["ok"], true);
  // Waiting for the last echo of each connection is enough, because the full order is compared
  // below.
  ASSERT_TRUE(driver.wait_in(1, "a19"));
  ASSERT_TRUE(driver.wait_in(2, "b19"));

  // Connection 1 receives a burst and goes on sending while the server closes connection 2.
  calls.clear();
  // burst:300 makes the server send m0 to m299 on connection 1. Meanwhile close:4002:bye asks it
  // to close connection 2, and ws_close for 2 races with that server close.
  calls.push_back(driver.call("ws_send", send_args(1, "text", "burst:300")));
  calls.push_back(driver.call("ws_send", send_args(2, "text", "close:4002:bye")));
  for (int i = 0; i < 10; ++i) calls.push_back(driver.call("ws_send", send_args(1, "text", "c" + std::to_string(i))));
  calls.push_back(driver.call("ws_close", {{"requestId", 2}}));
  // Every answer must be ok, whichever of the server close and ws_close ends connection 2 first.
  for (int c : calls) ASSERT_EQ(driver.answer(c).second["ok"], true);
  ASSERT_TRUE(driver.wait_in(1, "c9"));
  EXPECT_EQ(driver.run("ws_send", send_args(2, "text", "x")), "no open WebSocket for this request");
  ASSERT_EQ(driver.run("ws_send", send_args(1, "text", "still here")), "ok");
  ASSERT_TRUE(driver.wait_in(1, "still here"));

  std::vector<std::string> in1, in2;
  for (const auto& e : driver.payloads(1))
    if (e["direction"] == "in") in1.push_back(e["data"]);
  for (const auto& e : driver.payloads(2))
    if (e["direction"] == "in") in2.push_back(e["data"]);
  std::vector<std::string> want1, want2;
  // The comma operator fills both lists in one statement.
  for (int i = 0; i < 20; ++i) want1.push_back("a" + std::to_string(i)), want2.push_back("b" + std::to_string(i));
  // The burst is expected before the echoes of c0 to c9, which were sent after it. Incoming
  // messages of one connection are therefore reported in the order the server sent them.
  for (int i = 0; i < 300; ++i) want1.push_back("m" + std::to_string(i));
  for (int i = 0; i < 10; ++i) want1.push_back("c" + std::to_string(i));
  want1.push_back("still here");
  EXPECT_EQ(in1, want1);
  EXPECT_EQ(in2, want2);
  // Connection 2 ended with the server's close (or, if ws_close came first, silently); nothing after.
  const auto last2 = driver.payloads(2).back();
  EXPECT_TRUE(last2["kind"] == "close" || last2["direction"] == "out") << last2.dump();
  // Connection 1 kept working throughout, so it must have no close event.
  for (const auto& e : driver.payloads(1)) EXPECT_NE(e["kind"], "close");
  EXPECT_EQ(driver.run("ws_close", {{"requestId", 1}}), "ok");
}

TEST(WsSession, TwoConnectsForOneRequestIdRegisterOne) {
  TempDir dir("korvelan-ws-session-");
  WsServer server;
  ASSERT_GT(server.port(), 0);
  Driver driver(dir);
  // The server holds both handshakes back, so that both connects pass the first registry check.
  const std::string url = server.url("ws", "127.0.0.1", "/?delay=300");
  const int a = driver.call("ws_connect", connect_args(9, url));
  const int b = driver.call("ws_connect", connect_args(9, url));
  const Json ra = driver.answer(a).second, rb = driver.answer(b).second;
  // Exactly one of the two connects may succeed.
  ASSERT_NE(ra["ok"], rb["ok"]) << ra.dump() << rb.dump();
  const std::string refused = (ra["ok"] == true ? rb : ra)["error"];
  // kAlreadyOpen means the second connect found the entry at its first check. kConcurrent means
  // both passed that check and one lost at registration.
  EXPECT_TRUE(refused == kConcurrent || refused == kAlreadyOpen) << refused;

  ASSERT_EQ(driver.run("ws_send", send_args(9, "text", "only")), "ok");
  ASSERT_TRUE(driver.wait_in(9, "only"));
  // The distinct code 4009 identifies this close among the server's records.
  EXPECT_EQ(driver.run("ws_close", {{"requestId", 9}, {"code", 4009}}), "ok");
  ASSERT_TRUE(server.wait_json([](const Json& j) { return j.value("closed", 0) == 4009; }));
  // One message reached the server; a refused connection that had opened was closed without a code.
  int got = 0;
  // The server logs received messages under "head". One "only" proves a single live connection for
  // id 9.
  for (const auto& j : server.json_lines())
    if (j.value("head", "") == "only") ++got;
  EXPECT_EQ(got, 1);
  const auto opens = server.with_key("open").size();
  if (refused == kConcurrent) {
    EXPECT_EQ(opens, 2u);
    // 1005 is the standard code meaning no status was received, which the server records for the
    // loser's close without a code.
    EXPECT_TRUE(server.wait_json([](const Json& j) { return j.value("closed", 0) == 1005; }));
  }
  int in = 0;
  // The only incoming message on id 9 is the echo of "only".
  for (const auto& e : driver.payloads(9)) in += e["direction"] == "in";
  EXPECT_EQ(in, 1);
}

TEST(WsSession, CloseRightAfterConnectCancelsTheOpening) {
  TempDir dir("korvelan-ws-session-");
  WsServer server;
  ASSERT_GT(server.port(), 0);
  Driver driver(dir);
  // The close follows the connect at once, while the connect's arguments (many disabled header
  // rows, which nothing sends) are still being read: the opening is known from the moment the
  // connect was received. The server would answer after 3 s.
  Json rows = Json::array();
  // 5000 disabled rows make the connect's arguments large, so the close arrives while they are
  // still being read.
  for (int i = 0; i < 5000; ++i) rows.push_back(Json::array({"X-Off-" + std::to_string(i), "v", "0"}));
  const auto start = std::chrono::steady_clock::now();
  const int connect = driver.call("ws_connect", connect_args(4, server.url("ws", "127.0.0.1", "/?delay=3000"),
                                                             {{"headers", std::move(rows)}}));
  // The close is sent without waiting for the connect, and its answer is read first.
  const Json close = driver.answer(driver.call("ws_close", {{"requestId", 4}})).second;
  const Json connected = driver.answer(connect).second;
  EXPECT_EQ(close["ok"], true);
  // The close ends the connect still opening: it fails as cancelled and nothing is registered.
  EXPECT_EQ(connected.dump(), R"({"id":)" + std::to_string(connect) + R"(,"ok":false,"error":"WebSocket connect cancelled"})");
  // The server delays its answer by 3000 ms, so finishing under 2500 ms shows the cancel did not
  // wait for the handshake.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "the connect waited for the server";
  EXPECT_EQ(driver.run("ws_send", send_args(4, "text", "after")), "no open WebSocket for this request");
  // A connect after the close is not touched by it.
  EXPECT_EQ(driver.run("ws_connect", connect_args(4, server.url())), "ok");
  EXPECT_EQ(driver.run("ws_close", {{"requestId", 4}}), "ok");
}

TEST(WsSession, EndOfTheProgramClosesOpenConnections) {
  TempDir dir("korvelan-ws-session-");
  WsServer server;
  ASSERT_GT(server.port(), 0);
  Driver driver(dir);
  for (int id : {31, 32, 33}) ASSERT_EQ(driver.run("ws_connect", connect_args(id, server.url())), "ok");
  // A round trip on one connection shows the connections are live before the driver is told to
  // end.
  ASSERT_EQ(driver.run("ws_send", send_args(32, "text", "x")), "ok");
  ASSERT_TRUE(driver.wait_in(32, "x"));
  const auto start = std::chrono::steady_clock::now();
  // Closing stdin ends the driver's input, which should make it close every connection and exit.
  driver.child().close_stdin();
  auto status = driver.child().wait_exit(15s);
  ASSERT_TRUE(status) << "the driver did not end";
  // WIFEXITED and WEXITSTATUS are the POSIX macros for a normal exit and its code. A signal or a
  // nonzero code fails here.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(server.wait_nth("closed", 3, 5s));
  // 1001 is the standard "going away" code, and all three connections must have been closed with
  // it.
  for (const auto& j : server.with_key("closed")) EXPECT_EQ(j["closed"], 1001) << j.dump();
}

}  // namespace
