// The HTTP engine against the physical floor on this machine: a plain libcurl easy-handle loop
// (one reused handle, curl_easy_perform) talking to the same local keep-alive server.
//   1. 2,000 sequential GETs of a small body, each awaited by the caller (Client::perform): ratio
//      ours / plain (target at most 1.2); send() with a wait for each completion is printed beside it;
//   2. one 100 MB body streamed and dropped: ratio ours / plain (target at most 1.2), and the
//      peak memory of our streaming read above the process baseline (target under 32 MB).
// The server is a small HTTP/1.1 keep-alive server on 127.0.0.1 in a thread of this process.
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.hpp"
#include "local_http.hpp"

namespace {

using korvelan_bench::Clock;
using korvelan_bench::kBigBody;
using korvelan_bench::plain_loop;
using korvelan_bench::Server;
constexpr int kRequests = 2000;
constexpr int kRounds = 5;  // the best round counts: other load on the machine only adds time

class Counter : public korvelan::http::ResponseHandler {
 public:
  bool on_data(std::string_view chunk) override {
    bytes += chunk.size();
    return true;
  }
  void on_complete(std::expected<void, korvelan::http::Error> r) override {
    std::lock_guard lock(m);
    ok = r.has_value();
    if (!r) fmt::print(stderr, "engine request failed: {}\n", r.error().message);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }
  std::size_t bytes = 0;
  bool ok = false;

 private:
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

double engine_loop(korvelan::http::Client& client, const std::string& url, int count, std::size_t* bytes) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto h = std::make_shared<Counter>();
    korvelan::http::Request req;
    req.url = url;
    client.send(std::move(req), h);
    h->wait();
    *bytes += h->bytes;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same GETs through Client::perform: the waiting caller drives each transfer itself.
class Sink : public korvelan::http::ResponseHandler {
 public:
  bool on_data(std::string_view chunk) override {
    bytes += chunk.size();
    return true;
  }
  void on_complete(std::expected<void, korvelan::http::Error> r) override {
    if (!r) fmt::print(stderr, "engine request failed: {}\n", r.error().message);
  }
  std::size_t bytes = 0;
};

double perform_loop(korvelan::http::Client& client, const std::string& url, int count, std::size_t* bytes) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    Sink sink;
    korvelan::http::Request req;
    req.url = url;
    client.perform(std::move(req), sink);
    *bytes += sink.bytes;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

}  // namespace

int main() {
  Server server;
  korvelan::http::ClientOptions options;
  options.proxy_env = korvelan::http::ProxyEnv{};
  auto client = korvelan::http::Client::create(options);
  if (!client) {
    fmt::print(stderr, "{}\n", client.error());
    return 1;
  }
  const std::string small = server.url("/small");
  const std::string big = server.url("/big");

  // Warm up both (connections, TLS-free but allocations and the engine thread).
  std::size_t sink = 0;
  plain_loop(small, 50, &sink);
  engine_loop(**client, small, 50, &sink);
  perform_loop(**client, small, 50, &sink);

  // Sequential GETs of a caller that waits for each: Client::perform (the target), and for
  // comparison send() with a wait for the completion (two thread hand-offs per request).
  double best_plain = 1e9, best_ours = 1e9, best_async = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    std::size_t a = 0, b = 0, c = 0;
    best_plain = std::min(best_plain, plain_loop(small, kRequests, &a));
    best_ours = std::min(best_ours, perform_loop(**client, small, kRequests, &b));
    best_async = std::min(best_async, engine_loop(**client, small, kRequests, &c));
    if (a != b || a != c) fmt::print(stderr, "byte counts differ: {} vs {} vs {}\n", a, b, c);
  }
  fmt::print("sequential GETs: {} requests, plain libcurl loop {:.1f} ms, engine perform {:.1f} ms, ratio {:.3f} (target <= 1.2)\n",
             kRequests, best_plain * 1000, best_ours * 1000, best_ours / best_plain);
  fmt::print("  send + wait for the completion: {:.1f} ms, ratio {:.3f}\n", best_async * 1000, best_async / best_plain);

  double big_plain = 1e9, big_ours = 1e9;
  long peak_above_kb = 0;
  for (int r = 0; r < kRounds; ++r) {
    std::size_t a = 0, b = 0;
    big_plain = std::min(big_plain, plain_loop(big, 1, &a));
    // Peak memory of our streaming read: reset the high-water mark, take the baseline, read.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long base = status_kb("VmRSS:");
    big_ours = std::min(big_ours, engine_loop(**client, big, 1, &b));
    const long peak = status_kb("VmHWM:");
    peak_above_kb = std::max(peak_above_kb, peak - base);
    if (a != kBigBody || b != kBigBody) fmt::print(stderr, "short body: {} / {}\n", a, b);
  }
  fmt::print("100 MB body: plain libcurl loop {:.1f} ms, engine {:.1f} ms, ratio {:.3f} (target <= 1.2)\n",
             big_plain * 1000, big_ours * 1000, big_ours / big_plain);
  fmt::print("streaming read peak memory above baseline: {:.2f} MB ({} kB; target < 32 MB)\n", peak_above_kb / 1024.0,
             peak_above_kb);
  client->reset();
  korvelan::http::shutdown_engine();
  return 0;
}
