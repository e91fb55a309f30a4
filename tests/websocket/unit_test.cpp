// URI reading, the frame guard's byte handling and the event JSON, without any network.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/websocket/event.hpp"
#include "platform/websocket/frame_guard.hpp"
#include "platform/websocket/header_set.hpp"
#include "platform/websocket/uri.hpp"

namespace korvelan::websocket {
namespace {

// Names keep the place they were first set in, whatever their case; a later value replaces the
// earlier one there. Setting many names takes linear time (a list searched on every set took
// seconds for this many).
TEST(WsHeaderSet, OrderReplacementAndLinearTime) {
  // Names are stored lower-cased, so "x-a" below replaces the value of "X-A" in its first slot and
  // does not add a third field.
  HeaderSet h;
  h.set("X-A", "1");
  h.set("Origin", "o");
  h.set("x-a", "2");
  h.set("X-\xC3\x84", "3");  // only A-Z are folded
  EXPECT_EQ(h.fields, (std::vector<std::pair<std::string, std::string>>{{"x-a", "2"}, {"origin", "o"}, {"x-\xC3\x84", "3"}}));
  ASSERT_NE(h.get("origin"), nullptr);
  EXPECT_EQ(*h.get("origin"), "o");
  // Lookup is not folded: get matches the stored lower-case name exactly, so the capitalised form
  // finds nothing.
  EXPECT_EQ(h.get("Origin"), nullptr) << "looked up by its lower-case name";

  constexpr int kNames = 100'000;
  HeaderSet many;
  const auto start = std::chrono::steady_clock::now();
  // The second round sets the same 100,000 names again with value "1", so every set is a
  // replacement and the count must stay at kNames.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kNames; ++i) many.set("X-Header-" + std::to_string(i), std::to_string(round));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(many.fields.size(), static_cast<std::size_t>(kNames));
  EXPECT_EQ(many.fields.front(), (std::pair<std::string, std::string>{"x-header-0", "1"}));
  EXPECT_EQ(many.fields.back(), (std::pair<std::string, std::string>{"x-header-99999", "1"}));
  EXPECT_LT(took, std::chrono::seconds(5))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// Each accepted text gives host, optional port, Host header, request target and scheme. A port
// appears only when it is written, and the target defaults to "/" and gains it before a bare
// query. User info is dropped. An IPv6 host loses its brackets except in the Host header.
// "localhost:80" parses with an empty scheme.
TEST(WsUri, Table) {
  struct Case {
    std::string text;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string host_header;
    std::string target;
    std::string scheme;
  };
  const std::vector<Case> ok = {
      {"ws://example.com", "example.com", std::nullopt, "example.com", "/", "ws"},
      {"wss://example.com:8443/p/q?x=1", "example.com", 8443, "example.com:8443", "/p/q?x=1", "wss"},
      {"ws://u:p@h:1/", "h", 1, "h:1", "/", "ws"},
      {"ws://h?q", "h", std::nullopt, "h", "/?q", "ws"},
      {"ws://[::1]:9/x", "::1", 9, "[::1]:9", "/x", "ws"},
      {"localhost:80", "localhost", 80, "localhost:80", "/", ""},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.text);
    auto u = parse_ws_uri(c.text);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->host_header, c.host_header);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->scheme, c.scheme);
  }
  // Each rejected text maps to one exact message. The NUL case passes its length, 30, so the
  // string keeps the NUL byte and the "@localhost:2/" after it, where the plain constructor would
  // stop at the NUL.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "HTTP format error: empty string"},
      {std::string(65535, 'a'), "HTTP format error: uri too long"},
      {"ws://h/\x01", "HTTP format error: invalid uri character"},
      {std::string("ws://127.0.0.1:1\0@localhost:2/", 30), "HTTP format error: invalid uri character"},
      {"ws://h/caf\xc3\xa9", "HTTP format error: invalid uri character"},
      {"ws://", "HTTP format error: invalid format"},
      {"ws:///path", "HTTP format error: invalid format"},
      {std::string(65, 'a') + "://h", "HTTP format error: scheme too long"},
      {"ws://h:8x", "HTTP format error: invalid port"},
      {"ws://h:70000", "HTTP format error: invalid port"},
      {"ws://a@b@c", "HTTP format error: invalid authority"},
      {"ws://[::1", "HTTP format error: invalid authority"},
      {"host/path", "HTTP format error: invalid format"},
      {"/path", "URL error: No host name in the URL"},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text.substr(0, 40));
    auto u = parse_ws_uri(text);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), error);
  }
}

