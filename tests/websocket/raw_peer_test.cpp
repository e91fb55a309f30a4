// The client against a raw TCP peer that writes hand-made handshake answers and frames.
#include <gtest/gtest.h>

#include "websocket/ws_support.hpp"

namespace korvelan::ws_test {
namespace {

using websocket::OpenRequest;
using websocket::WsOutgoing;

TEST(WsHandshake, RequestLayoutAndOpenEvent) {
  std::string request;
  RawPeer peer([&](RawConn& c) {
    request = c.accept("Sec-WebSocket-Protocol: superchat\r\n");
    c.wait_eof(5s);
  });
  EventLog log;
  Client client;
  OpenRequest req;
  req.url = "ws://user:secret@127.0.0.1:" + std::to_string(peer.port());
  req.request_id = -42;
  req.limits.close_wait = 200ms;
  req.headers = {{"X-A", "1"}, {"x-a", "2"}, {"Origin", "app://o"}, {"x-tab", "a\tb"}};
  req.subprotocols = {"chat", "superchat"};
  auto conn = client.open(req, log);
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(log.wait_count(1));
  conn->reset();
  peer.join();

  const auto lines = [&] {
    std::vector<std::string> out;
    std::size_t at = 0, nl;
    while ((nl = request.find("\r\n", at)) != std::string::npos && nl != at) {
      out.push_back(request.substr(at, nl - at));
      at = nl + 2;
    }
    return out;
  }();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "GET / HTTP/1.1");
  EXPECT_EQ(lines[1], "Host: 127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(lines[2], "Connection: Upgrade");
  EXPECT_EQ(lines[3], "Upgrade: websocket");
  EXPECT_EQ(lines[4], "Sec-WebSocket-Version: 13");
  ASSERT_TRUE(lines[5].starts_with("Sec-WebSocket-Key: "));
  const std::string key = lines[5].substr(19);
  EXPECT_EQ(key.size(), 24u);
  EXPECT_TRUE(key.ends_with("=="));
  std::vector<std::string> rest(lines.begin() + 6, lines.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"x-a: 2", "Origin: app://o", "x-tab: a\tb",
                                            "Sec-WebSocket-Protocol: chat, superchat"}));
  EXPECT_EQ(request.find("secret"), std::string::npos);

  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  const Json& open = events[0];
  EXPECT_EQ(open.dump(), Json({{"request_id", -42}, {"kind", "open"}, {"direction", ""}, {"msg_type", ""},
                               {"data", ""}, {"code", nullptr}, {"reason", nullptr}, {"ts", open["ts"]},
                               {"error", nullptr}})
                             .dump());
  EXPECT_GT(open["ts"].get<std::int64_t>(), 1'600'000'000'000);
}

TEST(WsHandshake, PathQueryAndReplacedHost) {
  std::string request;
  RawPeer peer([&](RawConn& c) {
    request = c.accept();
    c.wait_eof(5s);
  });
  EventLog log;
  Client client;
  OpenRequest req;
  req.url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/a/b?x=1&y=2#frag";
  req.headers = {{"host", "example.test"}};
  req.limits.close_wait = 200ms;
  auto conn = client.open(req, log);
  ASSERT_TRUE(conn) << conn.error();
  conn->reset();
  peer.join();
  EXPECT_TRUE(request.starts_with("GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: example.test\r\nConnection: Upgrade\r\n"))
      << request;
}

// Many headers reach the wire after the fixed five, in first-set order, a later value of a name
// (in any case) replacing the earlier one in its place.
TEST(WsHandshake, ManyHeadersKeepTheirOrderOnTheWire) {
  constexpr int kHeaders = 5'000;
  std::string request;
  RawPeer peer([&](RawConn& c) {
    request = c.accept();
    c.wait_eof(5s);
  });
  OpenRequest req;
  req.url = peer.url();
  req.limits.close_wait = 200ms;
  for (int i = 0; i < kHeaders; ++i) req.headers.emplace_back("x-h-" + std::to_string(i), "v");
  for (int i = 0; i < kHeaders; i += 100) req.headers.emplace_back("X-H-" + std::to_string(i), "again");
  EventLog log;
  Client client;
  auto conn = client.open(req, log);
  ASSERT_TRUE(conn) << conn.error();
  conn->reset();
  peer.join();
  std::size_t at = 0;
  for (int skip = 0; skip < 6; ++skip) at = request.find("\r\n", at) + 2;  // request line, fixed five
  for (int i = 0; i < kHeaders; ++i) {
    const std::string line = "x-h-" + std::to_string(i) + (i % 100 == 0 ? ": again" : ": v") + "\r\n";
    ASSERT_EQ(request.compare(at, line.size(), line), 0) << "header " << i << ": " << request.substr(at, 40);
    at += line.size();
  }
  EXPECT_EQ(request.substr(at), "\r\n");
}

