// The engine's back-off bookkeeping with its real timings and the event-stream block parser.
#include <gtest/gtest.h>

#include "sync/engine_loop.hpp"
#include "sync/sse_client.hpp"

namespace ksync = korvelan::sync;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(EngineBackoff, DoublesFromTheThirdUnproductiveCycleUpToTheFocusCap) {
  const ksync::EngineTimings t;  // the real values: 7 s base, caps 30 s and 300 s
  ksync::BackoffState b;
  b.reset(t);
  std::vector<long> unfocused;
  for (int i = 0; i < 9; ++i) {
    b.count_unproductive(false, t);
    unfocused.push_back(std::chrono::duration_cast<seconds>(b.delay).count());
  }
  EXPECT_EQ(unfocused, (std::vector<long>{7, 7, 14, 28, 56, 112, 224, 300, 300}));
  // A count made while focused brings a long delay down to the focused cap.
  b.count_unproductive(true, t);
  EXPECT_EQ(b.delay, seconds(30));
  b.reset(t);
  EXPECT_EQ(b.delay, seconds(7));
  EXPECT_EQ(b.unproductive_cycles, 0u);
  for (int i = 0; i < 6; ++i) b.count_unproductive(true, t);
  EXPECT_EQ(b.delay, seconds(30));
  b.unproductive_cycles = UINT32_MAX;
  b.count_unproductive(false, t);
  EXPECT_EQ(b.unproductive_cycles, UINT32_MAX);
}

TEST(EventStreamParser, CountsUpdateBlocksByTheirLastEventName) {
  struct Case {
    std::vector<std::string> chunks;
    std::size_t updates;
  } cases[] = {
      {{"event:update\n\n"}, 1},
      {{"event:  update \t\n\n"}, 1},
      {{"event: updates\n\n", "event: Update\n\n", "data: update\n\n", "event: upd\n\n"}, 0},
      {{"event: update\nevent: other\n\n"}, 0},
      {{"event: other\nevent: update\n\n"}, 1},
      {{"event: update\n\nevent: update\n\n"}, 2},
      {{"event: upd", "ate\n", "\n"}, 1},
      {{"event: update\r\n\r\n"}, 1},
      // CR LF pairs and blank lines split across chunks.
      {{"event: update\r", "\n\r", "\n"}, 1},
      {{"event: update\r\n", "\r\n", "event: update\r\n\r", "\n"}, 2},
      // A multi-byte character split across chunks does not lose the block.
      {{"data: caf\xc3", "\xa9\nevent: update\n\n"}, 1},
      {{": comment\nid: 4\nretry: 10\ndata: x\nevent: update\ndata: y\n\n"}, 1},
  };
  for (const auto& c : cases) {
    ksync::EventStreamParser p;
    std::size_t n = 0;
    for (const auto& ch : c.chunks) n += p.feed(ch);
    EXPECT_EQ(n, c.updates) << ::testing::PrintToString(c.chunks);
  }
  // Text after the last blank line waits for the next chunk.
  ksync::EventStreamParser p;
  EXPECT_EQ(p.feed("event: update\n\nevent: upd"), 1u);
  EXPECT_EQ(p.buffered(), 10u);
  EXPECT_EQ(p.feed("ate\n\n"), 1u);
  EXPECT_EQ(p.buffered(), 0u);
}

TEST(EventStreamParser, AnEndlessBlockIsBoundedAndSkipped) {
  ksync::EventStreamParser p(64);
  EXPECT_EQ(p.feed("event: update\n" + std::string(100, 'x')), 0u);
  EXPECT_LE(p.buffered(), 64u);
  EXPECT_EQ(p.feed(std::string(100, 'y') + "\n\n"), 0u);  // the rest of the long block
  EXPECT_EQ(p.feed("event: update\n\n"), 1u);
}

TEST(EventStreamParser, TheStreamUrlHasNoDoubleSlash) {
  for (const char* base : {"https://api.test", "https://api.test/", "https://api.test//"})
    EXPECT_EQ(ksync::event_stream_url(base), "https://api.test/workspaces/events");
}