// Feeds bytes to a guard in pieces of `step` bytes and collects what it hands on.
std::string pass(FrameGuard& g, std::string_view bytes, std::size_t step) {
  // Each round writes n bytes into the space prepare gives and commits them, then takes everything
  // ready() reports. Bytes the guard holds back, such as a partial frame header, come out in a
  // later round or not at all.
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    const std::size_t n = std::min(step, bytes.size() - at);
    std::memcpy(g.prepare(n), bytes.data() + at, n);
    g.commit(n);
    std::string chunk(g.ready(), '\0');
    chunk.resize(g.take(chunk.data(), chunk.size()));
    out += chunk;
  }
  return out;
}

// Frames are read only after a 101 answer, so the frame tests put this in front of their bytes.
const std::string kAnswer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";

TEST(WsFrameGuard, PassesValidStreamsWhateverTheSplit) {
  // The stream holds a final text frame "hi", a text message split as "h" and "i" with an empty
  // ping between its fragments, a 256-byte binary frame in the 16-bit length form, and a close
  // with code 0x03e8 = 1000.
  const std::string frames = kAnswer + std::string("\x81\x02hi", 4) + std::string("\x01\x01h\x89\x00\x80\x01i", 8) +
                             std::string("\x82\x7e\x01\x00", 4) + std::string(256, 'x') + std::string("\x88\x02\x03\xe8", 4);
  // Steps 1, 3 and 7 cut headers and frame headers at many offsets; 4096 delivers the whole stream
  // at once.
  for (std::size_t step : {1u, 3u, 7u, 4096u}) {
    SCOPED_TRACE(step);
    // The constructor argument is the message size limit, as the "1001 > 1000" refusal below
    // shows; 256 bytes stay under it.
    FrameGuard g(1000);
    EXPECT_EQ(pass(g, frames, step), frames);
    EXPECT_FALSE(g.failed());
    EXPECT_TRUE(g.close_received());
    EXPECT_FALSE(g.close_rewritten());
  }
}

TEST(WsFrameGuard, LeavesOtherAnswersAlone) {
  // A refused upgrade's body is not read as frames.
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n\xc1\x00";
  FrameGuard g(1000);
  EXPECT_EQ(pass(g, answer, 5), answer);
  EXPECT_FALSE(g.failed());
}

TEST(WsFrameGuard, StopsAtTheRefusedFrame) {
  FrameGuard g(1000);
  const std::string ok = kAnswer + std::string("\x81\x02hi", 4);
  // The next frame declares 0x03e9 = 1001 bytes, one over the limit. The output ends just before
  // that frame's header, so nothing of the refused frame is handed on.
  EXPECT_EQ(pass(g, ok + std::string("\x82\x7e\x03\xe9", 4) + std::string(1001, 'x'), 2), ok);
  EXPECT_TRUE(g.failed());
  EXPECT_EQ(g.error(), "Space limit exceeded: Message too long: 1001 > 1000");
}

TEST(WsFrameGuard, RefusalsTheClientWouldWordOtherwise) {
  // The first two cases are a new text frame where a continuation belongs and a close whose reason
  // bytes ff fe are not UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\x01\x01" "a\x81\x01" "b", 6), "WebSocket protocol error: Expected a continuation frame"},
      {std::string("\x88\x04\x03\xe8\xff\xfe", 6), "UTF-8 encoding error"},
      {std::string("\x01\x01\xe2\x80\x00", 5), "UTF-8 encoding error"},  // the message ends inside a character
      {std::string("\x81\x03\xed\xa0\x80", 5), "UTF-8 encoding error"},  // a surrogate
      {std::string("\x81\x02\xc0\xaf", 4), "UTF-8 encoding error"},      // an overlong form
  };
  for (const auto& [bytes, error] : cases) {
    FrameGuard g(1000);
    pass(g, kAnswer + bytes, 1);
    EXPECT_TRUE(g.failed()) << error;
    EXPECT_EQ(g.error(), error);
  }
  // Characters split across frames and reads are fine.
  FrameGuard split(1000);
  // A text frame, a continuation and a final continuation each carry one byte of a three-byte
  // character, and the last also carries "!".
  const std::string ok = kAnswer + std::string("\x01\x01\xe2\x00\x01\x80\x80\x02\xac!", 10);
  EXPECT_EQ(pass(split, ok, 1), ok);
  EXPECT_FALSE(split.failed());
}

TEST(WsFrameGuard, LongLengthFormsAreShortened) {
  FrameGuard g(1000);
  const std::string longer = std::string("\x82\x7e\x00\x03", 4) + "abc" +
                             std::string("\x82\x7f\x00\x00\x00\x00\x00\x00\x01\x00", 10) + std::string(256, 'x');
  const std::string shorter = std::string("\x82\x03", 2) + "abc" + std::string("\x82\x7e\x01\x00", 4) + std::string(256, 'x');
  // The 16-bit form holding 3 and the 64-bit form holding 256 are each rewritten to the shortest
  // form that fits: 3 in the second byte, 256 in two length bytes. Payloads are unchanged.
  EXPECT_EQ(pass(g, kAnswer + longer, 3), kAnswer + shorter);
  EXPECT_FALSE(g.failed());
}

