// The exchange of a collection run against the local node peer (tests/http/peer_server.mjs): the
// body limit, with an announced length and while the body streams, and the time limit, which
// bounds the head and every body chunk afresh rather than the whole transfer. Limits are
// test-sized through max_body_bytes and timeout_ms. Last, a run against raw-socket peers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <string>

#include "runner/exchange.hpp"
#include "runner/run_loop.hpp"
#include "http/peers.hpp"
#include "support/raw_peer.hpp"

namespace rn = korvelan::runner;
namespace th = korvelan::test_http;
using korvelan::Result;

namespace {

Result<rn::ExecResponse> send_to_peer(const std::string& path, std::optional<std::uint64_t> max_body,
                                  std::optional<std::uint64_t> timeout_ms = std::nullopt) {
  static auto client = th::client_with();
  rn::HttpExecRequest req;
  req.method = "GET";
  req.url = th::peers().http_url(path);
  req.max_body_bytes = max_body;
  req.timeout_ms = timeout_ms;
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, rn::send_http_request(std::move(req), *client), boost::asio::use_future);
  io.run();
  return done.get();
}

std::string outcome(const Result<rn::ExecResponse>& r) { return r ? "ok " + std::to_string(r->body.size()) : r.error(); }

}  // namespace

TEST(RunExchange, BodyLimitTexts) {
  struct Case {
    std::string path;
    std::uint64_t limit;
    std::string want;
  };
  // /bytes announces its length; /drip streams "first;" and then "chunk1;" (13 bytes in all)
  // without one.
  const std::vector<Case> cases = {
      {"/bytes?n=100", 100, "ok 100"},
      {"/bytes?n=101", 100, "Response body exceeded max_body_bytes (101 > 100)"},
      {"/drip?every=50&count=2", 13, "ok 13"},
      {"/drip?every=50&count=2", 12, "Response body exceeded max_body_bytes (>12)"},
      {"/drip?every=50&count=2", 3, "Response body exceeded max_body_bytes (>3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(send_to_peer(c.path, c.limit)), c.want) << c.path << " limit " << c.limit;
}

TEST(RunExchange, DefaultBodyLimitRefusesAnAnnouncedLengthBeforeReading) {
  // 104,857,601 announced bytes: refused at the head, long before the body could arrive.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(send_to_peer("/bytes?n=104857601", std::nullopt)),
            "Response body exceeded max_body_bytes (104857601 > 104857600)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(RunExchange, TimeLimitBoundsTheHeadAndEachChunk) {
  using namespace std::chrono;
  struct Case {
    std::string path;
    std::optional<std::uint64_t> timeout;
    std::string want;
    milliseconds at_least, below;
  };
  const std::vector<Case> cases = {
      // Chunks every 150 ms for about 750 ms keep a 400 ms limit alive; 0 means no limit.
      {"/drip?every=150&count=6", 400, "ok 41", milliseconds(600), seconds(10)},
      {"/drip?every=150&count=6", 0, "ok 41", milliseconds(600), seconds(10)},
      // One silent gap longer than the limit ends it: after the first chunk, and before the head.
      {"/drip?every=900&count=3", 300, "Request timed out after 300ms", milliseconds(250), milliseconds(880)},
      {"/silent-head", 300, "Request timed out after 300ms", milliseconds(250), seconds(5)},
      {"/never", 300, "Request timed out after 300ms", milliseconds(250), seconds(5)},
  };
  for (const auto& c : cases) {
    const auto start = steady_clock::now();
    EXPECT_EQ(outcome(send_to_peer(c.path, std::nullopt, c.timeout)), c.want) << c.path;
    const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
    EXPECT_GE(took, c.at_least) << c.path;
    EXPECT_LT(took, c.below) << c.path;
  }
}

// A URL that holds a NUL byte, as saved or as interpolated, fails its item before the run jar or a
// client certificate is chosen for it: the jar's cookie for localhost never reaches 127.0.0.1.
TEST(RunExchange, UrlWithNulIsRefusedBeforeCookiesAreChosen) {
  using korvelan::test_support::RawHttpPeer;
  RawHttpPeer setter([](const std::string&) { return korvelan::test_support::http_answer({"Set-Cookie: secret=1"}); });
  RawHttpPeer other([](const std::string&) { return korvelan::test_support::http_answer({}); });
  const std::string hostile =
      "127.0.0.1:" + std::to_string(other.port()) + std::string(1, '\0') + "@localhost:" + std::to_string(setter.port());
  std::vector<rn::CollectionRequest> requests(3);
  requests[0].url = setter.url("/", "localhost");
  requests[1].url = "http://" + hostile + "/";
  requests[2].url = "http://{{target}}/";
  for (auto& r : requests) r.method = "GET";
  rn::RunHooks hooks;
  auto client = th::client_with();
  hooks.build_client = [&](const korvelan::http::ClientCertMaterial*, bool) -> Result<std::shared_ptr<korvelan::http::Client>> {
    return client;
  };
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io, rn::run_requests({1, 2, 3}, requests, {{"target", hostile}}, {}, {}, hooks), boost::asio::use_future);
  io.run();
  const auto result = done.get();
  ASSERT_EQ(result.results.size(), 3u);
  EXPECT_FALSE(result.results[0].error) << *result.results[0].error;
  for (std::size_t i : {1u, 2u})
    EXPECT_EQ(result.results[i].error, std::optional<std::string>("Invalid URL: it contains a NUL character")) << i;
  EXPECT_TRUE(other.heads().empty());
  EXPECT_EQ(setter.heads().size(), 1u);
}