struct AnswerCase {
  std::string name;
  std::vector<std::string> subprotocols;
  std::function<std::string(const std::string& accept)> answer;  // empty text: close without answering
  std::string error;
};

TEST(WsHandshake, AnswersThatFail) {
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::vector<AnswerCase> cases = {
      {"status 200", {}, [](auto&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"); },
       "HTTP error: 200 OK"},
      {"redirect", {}, [](auto&) { return std::string("HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"); },
       "HTTP error: 302 Found"},
      {"wrong accept", {}, [&](auto&) { return ok + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n"; },
       "WebSocket protocol error: Key mismatch in \"Sec-WebSocket-Accept\" header"},
      {"connection list", {},
       [](auto& a) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                "Sec-WebSocket-Accept: " + a + "\r\n\r\n";
       },
       "WebSocket protocol error: No \"Connection: upgrade\" header"},
      {"upgrade list", {},
       [](auto& a) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket, h2c\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + a + "\r\n\r\n";
       },
       "WebSocket protocol error: No \"Upgrade: websocket\" header"},
      {"unrequested subprotocol", {},
       [&](auto& a) { return ok + "Sec-WebSocket-Accept: " + a + "\r\nSec-WebSocket-Protocol: chat\r\n\r\n"; },
       "WebSocket protocol error: SubProtocol error: Server sent a subprotocol but none was requested"},
      {"no subprotocol", {"chat"}, [&](auto& a) { return ok + "Sec-WebSocket-Accept: " + a + "\r\n\r\n"; },
       "WebSocket protocol error: SubProtocol error: Server sent no subprotocol"},
      {"other subprotocol", {"chat", "superchat"},
       [&](auto& a) { return ok + "Sec-WebSocket-Accept: " + a + "\r\nSec-WebSocket-Protocol: super\r\n\r\n"; },
       "WebSocket protocol error: SubProtocol error: Server sent an invalid subprotocol"},
      {"peer closes", {}, [](auto&) { return std::string(); }, "WebSocket protocol error: Handshake not finished"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawPeer peer([&](RawConn& c) {
      const std::string req = c.read_request();
      const std::string answer = tc.answer(accept_key(RawConn::header_value(req, "Sec-WebSocket-Key")));
      if (answer.empty()) return;
      c.send(answer);
      c.wait_eof(5s);
    });
    EventLog log;
    Client client;
    OpenRequest req;
    req.url = peer.url();
    req.subprotocols = tc.subprotocols;
    auto conn = client.open(req, log);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), "WebSocket handshake failed: " + tc.error);
    EXPECT_TRUE(log.events().empty());
  }
}