TEST(WsFrameGuard, RewritesForbiddenCloseCodesUnlessAnsweringOurClose) {
  // This close carries code 0x1388 = 5000 and reason "ab". The replacement has code 0x03ea = 1002
  // and length 0x14 = 20, which is the 2 code bytes plus the 18 of "Protocol violation".
  const std::string close5000 = std::string("\x88\x04\x13\x88" "ab", 6);
  const std::string rewritten = std::string("\x88\x14\x03\xea", 4) + "Protocol violation";
  for (std::size_t step : {1u, 100u}) {
    FrameGuard g(1000);
    EXPECT_EQ(pass(g, kAnswer + close5000 + "tail", step), kAnswer + rewritten + "tail");
    EXPECT_TRUE(g.close_rewritten());
  }
  FrameGuard answering(1000);
  // After set_close_sent, the peer's close is taken as the answer to ours and passed on as sent,
  // code 5000 included.
  answering.set_close_sent();
  EXPECT_EQ(pass(answering, kAnswer + close5000, 100), kAnswer + close5000);
  EXPECT_FALSE(answering.close_rewritten());

  // The refused values sit beside the edges of the accepted ones: 999 below 1000, 1004 to 1006
  // between 1003 and 1007, 1014 to 2999 between 1013 and 3000, and 5000 past 4999.
  for (std::uint16_t code : {999, 1004, 1005, 1006, 1014, 1015, 1016, 2999, 5000, 65535})
    EXPECT_FALSE(FrameGuard::close_code_allowed(code)) << code;
  for (std::uint16_t code : {1000, 1003, 1007, 1013, 3000, 4999}) EXPECT_TRUE(FrameGuard::close_code_allowed(code)) << code;
}

TEST(WsEvent, JsonForms) {
  // In every form below, the keys come in the same order, and fields the kind does not use are
  // empty strings or null.
  WsEvent open = ws_open_event(-5);
  open.ts = 12;
  EXPECT_EQ(to_json_text(open),
            R"({"request_id":-5,"kind":"open","direction":"","msg_type":"","data":"","code":null,"reason":null,"ts":12,"error":null})");

  WsEvent msg = ws_message_event(1, "text", "a\"b\n\x01\xc3\xa9");
  msg.ts = 0;
  EXPECT_EQ(to_json_text(msg),
            "{\"request_id\":1,\"kind\":\"message\",\"direction\":\"in\",\"msg_type\":\"text\","
            "\"data\":\"a\\\"b\\n\\u0001\xc3\xa9\",\"code\":null,\"reason\":null,\"ts\":0,\"error\":null}");

  WsEvent close = ws_close_event(2, 4000, std::string());
  close.ts = 0;
  EXPECT_EQ(to_json_text(close),
            R"({"request_id":2,"kind":"close","direction":"","msg_type":"","data":"","code":4000,"reason":"","ts":0,"error":null})");
  // An empty reason writes "" above, while nullopt for code and reason writes null.
  WsEvent bare = ws_close_event(2, std::nullopt, std::nullopt);
  EXPECT_TRUE(to_json(bare)["code"].is_null());
  EXPECT_TRUE(to_json(bare)["reason"].is_null());

  WsEvent err = ws_error_event(3, "boom");
  EXPECT_EQ(to_json(err)["error"], "boom");
  EXPECT_EQ(to_json(err)["kind"], "error");
  EXPECT_EQ(ws_out_event(4, "binary", "AAE=").direction, "out");

  using namespace std::chrono;
  // Times before the epoch give 0, and nanoseconds are truncated: 1,500,999,999 ns gives 1500 ms,
  // not 1501.
  EXPECT_EQ(epoch_ms(system_clock::time_point(seconds(-10))), 0);
  EXPECT_EQ(epoch_ms(system_clock::time_point(nanoseconds(1'500'999'999))), 1500);
}

TEST(WsEvent, FailedBroadcastIsOnlyReported) {
  EmitFn throwing = [](std::string_view, const nlohmann::ordered_json&) { throw std::runtime_error("no window"); };
  // The emitter's exception does not leave emit_ws_event; it becomes a false result.
  EXPECT_FALSE(emit_ws_event(throwing, ws_open_event(1)));
  std::string seen;
  EmitFn ok = [&](std::string_view name, const nlohmann::ordered_json&) { seen = name; };
  EXPECT_TRUE(emit_ws_event(ok, ws_open_event(1)));
  EXPECT_EQ(seen, "websocket-event");
}

}  // namespace
}  // namespace korvelan::websocket
