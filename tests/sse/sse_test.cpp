#include <gtest/gtest.h>

#include "core/src/http/sse.hpp"

using korvelan::http::SseEvent;
using korvelan::http::SseParser;
namespace http = korvelan::http;

namespace {

struct Feed {
  std::vector<SseEvent> events;  // from the chunks
  std::optional<SseEvent> last;  // from the final finish_sse_event
  bool operator==(const Feed&) const = default;
};

Feed feed(const std::vector<std::string_view>& chunks) {
  SseParser p;
  Feed r;
  for (auto c : chunks) {
    auto evs = http::parse_sse_chunk(p, c);
    r.events.insert(r.events.end(), evs.begin(), evs.end());
  }
  r.last = http::finish_sse_event(p);
  return r;
}

std::string with_line_ends(std::string_view lf_text, std::string_view end) {
  std::string out;
  for (char c : lf_text) {
    if (c == '\n') out += end;
    else out.push_back(c);
  }
  return out;
}

SseEvent ev(std::string event, std::string data, std::optional<std::string> id = std::nullopt) {
  return {std::move(event), std::move(data), std::move(id)};
}

std::string print(const Feed& r) {
  std::string s;
  for (const auto& e : r.events) s += "[" + e.event + "|" + e.data + "|" + (e.id ? *e.id : "-") + "]";
  if (r.last) s += " last [" + r.last->event + "|" + r.last->data + "]";
  return s;
}

}  // namespace

// Each stream (written with LF line ends) gives the same events whole, cut into two chunks at
// every position, and with its line ends written as CR LF.
TEST(Sse, EventsAreTheSameForEverySplitAndLineEnd) {
  const std::string bom = "\xef\xbb\xbf";
  struct Case {
    std::string stream;
    std::vector<SseEvent> events;
    std::optional<SseEvent> last;
  };
  const std::vector<Case> cases = {
      {"data: a\n\n", {ev("message", "a")}, {}},
      {"data: a\ndata: b\n\n", {ev("message", "a\nb")}, {}},
      {"data:  x\n\n", {ev("message", " x")}, {}},
      {"data:\ttab\n\n", {ev("message", "\ttab")}, {}},
      {"data\n\ndata:\n\n", {ev("message", ""), ev("message", "")}, {}},
      {"event: ping\n\ndata: m\n\n", {ev("message", "m")}, {}},
      {"event:\ndata: x\n\n", {ev("", "x")}, {}},
      {"event: a\nevent: b\ndata: x\n\n", {ev("b", "x")}, {}},
      {"id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n", {ev("message", "a", "7"), ev("message", "b", "7"), ev("message", "c", "")}, {}},
      {"data: a\nid: 3\n\n", {ev("message", "a", "3")}, {}},
      {": comment\nretry: 100\ndata: x\n: more\n\n", {ev("message", "x")}, {}},
      {"Data: x\n data: y\ndata: z\n\n", {ev("message", "z")}, {}},
      {bom + "data: x\n\ndata: y\n\n", {ev("message", "y")}, {}},
      {"data: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n\n", {ev("message", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")}, {}},
      {"data: \xff\xfe ok\n\n", {ev("message", "\xef\xbf\xbd\xef\xbf\xbd ok")}, {}},
      {"data: tail\n", {}, ev("message", "tail")},
      {"data: a\n\ndata: never", {ev("message", "a")}, {}},
      {"data: 1\n\n\n\ndata: 2\n\n", {ev("message", "1"), ev("message", "2")}, {}},
  };
  for (const auto& c : cases) {
    const Feed want{c.events, c.last};
    for (std::string_view end : {"\n", "\r\n"}) {
      const std::string s = with_line_ends(c.stream, end);
      ASSERT_EQ(feed({s}), want) << s << " gave " << print(feed({s}));
      for (std::size_t cut = 0; cut <= s.size(); ++cut) {
        const std::string_view v(s);
        ASSERT_EQ(feed({v.substr(0, cut), v.substr(cut)}), want) << s << " cut at " << cut;
      }
      std::vector<std::string_view> bytes;
      for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(std::string_view(s).substr(i, 1));
      ASSERT_EQ(feed(bytes), want) << s << " byte by byte";
    }
  }
}

TEST(Sse, CarriageReturnsOnlyEndLinesBeforeALineFeed) {
  // CR alone never ends a line: nothing completes.
  EXPECT_EQ(feed({"data: a\r\rdata: b\r\r"}), Feed{});
  // Of CR CR LF one CR stays in the value; a line of CR LF only is blank.
  EXPECT_EQ(feed({"data: a\r\r\n\r\n"}), (Feed{{ev("message", "a\r")}, {}}));
  // A CR in the middle stays part of the value.
  EXPECT_EQ(feed({"data: a\rb\n\n"}), (Feed{{ev("message", "a\rb")}, {}}));
}

TEST(Sse, ParserStateBetweenCalls) {
  SseParser p;
  EXPECT_TRUE(http::parse_sse_chunk(p, "").empty());
  EXPECT_TRUE(http::parse_sse_chunk(p, "id: 1\nevent: x\ndata: par").empty());
  EXPECT_EQ(p.buffer, "data: par");  // one unfinished line is kept
  EXPECT_EQ(p.last_id, "1");
  EXPECT_EQ(http::parse_sse_chunk(p, "t\n\n"), std::vector<SseEvent>{ev("x", "part", "1")});
  EXPECT_TRUE(p.buffer.empty());
  EXPECT_TRUE(p.data_lines.empty());
  EXPECT_FALSE(p.event_type);
  // A blank line without data drops the event type but keeps the id.
  http::parse_sse_chunk(p, "event: y\n\n");
  EXPECT_FALSE(p.event_type);
  EXPECT_EQ(http::finish_sse_event(p), std::nullopt);
  EXPECT_EQ(http::parse_sse_chunk(p, "data: z\n\n"), std::vector<SseEvent>{ev("message", "z", "1")});
}
