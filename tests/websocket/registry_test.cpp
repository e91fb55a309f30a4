// The registry rules of ws_connect, ws_send and ws_close, with real connections to a raw peer.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>

#include "websocket/registry.hpp"
#include "websocket/ws_support.hpp"

namespace korvelan::ws_test {
namespace {

using namespace korvelan::websocket;
namespace ra = korvelan::request_auth;

TEST(WsOpening, HeaderListAndAuthentication) {
  const std::vector<HeaderRow> rows = {{"X-One", "1", "1"}, {"X-Off", "x", "0"}, {"X-Empty-Flag", "e", ""},
                                       {"", "nameless", "1"}, {"Authorization", "from rows", "1"}};
  // Expected rows: "X-Off" is dropped for its "0" flag and the nameless row is dropped, while an
  // empty flag counts as enabled; the row's own Authorization stays even when the auth adds
  // another.
  const std::vector<std::pair<std::string, std::string>> base = {
      {"X-One", "1"}, {"X-Empty-Flag", "e"}, {"Authorization", "from rows"}};
  ra::AuthOauth2 oauth;
  oauth.access_token = "tok";
  // An empty prefix is expected to fall back to "Bearer", as the "oauth2 without prefix" case
  // shows.
  oauth.header_prefix = "";
  ra::AuthOauth2 custom = oauth;
  custom.header_prefix = "Token";
  // A default-constructed oauth2 config has no token, so no header is expected for it.
  ra::AuthOauth2 no_token;
  struct Case {
    std::string name;
    ra::AuthConfig auth;
    std::optional<std::pair<std::string, std::string>> last;
  };
  const std::vector<Case> cases = {
      {"none", ra::AuthNone{}, std::nullopt},
      {"bearer, empty token", ra::AuthBearer{""}, std::pair{std::string("Authorization"), std::string("Bearer ")}},
      {"basic with a colon in the password", ra::AuthBasic{"user", "pa:ss"},
       std::pair{std::string("Authorization"), "Basic " + text::base64_encode("user:pa:ss")}},
      {"api key in a header", ra::AuthApiKey{"X-Key", "k", true}, std::pair{std::string("X-Key"), std::string("k")}},
      {"api key in the query", ra::AuthApiKey{"X-Key", "k", false}, std::nullopt},
      {"oauth2 without prefix", oauth, std::pair{std::string("Authorization"), std::string("Bearer tok")}},
      {"oauth2 with prefix", custom, std::pair{std::string("Authorization"), std::string("Token tok")}},
      {"oauth2 without token", no_token, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case expects the row headers in their original order, with the auth header, if any,
    // appended last.
    auto expected = base;
    if (tc.last) expected.push_back(*tc.last);
    EXPECT_EQ(opening_headers(rows, tc.auth), expected);
  }
  SavedRequestView saved{.id = 5, .url = "wss://h/", .headers = rows, .subprotocols = {"chat"}, .ssl_verify = false,
                         .timeout_ms = std::nullopt};
  // Request id 5 matches saved.id, so this call yields a request.
  const auto req = opening_request(5, saved, ra::AuthBearer{"t"});
  ASSERT_TRUE(req);
  EXPECT_EQ(req->url, "wss://h/");
  EXPECT_FALSE(req->tls.verify);
  EXPECT_EQ(req->subprotocols, std::vector<std::string>{"chat"});
  // No proxy is set anywhere in this setup, so the built request carries none.
  EXPECT_FALSE(req->proxy);
  // The auth header is last even though a row already supplied an Authorization header.
  EXPECT_EQ(req->headers.back(), (std::pair<std::string, std::string>{"Authorization", "Bearer t"}));
  // An id that differs from saved.id is refused with kIdMismatch rather than building a request
  // for the wrong entry.
  auto other = opening_request(6, saved, ra::AuthNone{});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kIdMismatch);
}

// ws_connect through the real client; the opening request's URL comes from `url`.
Result<void> connect(const std::shared_ptr<WsRegistry>& reg, Client& client, EventLog& log, std::int64_t id,
                     std::function<std::string()> url, std::function<void()> before = {}) {
  // The promise turns ws_connect's completion callback into a blocking result for the test.
  std::promise<Result<void>> p;
  auto f = p.get_future();
  // The lambda captures by copy so it still holds id, url and before whenever ws_connect invokes
  // it; `before` runs first, which lets a test stall here after the registry's first check.
  Prepare prepare = [=](std::function<void(Result<OpenRequest>)> next) {
    if (before) before();
    OpenRequest r;
    r.url = url();
    r.request_id = id;
    // A short close wait keeps the connection teardowns in these tests quick.
    r.limits.close_wait = std::chrono::milliseconds(300);
    next(std::move(r));
  };
  Open open = [&](OpenRequest r, OpenDone d) { open_ws_connection(std::move(r), log.emitter(), client.executors(), d); };
  ws_connect(reg, id, prepare, open, [&p](Result<void> r) { p.set_value(std::move(r)); });
  // A hung connect becomes an ordinary failure after 20s instead of blocking the test forever.
  if (f.wait_for(20s) != std::future_status::ready) return fail("test: connect timed out");
  return f.get();
}

TEST(WsRegistry, ConnectSendClose) {
  std::vector<ClientFrame> frames;
  // The peer records every frame up to and including the first close (opcode 8), then answers with
  // a close carrying status 1000, so the test can check exactly what reached the wire.
  RawPeer peer([&](RawConn& c) {
    c.accept();
    while (auto f = c.read_frame(5s)) {
      frames.push_back(*f);
      if (f->opcode == 8) break;
    }
    c.send(frame(0x88, close_payload(1000)));
  });
  auto reg = std::make_shared<WsRegistry>();
  EventLog log;
  Client client;
  ASSERT_TRUE(connect(reg, client, log, 3, [&] { return peer.url(); }));
  // The same id while the first connection is still registered is refused, and this attempt puts
  // no frame on the wire.
  auto again = connect(reg, client, log, 3, [&] { return peer.url(); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kAlreadyOpen);

  auto emit = log.emitter();
  EXPECT_TRUE(ws_send(*reg, emit, 3, "text", "hi \"there\""));
  // "AAEC" decodes to the three bytes 00 01 02 that frames[1] is checked against.
  EXPECT_TRUE(ws_send(*reg, emit, 3, "binary", "AAEC"));
  // An empty binary payload is accepted and sent as an empty frame.
  EXPECT_TRUE(ws_send(*reg, emit, 3, "binary", ""));
  struct Bad {
    std::int64_t id;
    std::string type, data, error;
  };
  // The type check is case sensitive, "AAE" fails on padding and "A*==" on the '*' at offset 1;
  // for an unknown id the error is kNoOpen, so the bogus type is never reported.
  for (const auto& b : std::vector<Bad>{{3, "Text", "x", "unknown message type 'Text'"},
                                        {3, "binary", "AAE", "invalid base64 payload: Invalid padding"},
                                        {3, "binary", "A*==", "invalid base64 payload: Invalid symbol 42, offset 1."},
                                        {9, "nonsense", "x", std::string(kNoOpen)}}) {
    auto r = ws_send(*reg, emit, b.id, b.type, b.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.error);
  }
  // With no code given, the peer still receives a close whose payload is close_payload(1000), as
  // frames[3] shows.
  EXPECT_TRUE(ws_close(*reg, 3, std::nullopt, std::nullopt));
  // The entry is already gone, so this second close finds nothing and still succeeds.
  EXPECT_TRUE(ws_close(*reg, 3, 4000, "again"));  // nothing left to close: no error
  peer.join();
  // Three data frames plus one close; the refused duplicate connect added nothing.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].payload, "hi \"there\"");
  EXPECT_EQ(frames[1].payload, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(frames[2].payload, "");
  EXPECT_EQ(frames[3].payload, close_payload(1000));

  const auto events = log.events();
  // Index 0 is the open event, so the "out" events sit at indices 1 to 3.
  ASSERT_EQ(events.size(), 4u);  // open and the three "out" events; none after ws_close
  EXPECT_EQ(events[1]["direction"], "out");
  EXPECT_EQ(events[1]["data"], "hi \"there\"");
  EXPECT_EQ(events[2]["msg_type"], "binary");
  EXPECT_EQ(events[2]["data"], "AAEC");
  // After ws_close removes the entry, a send reports kNoOpen, unlike a peer-side close, which
  // leaves the entry and yields kWriterGone.
  auto after = ws_send(*reg, emit, 3, "text", "x");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), kNoOpen);

  // The id is free again.
  RawPeer next([](RawConn& c) { c.accept(); c.read_frame(5s); });
  // Reusing id 3 succeeds; close_all then ends the connection so the peer's read_frame returns and
  // join can finish.
  EXPECT_TRUE(connect(reg, client, log, 3, [&] { return next.url(); }));
  close_all(*reg);
  next.join();
}

TEST(WsRegistry, ConcurrentConnectsRegisterOne) {
  std::optional<ClientFrame> closes[2];
  RawPeer a([&](RawConn& c) { c.accept(); closes[0] = c.read_frame(5s); });
  RawPeer b([&](RawConn& c) { c.accept(); closes[1] = c.read_frame(5s); });
  auto reg = std::make_shared<WsRegistry>();
  EventLog log;
  Client client;
  std::atomic<int> n{0};
  // Both hooks run inside Prepare, so neither thread starts opening until both have passed the
  // first check and the race is forced every run.
  std::barrier both(2);  // both pass the first registry check before either connects
  // The atomic counter gives the first caller peer a and the second peer b, so each connection has
  // its own peer.
  auto url = [&] { return (n++ == 0 ? a : b).url(); };
  Result<void> r1, r2;
  std::thread t1([&] { r1 = connect(reg, client, log, 8, url, [&] { both.arrive_and_wait(); }); });
  std::thread t2([&] { r2 = connect(reg, client, log, 8, url, [&] { both.arrive_and_wait(); }); });
  t1.join();
  t2.join();
  // Exactly one connect wins; the other must fail.
  ASSERT_NE(r1.has_value(), r2.has_value());
  EXPECT_EQ((r1 ? r2 : r1).error(), kConcurrent);
  // Only the winner's connection is registered.
  EXPECT_EQ(reg->lock().value()->size(), 1u);
  EXPECT_TRUE(ws_close(*reg, 8, 4000, "bye"));
  a.join();
  b.join();
  ASSERT_TRUE(closes[0] && closes[1]);
  // The loser was closed without a status code, the winner with ws_close's code.
  std::vector<std::string> payloads = {closes[0]->payload, closes[1]->payload};
  std::sort(payloads.begin(), payloads.end());
  // Which peer won is unknown, so the payloads are sorted before comparing: the loser's close is
  // empty, and the winner's carries 4000 and "bye".
  EXPECT_EQ(payloads, (std::vector<std::string>{"", close_payload(4000, "bye")}));
}

// The "out" event of a message comes before the events of the peer's answer to it, even when the
// thread that calls ws_send is slow to emit.
TEST(WsRegistry, OutEventComesBeforeThePeersAnswer) {
  RawPeer peer([](RawConn& c) {
    c.accept();
    // The peer echoes the text as a text frame (0x81), then sends close 4001.
    if (auto f = c.read_frame(5s)) c.send(frame(0x81, f->payload));
    c.send(frame(0x88, close_payload(4001, "bye")));
    c.read_frame(2s);
  });
  auto reg = std::make_shared<WsRegistry>();
  EventLog log;
  Client client;
  ASSERT_TRUE(connect(reg, client, log, 4, [&] { return peer.url(); }));
  // Every emit through this function is delayed 300ms, so the echo arrives while the "out" event
  // is still pending.
  websocket::EmitFn slow = [inner = log.emitter()](std::string_view name, const Json& payload) {
    std::this_thread::sleep_for(300ms);
    inner(name, payload);
  };
  ASSERT_TRUE(ws_send(*reg, slow, 4, "text", "ping"));
  ASSERT_TRUE(log.wait_kind("close"));
  std::vector<std::string> order;
  // Open and close events have an empty direction, which gives entries such as "open ".
  for (const auto& e : log.events()) order.push_back(e["kind"].get<std::string>() + " " + e["direction"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"open ", "message out", "message in", "close "}));
  EXPECT_TRUE(ws_close(*reg, 4, std::nullopt, std::nullopt));
  peer.join();
}

TEST(WsRegistry, SendAfterThePeerClosedFails) {
  RawPeer peer([](RawConn& c) {
    c.accept();
    // The peer closes at once without waiting for any message.
    c.send(frame(0x88, close_payload(1000)));
    c.read_frame(2s);
  });
  auto reg = std::make_shared<WsRegistry>();
  EventLog log;
  Client client;
  ASSERT_TRUE(connect(reg, client, log, 1, [&] { return peer.url(); }));
  ASSERT_TRUE(log.wait_kind("close"));
  auto r = ws_send(*reg, log.emitter(), 1, "text", "late");
  ASSERT_FALSE(r);
  // The connection is still registered but its writer has stopped after the peer's close.
  EXPECT_EQ(r.error(), kWriterGone);
  auto again = connect(reg, client, log, 1, [&] { return peer.url(); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kAlreadyOpen);  // the entry stays until ws_close
  EXPECT_TRUE(ws_close(*reg, 1, std::nullopt, std::nullopt));
  peer.join();
}

// ws_close while the peer sits on the opening request: the connect ends at once as cancelled, its
// socket is closed and nothing is registered. The saved request's timeout bounds the opening.
TEST(WsRegistry, CloseWhileOpeningCancelsTheConnect) {
  bool peer_saw_eof = false;
  // The peer reads the opening request and never answers it, so the connect stays in the opening
  // stage until the socket is closed.
  RawPeer silent([&](RawConn& c) {
    c.read_request();
    peer_saw_eof = c.wait_eof(10s);
  });
  auto reg = std::make_shared<WsRegistry>();
  EventLog log;
  Client client;
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    // ws_close reports success even though the id is only opening and not yet registered.
    EXPECT_TRUE(ws_close(*reg, 4, std::nullopt, std::nullopt));
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = connect(reg, client, log, 4, [&] { return silent.url(); });
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kConnectCancelled);
  // Finishing well within 5s, while the default open timeout is 30000ms, shows that the cancel
  // ended the connect, not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  silent.join();
  EXPECT_TRUE(peer_saw_eof);
  EXPECT_TRUE(reg->lock_ignoring_poison()->empty());
  // Neither the registry map nor the opening set keeps an entry for the cancelled id.
  EXPECT_TRUE(reg->opening.empty());

  SavedRequestView saved;
  saved.id = 4;
  saved.url = "ws://127.0.0.1:1/";
  // Without timeout_ms the open timeout defaults to 30000ms; setting 1500 carries through
  // unchanged.
  EXPECT_EQ(opening_request(4, saved, ra::AuthNone{})->limits.open_timeout, std::chrono::milliseconds(30000));
  saved.timeout_ms = 1500;
  EXPECT_EQ(opening_request(4, saved, ra::AuthNone{})->limits.open_timeout, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace korvelan::ws_test
