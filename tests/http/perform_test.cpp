// Client::perform and fetch_blocking: the transfer runs on the calling thread with the rules of
// send() (redirect loop, refusals, deadlines, cancellation), against the same local peers.
#include <gtest/gtest.h>

#include <thread>

#include "peers.hpp"

namespace korvelan::test_http {
namespace {

using namespace std::chrono_literals;

// perform takes the handler by reference and has called on_complete before it returns, as the
// first test checks, so take() finds the result already there.
Outcome perform(http::Client& client, http::Request req, std::stop_token stop = {}) {
  auto rec = std::make_shared<Recorder>();
  client.perform(std::move(req), *rec, std::move(stop));
  return rec->take();
}

// Runs the handler's callbacks on the caller's thread, and completes before it returns.
class ThreadCheck : public http::ResponseHandler {
 public:
  // Records the thread each callback ran on, so the test can compare it with its own.
  void on_head(const http::Head&) override { head_thread = std::this_thread::get_id(); }
  void on_complete(std::expected<void, http::Error> r) override {
    done_thread = std::this_thread::get_id();
    ok = r.has_value();
  }
  std::thread::id head_thread, done_thread;
  bool ok = false;
};

// Repeats the engine's checks through perform: versions, default headers, decoding, the ten-hop
// limit and refusals.
TEST(HttpPerform, RunsOnTheCallingThreadWithTheEnginesRules) {
  auto& p = peers();
  http::ClientOptions trusting;
  trusting.system_ca_file = cert_dir() / "ca1.pem";
  auto client = client_with(trusting);
  ThreadCheck check;
  client->perform(get(p.http_url("/echo")), check);
  EXPECT_TRUE(check.ok);
  // Both callbacks ran on the test's own thread.
  EXPECT_EQ(check.head_thread, std::this_thread::get_id());
  EXPECT_EQ(check.done_thread, std::this_thread::get_id());

  auto plain = perform(*client, get(p.http_url("/echo")));
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(plain.json()["version"], "1.1");
  auto tls = perform(*client, get(p.https_url("a.test", "/echo")));
  ASSERT_TRUE(tls.ok()) << tls.error().message;
  EXPECT_EQ(tls.head->version, "2");
  for (const auto& h : tls.json()["headers"])
    if (h[0] == "accept-encoding") {
      EXPECT_EQ(h[1], "gzip,deflate,br");
    }
  // Brotli is decoded on this path too: /br must equal /text.
  EXPECT_EQ(perform(*client, get(p.http_url("/br"))).body, perform(*client, get(p.http_url("/text"))).body);

  auto ten = perform(*client, get(p.http_url("/hops/10")));
  ASSERT_TRUE(ten.ok()) << ten.error().message;
  EXPECT_EQ(ten.head->redirects, 10u);
  EXPECT_EQ(ten.body, "landed");
  auto eleven = perform(*client, get(p.http_url("/hops/11")));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().message, "Maximum (10) redirects followed");

  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    auto o = perform(*client, get(url));
    ASSERT_FALSE(o.ok()) << url;
    EXPECT_EQ(o.error().kind, http::ErrorKind::invalid_request) << url;
  }
  auto bad = get(p.http_url("/echo"));
  bad.headers = {{"X-Inject", "1\r\nX-Evil: 2"}};
  EXPECT_EQ(perform(*client, bad).error().kind, http::ErrorKind::invalid_request);

  // fetch_blocking: the body in one piece, and its cap.
  auto text = http::fetch_blocking(*client, get(p.http_url("/text")), 1 << 20);
  // fetch_blocking returns the whole body in one piece; a 4-byte cap fails with a message naming
  // the cap.
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->body, perform(*client, get(p.http_url("/text"))).body);
  EXPECT_FALSE(text->body.empty());
  auto capped = http::fetch_blocking(*client, get(p.http_url("/text")), 4);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message, "response body exceeded 4 bytes");
  // Neither perform nor fetch_blocking leaves a transfer counted as active.
  EXPECT_EQ(http::active_transfers(), 0u);
}