TEST(WsHandshake, UrlAndHeaderFailures) {
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "invalid WebSocket URL: HTTP format error: empty string"},
      {"ws://127.0.0.1/a b", "invalid WebSocket URL: HTTP format error: invalid uri character"},
      {"/only/a/path", "invalid WebSocket URL: URL error: No host name in the URL"},
      {"ws://127.0.0.1:99999/", "invalid WebSocket URL: HTTP format error: invalid port"},
      {"http://127.0.0.1/", "WebSocket handshake failed: URL error: URL scheme not supported"},
      {"WS://127.0.0.1/", "WebSocket handshake failed: URL error: URL scheme not supported"},
      {"localhost", "WebSocket handshake failed: URL error: URL scheme not supported"},
      {"ws://nonexistent.invalid/", "WebSocket handshake failed: IO error: failed to lookup address information: "},
  };
  Client client;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    EventLog log;
    auto conn = client.open(tc.url, log);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().starts_with(tc.error)) << conn.error();
    EXPECT_TRUE(log.events().empty());
  }

  // An unsupported scheme with an explicit port connects first, then fails the same way.
  RawPeer peer([](RawConn& c) { c.wait_eof(5s); });
  EventLog log;
  auto conn = client.open("http://127.0.0.1:" + std::to_string(peer.port()) + "/", log);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "WebSocket handshake failed: URL error: URL scheme not supported");
  peer.join();
  EXPECT_TRUE(peer.accepted());

  // A refused port names the operating system's text.
  const std::uint16_t dead = [] {
    RawPeer p([](RawConn&) {});
    return p.port();
  }();
  auto refused = client.open("ws://127.0.0.1:" + std::to_string(dead), log);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "WebSocket handshake failed: IO error: Connection refused (os error 111)");

  // A header value with a byte of 0x80 or above fails once connected.
  RawPeer utf8([](RawConn& c) { c.wait_eof(5s); });
  OpenRequest req;
  req.url = utf8.url();
  req.headers = {{"x-name", "caf\xc3\xa9"}};
  auto bad = client.open(req, log);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "WebSocket handshake failed: UTF-8 encoding error");
}

// A header that cannot be written fails the connect before anything is connected: the opening
// would otherwise go out without it (a bearer token among them).
TEST(WsHandshake, HeaderThatCannotBeSentFailsTheConnect) {
  RawPeer peer([](RawConn& c) { c.wait_eof(3s); });
  Client client;
  EventLog log;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> subprotocols;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"Authorization", "Bearer abc\r\nX-Injected: 1"}}, {}, "invalid header value for \"Authorization\""},
      {{{"X-A", "1"}, {"X-Nul", std::string("a\0b", 3)}}, {}, "invalid header value for \"X-Nul\""},
      {{{"X-Ctl", "a\x01"}}, {}, "invalid header value for \"X-Ctl\""},
      {{{"Bad Name", "v"}}, {}, "invalid header name \"Bad Name\""},
      {{}, {"chat\nx"}, "invalid header value for \"Sec-WebSocket-Protocol\""},
  };
  for (const auto& c : cases) {
    OpenRequest req;
    req.url = peer.url();
    req.headers = c.headers;
    req.subprotocols = c.subprotocols;
    auto conn = client.open(req, log);
    ASSERT_FALSE(conn) << c.error;
    EXPECT_EQ(conn.error(), "WebSocket handshake failed: " + c.error);
  }
  EXPECT_TRUE(log.events().empty());
  EXPECT_FALSE(peer.accepted());
}

// A server that accepts the connection and never answers the opening request: the opening ends at
// its bound, or at once when its cancel signal fires, and the socket is closed either way.
TEST(WsHandshake, SilentServerEndsAtTheBoundOrTheCancel) {
  using Clock = std::chrono::steady_clock;
  Client client;
  EventLog log;
  {
    bool closed = false;
    RawPeer silent([&](RawConn& c) {
      c.read_request();
      closed = c.wait_eof(10s);
    });
    OpenRequest req;
    req.url = silent.url();
    req.limits.open_timeout = 300ms;
    const auto start = Clock::now();
    auto conn = client.open(req, log);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), "WebSocket handshake failed: timed out after 300ms");
    EXPECT_LT(Clock::now() - start, 5s);
    silent.join();
    EXPECT_TRUE(closed);
  }
  {
    RawPeer silent([&](RawConn& c) { c.wait_eof(10s); });
    OpenRequest req;
    req.url = silent.url();
    req.cancel = std::make_shared<websocket::CancelSignal>();
    std::thread canceller([signal = req.cancel] {
      std::this_thread::sleep_for(300ms);
      signal->fire();
    });
    const auto start = Clock::now();
    auto conn = client.open(req, log);
    canceller.join();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), "WebSocket connect cancelled");
    EXPECT_LT(Clock::now() - start, 5s);
  }
  EXPECT_TRUE(log.events().empty());
}

