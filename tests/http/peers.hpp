#pragma once
// What the HTTP tests share: test certificates made once per test process, the node peers of
// peer_server.mjs, and a blocking way to run one transfer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http/http.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/node_peer.hpp"

namespace korvelan::test_http {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The folder of make_certs.sh's files, made on first use and removed at exit.
inline const fs::path& cert_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("korvelan-http-certs-" + std::to_string(::getpid()));
    fs::create_directories(d);
    test_support::remove_at_exit(d);
    const std::string cmd = std::string("bash ") + KORVELAN_SOURCE_DIR "/tests/http/make_certs.sh '" + d.string() + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "make_certs.sh failed";
    return d;
  }();
  return dir;
}

inline std::string cert_file(const std::string& name) { return test_support::read_file(cert_dir() / name); }

struct Peers {
  std::uint16_t http = 0, https = 0, other = 0, proxy = 0;
  std::unique_ptr<test_support::Child> node;
  std::string http_url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http) + path; }
  std::string https_url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(https) + path;
  }
};

// The node peers, started once per test process.
inline Peers& peers() {
  static Peers p = [] {
    Peers out;
    const auto j = test_support::start_node_peer(out.node, "http/peer_server.mjs", {cert_dir().string()});
    if (j.is_null()) return out;
    out.http = j["http"];
    out.https = j["https"];
    out.other = j["other"];
    out.proxy = j["proxy"];
    return out;
  }();
  return p;
}

// Names the TLS tests use, all on loopback.
inline std::vector<std::string> loopback_names(std::uint16_t port) {
  std::vector<std::string> r;
  for (const char* n : {"a.test", "b.test"}) r.push_back(std::string(n) + ":" + std::to_string(port) + ":127.0.0.1");
  return r;
}

// Everything one transfer reported.
struct Outcome {
  std::optional<http::Head> head;
  std::string body;
  std::size_t chunks = 0;
  std::optional<std::expected<void, http::Error>> result;
  Clock::time_point done_at;

  bool ok() const { return result && result->has_value(); }
  const http::Error& error() const { return result->error(); }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class Recorder : public http::ResponseHandler {
 public:
  // Called on the engine thread for each chunk; false stops reading.
  std::function<bool(const Outcome&)> keep_reading;

  void on_head(const http::Head& head) override {
    std::lock_guard lock(mutex_);
    out_.head = head;
    cv_.notify_all();
  }
  bool on_data(std::string_view chunk) override {
    std::lock_guard lock(mutex_);
    out_.body.append(chunk);
    ++out_.chunks;
    cv_.notify_all();
    return !keep_reading || keep_reading(out_);
  }
  void on_complete(std::expected<void, http::Error> result) override {
    std::lock_guard lock(mutex_);
    out_.result = std::move(result);
    out_.done_at = Clock::now();
    cv_.notify_all();
  }
  // Waits until `pred` holds for what arrived so far.
  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pred(out_); });
  }
  Outcome take() {
    wait([](const Outcome& o) { return o.result.has_value(); });
    std::lock_guard lock(mutex_);
    return out_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Outcome out_;
};

inline Outcome run(http::Client& client, http::Request req, std::stop_token stop = {}) {
  auto rec = std::make_shared<Recorder>();
  client.send(std::move(req), rec, stop);
  return rec->take();
}

inline http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

// A client that reaches the test names on loopback and trusts the given roots as system roots.
inline std::shared_ptr<http::Client> client_with(http::ClientOptions o = {}) {
  if (o.resolve.empty()) {
    o.resolve = loopback_names(peers().https);
    for (auto& r : loopback_names(peers().other)) o.resolve.push_back(r);
  }
  if (!o.proxy_env) o.proxy_env = http::ProxyEnv{};
  auto c = http::Client::create(std::move(o));
  EXPECT_TRUE(c.has_value());
  return *c;
}

}  // namespace korvelan::test_http