TEST(HttpPerform, DeadlinesAndCancellation) {
  auto& p = peers();
  auto client = client_with();
  // Deadlines behave as with send: a head timeout within bounds, and a chunk gap that keeps only
  // "first;".
  auto never = get(p.http_url("/never"));
  never.head_timeout = 150ms;
  const auto start = Clock::now();
  auto o = perform(*client, never);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().timeout, http::TimeoutPhase::head);
  EXPECT_GE(o.done_at - start, 150ms);
  EXPECT_LT(o.done_at - start, 2s);

  auto gap = get(p.http_url("/drip?every=400&count=3"));
  gap.chunk_timeout = 150ms;
  auto g = perform(*client, gap);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().timeout, http::TimeoutPhase::chunk);
  EXPECT_EQ(g.body, "first;");

  // Stopped from another thread mid-body: the waiting caller is back at once.
  std::stop_source stop;
  auto rec = std::make_shared<Recorder>();
  Clock::time_point stopped_at;
  // perform blocks the test thread, so the stop must come from another thread. That thread waits
  // for three chunks, then notes the time and stops.
  std::thread stopper([&] {
    rec->wait([](const Outcome& out) { return out.chunks >= 3; });
    stopped_at = Clock::now();
    stop.request_stop();
  });
  client->perform(get(p.http_url("/drip?every=20")), *rec, stop.get_token());
  stopper.join();
  auto c = rec->take();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, http::ErrorKind::cancelled);
  // The blocked caller gets cancelled back within 50 ms of the stop.
  EXPECT_LT(c.done_at - stopped_at, 50ms);

  std::stop_source early;
  early.request_stop();
  auto e = perform(*client, get(p.http_url("/echo")), early.get_token());
  EXPECT_EQ(e.error().kind, http::ErrorKind::cancelled);
  EXPECT_FALSE(e.head);
  // The client goes on serving both ways.
  EXPECT_TRUE(perform(*client, get(p.http_url("/text"))).ok());
  // After cancellations, the same client still serves both the blocking and the sending path.
  EXPECT_TRUE(run(*client, get(p.http_url("/text"))).ok());
  EXPECT_EQ(http::active_transfers(), 0u);
}

// Eight threads each perform five transfers on one client concurrently, 40 in all; each must
// succeed.
TEST(HttpPerform, ManyCallersAtOnce) {
  auto& p = peers();
  auto client = client_with();
  std::atomic<int> good{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        if (perform(*client, get(p.http_url(t % 2 ? "/text" : "/hops/2"))).ok()) ++good;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 40);
  EXPECT_EQ(http::active_transfers(), 0u);
}

// A quick exchange ends on the calling thread before the call returns; one that outlasts its
// share goes on elsewhere (chunks keep arriving after the return) and can still be cancelled.
TEST(HttpPerform, HandOffKeepsQuickExchangesHereAndCarriesLongOnesOn) {
  // With a 10 s share, /echo finishes on this thread before the call returns.
  auto& p = peers();
  auto client = client_with();
  auto quick = std::make_shared<ThreadCheck>();
  client->perform_or_hand_off(get(p.http_url("/echo")), quick, {}, 10s);
  EXPECT_TRUE(quick->ok);
  EXPECT_EQ(quick->done_thread, std::this_thread::get_id());

  std::stop_source stop;
  auto rec = std::make_shared<Recorder>();
  const auto t0 = Clock::now();
  // A 10 ms share is too short for the endless drip, so the transfer is handed off and the call
  // returns well before 2 s.
  client->perform_or_hand_off(get(p.http_url("/drip?every=20")), rec, stop.get_token(), 10ms);
  EXPECT_LT(Clock::now() - t0, 2s);
  // Chunks still arrive after the return, and the stop still ends the handed-off transfer as
  // cancelled.
  ASSERT_TRUE(rec->wait([](const Outcome& o) { return o.chunks >= 3; }));
  stop.request_stop();
  auto o = rec->take();
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().kind, http::ErrorKind::cancelled);
  // The head came before the cancellation, so it stays recorded.
  EXPECT_TRUE(o.head);
}

}  // namespace
}  // namespace korvelan::test_http
