// The server-event listener against the fake server's event stream: "update" events wake the
// engine, a dropped stream and a refused token are retried after the pause, logout ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_server.hpp"
#include "sync/api_client.hpp"
#include "sync/sse_client.hpp"

namespace ksync = korvelan::sync;
using namespace std::chrono_literals;

namespace {

class Listener : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.running()); }
  int streams() { return fake_.control("streams")["streams"].get<int>(); }
  template <class F>
  bool eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }
  void start(ksync::AccessTokenSource token) {
    options_.reconnect_delay = 300ms;
    options_.wake = wake_;
    task_ = std::jthread([this, token](std::stop_token st) { ksync::sse_client_run(fake_.url() + "/", token, options_, st); });
  }
  sync_test::FakeServer fake_;
  std::shared_ptr<korvelan::runtime::WakeSignal> wake_ = std::make_shared<korvelan::runtime::WakeSignal>();
  ksync::SseOptions options_;
  std::jthread task_;
};

TEST_F(Listener, UpdateEventsWakeTheEngineAndADroppedStreamReconnectsAfterThePause) {
  start([] { return std::optional<std::string>("tok"); });
  ASSERT_TRUE(eventually([&] { return streams() == 1; }));
  auto log = fake_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["url"], "/workspaces/events");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(log[0]["headers"]["accept"], "*/*");

  // A post of updates by another member announces itself on the stream.
  fake_.control("seed", {{"workspaces", {{{"uuid", "w1"}, {"name", "W"}, {"org_uuid", "o"}}}}});
  auto client = ksync::new_sync_api_client(fake_.url());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->post_updates("tok", "w1", {{0, 0}}, std::nullopt).has_value());
  EXPECT_TRUE(wake_->wait_for(3s));
  // Other events, and data lines naming "update", wake nothing.
  fake_.control("event", {{"text", "event: other\r\ndata: update\r\n\r\n"}});
  EXPECT_FALSE(wake_->wait_for(200ms));
  fake_.control("event", {{"text", "event: update\r\n\r\n"}});
  EXPECT_TRUE(wake_->wait_for(3s));

  const auto dropped = std::chrono::steady_clock::now();
  EXPECT_EQ(fake_.control("drop_streams")["dropped"], 1);
  ASSERT_TRUE(eventually([&] { return streams() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 250ms);
  fake_.control("event", {{"text", "event: update\n\n"}});
  EXPECT_TRUE(wake_->wait_for(3s));

  // Logout ends the task while its stream is open, without another request.
  const auto requests = fake_.log().size();
  task_.request_stop();
  task_.join();
  EXPECT_EQ(fake_.log().size(), requests);
}

TEST_F(Listener, ARefusedTokenIsReadAgainAtTheNextAttempt) {
  std::atomic<int> reads{0};
  start([&]() -> std::optional<std::string> {
    const int n = ++reads;
    if (n == 1) return std::nullopt;                   // not signed in yet
    return std::string(n < 4 ? "expired" : "tok");     // 401 twice, then the renewed token
  });
  ASSERT_TRUE(eventually([&] { return streams() == 1; }));
  EXPECT_EQ(reads.load(), 4);
  int refused = 0;
  for (const auto& r : fake_.log()) refused += r["headers"]["authorization"] == "Bearer expired";
  EXPECT_EQ(refused, 2);
}

}  // namespace