TEST(WsHandshake, ThroughAnHttpConnectProxyTheCallerNames) {
  // The peer plays the proxy: it reads CONNECT, opens the tunnel, then answers on it itself.
  std::string connect, request;
  RawPeer proxy([&](RawConn& c) {
    connect = c.read_request();
    c.send("HTTP/1.1 200 Connection established\r\n\r\n");
    request = c.accept();
    c.send(frame(0x81, "via proxy") + frame(0x88, close_payload(1000)));
    c.read_frame(2s);
  });
  EventLog log;
  Client client;
  OpenRequest req;
  req.url = "ws://ws.example.test:9000/chat";
  req.proxy = websocket::ProxyTarget{"127.0.0.1", proxy.port(), "Basic dTpw"};
  auto conn = client.open(req, log);
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(log.wait_kind("close"));
  proxy.join();
  EXPECT_EQ(connect, "CONNECT ws.example.test:9000 HTTP/1.1\r\nHost: ws.example.test:9000\r\n"
                     "Proxy-Authorization: Basic dTpw\r\n\r\n");
  EXPECT_TRUE(request.starts_with("GET /chat HTTP/1.1\r\nHost: ws.example.test:9000\r\n")) << request;
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"open", "message", "close"}));

  RawPeer refusing([](RawConn& c) {
    c.read_request();
    c.send("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  });
  req.proxy = websocket::ProxyTarget{"127.0.0.1", refusing.port(), ""};
  auto refused = client.open(req, log);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "WebSocket handshake failed: IO error: the proxy refused the tunnel: HTTP/1.1 407 Proxy Authentication Required");
}

struct FrameCase {
  std::string name;
  std::string bytes;
  std::string error;
  std::uint64_t max_message = websocket::settings::kMaxMessageBytes;
  std::size_t messages_before = 0;
};

TEST(WsReceive, RefusedFramesGiveOneErrorAndEndTheConnection) {
  const std::string big_header = std::string("\x82\x7f\x00\x00\x00\x00\x06\x40\x00\x01", 10);  // 104857601
  const std::vector<FrameCase> cases = {
      {"masked", std::string("\x81\x82\x01\x02\x03\x04\x60\x60", 8),
       "WebSocket protocol error: Received a masked frame from server"},
      {"reserved bits", std::string("\xc1\x00", 2), "WebSocket protocol error: Reserved bits are non-zero"},
      {"data opcode", std::string("\x83\x00", 2), "WebSocket protocol error: Unknown data frame type: 3"},
      {"control opcode", std::string("\x8b\x00", 2), "WebSocket protocol error: Unknown control frame type: 11"},
      {"fragmented ping", std::string("\x09\x00", 2), "WebSocket protocol error: Fragmented control frame"},
      {"big ping", frame(0x89, std::string(126, 'p')),
       "WebSocket protocol error: Control frame too big (payload must be 125 bytes or less)"},
      {"lone continuation", frame(0x80, "x"), "WebSocket protocol error: Continue frame but nothing to continue"},
      {"bad utf-8", frame(0x81, "ok\xff\xfe"), "UTF-8 encoding error"},
      {"bad utf-8 across fragments", frame(0x01, "\xc3") + frame(0x80, "("), "UTF-8 encoding error"},
      {"one-byte close", frame(0x88, "\x03"), "WebSocket protocol error: Invalid close sequence"},
      {"over the cap", frame(0x82, std::string(1001, 'b')), "Space limit exceeded: Message too long: 1001 > 1000", 1000},
      {"over the cap in fragments", frame(0x02, std::string(600, 'b')) + frame(0x80, std::string(401, 'b')),
       "Space limit exceeded: Message too long: 1001 > 1000", 1000},
      {"over the real cap", big_header, "Space limit exceeded: Message too long: 104857601 > 104857600"},
      {"reset", "", "WebSocket protocol error: Connection reset without closing handshake"},
      {"message then refusal", frame(0x81, "ok") + std::string("\xc1\x00", 2),
       "WebSocket protocol error: Reserved bits are non-zero", websocket::settings::kMaxMessageBytes, 1},
  };
  Client client;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    bool ended = false;
    RawPeer peer([&](RawConn& c) {
      c.accept();
      if (tc.bytes.empty()) return;  // the TCP stream ends without a close frame
      c.send(tc.bytes);
      ended = c.wait_eof(5s);
    });
    EventLog log;
    OpenRequest req;
    req.url = peer.url();
    req.limits.max_message = tc.max_message;
    auto conn = client.open(req, log);
    ASSERT_TRUE(conn) << conn.error();
    auto error = log.wait_kind("error");
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["error"], tc.error);
    peer.join();
    if (!tc.bytes.empty()) {
      EXPECT_TRUE(ended) << "the client did not end the connection";
    }
    std::this_thread::sleep_for(50ms);
    const auto events = log.events();
    ASSERT_EQ(events.size(), 2 + tc.messages_before);
    EXPECT_EQ(events.back()["kind"], "error");
    EXPECT_FALSE((*conn)->sender.send(WsOutgoing::text("late"))) << "the writer outlived the connection";
  }
}

