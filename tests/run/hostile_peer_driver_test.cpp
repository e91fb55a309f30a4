// run_request through the headless driver against hostile raw-socket peers: a token endpoint that
// never answers, answers far larger than the body ceiling (control bytes, a gzip bomb) measured
// against the driver's peak memory, and requests with tens of thousands of headers.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "run/run_support.hpp"
#include "support/raw_peer.hpp"

namespace {

using namespace korvelan::test_run;
using namespace std::chrono_literals;
using Peer = korvelan::test_support::RawPeer<>;
using Conn = korvelan::test_support::RawConn;
using Clock = std::chrono::steady_clock;

std::string local_url(const Peer& p, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(p.port()) + path;
}

json client_credentials(const std::string& token_url) {
  return json{{"type", "oauth2"},    {"grant_type", "client_credentials"}, {"auth_url", ""},
              {"redirect_uri", ""},  {"token_url", token_url},             {"client_id", "c"},
              {"client_secret", ""}, {"scope", ""},                         {"header_prefix", ""}};
}

std::string error_of(const json& reply) {
  EXPECT_EQ(reply["ok"], false) << reply.dump().substr(0, 300);
  return reply.value("error", std::string("<no error>"));
}

// A token endpoint that takes the request and never answers: the call's own time limit and
// cancel_request end the token step, and the endpoint sees its connection go.
TEST(HostilePeers, SilentTokenEndpointIsEndedByTimeoutAndCancel) {
  std::atomic<int> dropped{0};
  Peer silent(
      [&](Conn& c) {
        c.read_request();
        if (c.wait_eof(20s)) ++dropped;
      },
      2);
  Driver d("korvelan-hostile-token-");
  json timed = get(peer().http_url("/echo"));
  timed["auth"] = client_credentials(local_url(silent, "/token"));
  timed["timeoutMs"] = 400;
  auto start = Clock::now();
  EXPECT_EQ(error_of(d.call(1, "run_request", run_args(timed))), "Request timed out after 400ms");
  EXPECT_LT(Clock::now() - start, 5s);

  json cancelled = get(peer().http_url("/echo"));
  cancelled["auth"] = client_credentials(local_url(silent, "/token"));
  start = Clock::now();
  d.send(2, "run_request", run_args(cancelled, 22));
  std::this_thread::sleep_for(400ms);
  d.send(3, "cancel_request", json{{"cancelTokenId", 22}});
  EXPECT_EQ(error_of(d.reply(2)), "Request cancelled");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(d.reply(3)["ok"], true);
  silent.join();
  EXPECT_EQ(dropped.load(), 2);
}

// One run of the driver over `input`; its answer is counted as it streams out (never stored),
// and the peak resident memory of the driver comes from the kernel when it is reaped.
struct Measured {
  int status = -1;
  long peak_kb = 0;
  std::size_t answer_bytes = 0;
  std::string start;  // the first bytes of the answer
};

Measured run_measured(const fs::path& dir, const std::string& input) {
  std::ofstream(dir / "in") << input;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const std::string data = "XDG_DATA_HOME=" + (dir / "data").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open((dir / "in").c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(out[1], 1);
    ::dup2(null, 2);
    ::execl("/usr/bin/env", "env", data.c_str(), KORVELAN_BINARY_DIR "/korvelan-driver", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  Measured m;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n <= 0) break;
    if (m.start.size() < 64) m.start.append(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 64));
    m.answer_bytes += static_cast<std::size_t>(n);
  }
  ::close(out[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  m.status = status;
  m.peak_kb = ru.ru_maxrss;
  return m;
}

// A peer that answers every request with `head` and then `body_bytes` bytes made by repeating
// `block` (sent until the client stops reading).
Peer serving(std::string head, std::string block, std::size_t body_bytes) {
  return Peer([head, block, body_bytes](Conn& c) {
    c.read_request();
    if (!c.send(head)) return;
    for (std::size_t left = body_bytes; left > 0;) {
      const std::size_t n = std::min(left, block.size());
      if (!c.send(std::string_view(block).substr(0, n))) return;
      left -= n;
    }
  });
}

// Bodies past the 100 MB ceiling whose answer is far larger than the body (every 0x00 and 0x01
// byte is written as six): the driver holds the answer once, not copies of the body beside it.
TEST(HostilePeers, AnswerMemoryStaysWithinTheAnswerSizePlus200Megabytes) {
  constexpr std::size_t kCeiling = 104'857'600;
  constexpr long kSlackKb = 200 * 1024;
  const std::size_t control_bytes = 150u << 20;
  // 120 MiB of zero bytes, gzip-compressed to about 120 KB.
  std::string bomb;
  {
    FILE* p = ::popen("head -c 125829120 /dev/zero | gzip -c", "r");
    ASSERT_NE(p, nullptr);
    char b[65536];
    for (std::size_t n; (n = std::fread(b, 1, sizeof b, p)) > 0;) bomb.append(b, n);
    ASSERT_EQ(::pclose(p), 0);
  }
  struct Case {
    const char* name;
    std::string head;
    std::string block;
    std::size_t body_bytes;
  };
  const std::vector<Case> cases = {
      {"150 MB of 0x01",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(control_bytes) +
           "\r\n\r\n",
       std::string(1 << 20, '\x01'), control_bytes},
      {"gzip bomb of 120 MB zeros",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(bomb.size()) + "\r\n\r\n",
       bomb, bomb.size()},
  };
  for (const auto& c : cases) {
    Peer server = serving(c.head, c.block, c.body_bytes);
    korvelan::test_support::TempDir dir("korvelan-hostile-memory-");
    const json line{{"id", 1}, {"cmd", "run_request"}, {"args", run_args(get(local_url(server, "/")))}};
    const Measured m = run_measured(dir.path(), line.dump() + "\n");
    EXPECT_TRUE(WIFEXITED(m.status) && WEXITSTATUS(m.status) == 0) << c.name;
    EXPECT_TRUE(m.start.starts_with(R"({"id":1,"ok":true,"value":{"status":200,)")) << m.start;
    // The cut body alone is 600 MB as written.
    EXPECT_GT(m.answer_bytes, 6 * kCeiling) << c.name;
    EXPECT_LE(m.peak_kb, static_cast<long>(m.answer_bytes / 1024) + kSlackKb) << c.name;
    std::cout << c.name << ": answer " << m.answer_bytes / (1 << 20) << " MB, driver peak " << m.peak_kb / 1024
              << " MB\n";
  }
}

// A request with tens of thousands of headers costs linear time; one past the size libcurl can
// write fails at once with a text that names the limit.
TEST(HostilePeers, ManyHeadersAreLinearAndTheSizeLimitIsNamed) {
  std::atomic<std::size_t> seen{0};
  Peer server([&](Conn& c) {
    const std::string head = c.read_request(60s);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = head.find("\r\nh", at)) != std::string::npos; at += 3) ++lines;
    seen = lines;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  auto many = [](std::size_t n, const char* format) {
    json headers = json::array();
    char name[32];
    for (std::size_t i = 0; i < n; ++i) {
      std::snprintf(name, sizeof name, format, i);
      headers.push_back(json::array({name, "v"}));
    }
    return headers;
  };
  Driver d("korvelan-hostile-headers-");
  json fits = get(local_url(server, "/"));
  fits["headers"] = many(90'000, "h%zx");  // about 990 KB
  auto start = Clock::now();
  auto r = d.call(1, "run_request", run_args(fits), 60s);
  const auto took = Clock::now() - start;
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
  EXPECT_EQ(r["value"]["body"], "ok");
  EXPECT_EQ(seen.load(), 90'000u);
  EXPECT_LT(took, 3s);

  json too_many = get(local_url(server, "/"));
  too_many["headers"] = many(100'000, "h-%012zu");  // about 2 MB
  start = Clock::now();
  const std::string text = error_of(d.call(2, "run_request", run_args(too_many), 60s));
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(text.starts_with("request headers too large: ")) << text;
  EXPECT_TRUE(text.ends_with(" bytes with the URL, the limit is 1044480 bytes")) << text;
  std::cout << "90,000 headers sent in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
}

}  // namespace