TEST(WsReceive, PeerCloseIsReportedAndAnsweredAtOnce) {
  struct Case {
    std::string name;
    std::string payload;
    Json code;
    Json reason;
    std::uint16_t answer;
  };
  const std::vector<Case> cases = {
      {"normal", close_payload(1000, "bye"), 1000, "bye", 1000},
      {"code without reason", close_payload(4000), 4000, "", 4000},
      {"no payload", "", nullptr, nullptr, 1000},
      {"reserved 1005", close_payload(1005), 1002, "Protocol violation", 1002},
      {"5000", close_payload(5000, "x"), 1002, "Protocol violation", 1002},
      {"999", close_payload(999), 1002, "Protocol violation", 1002},
      {"2999", close_payload(2999), 1002, "Protocol violation", 1002},
  };
  Client client;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<ClientFrame> answer;
    RawPeer peer([&](RawConn& c) {
      c.accept();
      c.send(frame(0x88, tc.payload));
      answer = c.read_frame(2s);  // flushed at once, not with a later write
    });
    EventLog log;
    auto conn = client.open(peer.url(), log);
    ASSERT_TRUE(conn) << conn.error();
    auto close = log.wait_kind("close");
    ASSERT_TRUE(close);
    EXPECT_EQ((*close)["code"], tc.code);
    EXPECT_EQ((*close)["reason"], tc.reason);
    EXPECT_EQ((*close)["error"], nullptr);
    peer.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->opcode, 8u);
    EXPECT_TRUE(answer->masked);
    ASSERT_GE(answer->payload.size(), 2u);
    EXPECT_EQ((std::uint8_t(answer->payload[0]) << 8) | std::uint8_t(answer->payload[1]), tc.answer);
    EXPECT_EQ(log.kinds(), (std::vector<std::string>{"open", "close"}));
    EXPECT_FALSE((*conn)->sender.send(WsOutgoing::text("late")));
  }
}

TEST(WsReceive, PingIsAnsweredWithoutEvent) {
  std::optional<ClientFrame> pong;
  RawPeer peer([&](RawConn& c) {
    c.accept();
    c.send(frame(0x89, "hi"));
    pong = c.read_frame(2s);
    c.send(frame(0x81, "after") + frame(0x82, "") + frame(0x88, close_payload(1000)));
    c.read_frame(2s);
  });
  EventLog log;
  Client client;
  auto conn = client.open(peer.url(), log);
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(log.wait_kind("close"));
  peer.join();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10u);
  EXPECT_EQ(pong->payload, "hi");
  const auto events = log.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1]["data"], "after");
  EXPECT_EQ(events[1]["msg_type"], "text");
  EXPECT_EQ(events[1]["direction"], "in");
  EXPECT_EQ(events[2]["msg_type"], "binary");
  EXPECT_EQ(events[2]["data"], "");
}

TEST(WsReceive, MessageOfExactlyTheRealCapIsReported) {
  const std::size_t cap = websocket::settings::kMaxMessageBytes;
  RawPeer peer([&](RawConn& c) {
    c.accept();
    c.send(frame(0x81, std::string(cap, 'a')));
    c.send(frame(0x88, close_payload(1000)));
    c.read_frame(10s);
  });
  EventLog log;
  Client client;
  auto conn = client.open(peer.url(), log);
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(log.wait_kind("close", 30s));
  peer.join();
  const auto events = log.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["data"].get_ref<const std::string&>().size(), cap);
}

struct CloseCase {
  std::string name;
  std::optional<WsOutgoing> close;  // none: the connection is only cancelled
  std::string payload;              // the close frame's payload on the wire
};

TEST(WsWrite, QueuedMessagesThenTheCloseFrame) {
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xc3\xa9";
    return s;
  }();
  const std::vector<CloseCase> cases = {
      {"default close", WsOutgoing::close(1000, ""), close_payload(1000)},
      {"code and reason", WsOutgoing::close(4000, "done"), close_payload(4000, "done")},
      {"reserved code sent as given", WsOutgoing::close(1005, ""), close_payload(1005)},
      {"long reason cut at a character", WsOutgoing::close(1000, accents), close_payload(1000, accents.substr(0, 122))},
      {"cancel without close item", std::nullopt, ""},
  };
  Client client;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<ClientFrame> frames;
    RawPeer peer([&](RawConn& c) {
      c.accept();
      while (auto f = c.read_frame(5s)) {
        frames.push_back(*f);
        if (f->opcode == 8) break;
      }
      c.send(frame(0x88, close_payload(1000)));  // answered; a server ends the TCP stream first
    });
    EventLog log;
    auto conn = client.open(peer.url(), log);
    ASSERT_TRUE(conn) << conn.error();
    auto& c = **conn;
    ASSERT_TRUE(c.sender.send(WsOutgoing::text("a")));
    ASSERT_TRUE(c.sender.send(WsOutgoing::binary(std::string("\x00\x01", 2))));
    ASSERT_TRUE(c.sender.send(WsOutgoing::text("c")));
    if (tc.close) {
      ASSERT_TRUE(c.sender.send(*tc.close));
    }
    c.cancel->fire();
    peer.join();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].opcode, 1u);
    EXPECT_EQ(frames[0].payload, "a");
    EXPECT_EQ(frames[1].opcode, 2u);
    EXPECT_EQ(frames[1].payload, std::string("\x00\x01", 2));
    EXPECT_EQ(frames[2].payload, "c");
    EXPECT_EQ(frames[3].opcode, 8u);
    EXPECT_EQ(frames[3].payload, tc.payload);
    for (const auto& f : frames) {
      EXPECT_TRUE(f.masked);
      EXPECT_TRUE(f.fin);
    }
    EXPECT_FALSE(c.sender.send(WsOutgoing::text("late")));
    // After the cancel the loop ends without an event of its own.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.kinds(), std::vector<std::string>{"open"});
  }
}

TEST(WsWrite, DiscardedConnectionClosesWithoutCode) {
  std::optional<ClientFrame> close;
  RawPeer peer([&](RawConn& c) {
    c.accept();
    close = c.read_frame(5s);
    c.send(frame(0x88, ""));
  });
  EventLog log;
  Client client;
  auto conn = client.open(peer.url(), log);
  ASSERT_TRUE(conn) << conn.error();
  conn->reset();  // the last owner drops it
  peer.join();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8u);
  EXPECT_EQ(close->payload, "");
}

TEST(WsWrite, SilentPeerIsCutAfterTheCloseWait) {
  bool ended = false;
  RawPeer peer([&](RawConn& c) {
    c.accept();
    c.read_frame(5s);        // our close frame; never answered
    ended = c.wait_eof(5s);  // the client shuts the socket after its close wait
  });
  EventLog log;
  Client client;
  OpenRequest req;
  req.url = peer.url();
  req.limits.close_wait = 200ms;
  auto conn = client.open(req, log);
  ASSERT_TRUE(conn) << conn.error();
  const auto start = std::chrono::steady_clock::now();
  (*conn)->cancel->fire();
  peer.join();
  EXPECT_TRUE(ended);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(log.kinds(), std::vector<std::string>{"open"});
}

}  // namespace
}  // namespace korvelan::ws_test
