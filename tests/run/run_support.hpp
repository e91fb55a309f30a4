#pragma once
// What the run_request tests share: the node servers of run_peer.mjs (HTTP/1.1 and HTTPS with h2,
// a self-signed certificate made at start), and the headless driver as a live child process
// whose answer and event lines are read as they come.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/node_peer.hpp"

namespace korvelan::test_run {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
namespace ts = korvelan::test_support;

struct Peer {
  std::unique_ptr<ts::Child> node;
  fs::path dir;
  std::uint16_t http = 0, https = 0;
  std::string http_url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(http) + path;
  }
  std::string https_url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(https) + path; }
  // Lets the event stream opened with `key` send its last events and end.
  void release(const std::string& key) { node->write("release " + key + "\n"); }
};

// The servers, started once per test process.
inline Peer& peer() {
  static Peer p = [] {
    Peer out;
    out.dir = fs::temp_directory_path() / ("korvelan-run-peer-" + std::to_string(::getpid()));
    fs::create_directories(out.dir);
    ts::remove_at_exit(out.dir);
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
                            " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                            (out.dir / "key.pem").string() + "' -out '" + (out.dir / "cert.pem").string() +
                            "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl could not make the test certificate";
    const nlohmann::json ports =
        ts::start_node_peer(out.node, "run/run_peer.mjs", {(out.dir / "cert.pem").string(), (out.dir / "key.pem").string()});
    if (ports.is_null()) return out;
    out.http = ports["http"];
    out.https = ports["https"];
    return out;
  }();
  return p;
}

// One driver process with a data directory of its own.
class Driver {
 public:
  explicit Driver(const std::string& prefix, std::vector<std::string> wrapper = {}) {
    dir_ = ts::per_test_dir(prefix);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::vector<std::string> argv = std::move(wrapper);
    argv.emplace_back("env");
    argv.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    argv.push_back(KORVELAN_BINARY_DIR "/korvelan-driver");
    child_ = std::make_unique<ts::Child>(argv, true);
  }
  ~Driver() {
    child_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void send(int id, const std::string& cmd, const json& args) {
    child_->write(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
  }
  // The answer line of call `id` (seen before or arriving within `limit`); null when none came.
  json reply(int id, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait([id](const json& l) { return l.contains("id") && l["id"] == id; }, limit);
  }
  json call(int id, const std::string& cmd, const json& args,
            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    send(id, cmd, args);
    return reply(id, limit);
  }
  // The n-th (from 0) "sse-event" payload, waiting for it.
  json event(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::size_t seen = 0;
    auto line = wait([&](const json& l) { return l.contains("event") && l["event"] == "sse-event" && seen++ == n; }, limit);
    return line.is_null() ? line : line["payload"];
  }
  // Whether call `id` has answered by now (reads what is there without waiting long).
  bool answered(int id) { return !reply(id, std::chrono::milliseconds(50)).is_null(); }

  // The driver's peak resident memory so far, in kB (VmHWM).
  long peak_kb() const {
    std::istringstream in(ts::read_file("/proc/" + std::to_string(child_->pid()) + "/status"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }

  std::string log_text() { return ts::read_file(dir_ / "data/com.korvelan.desktop/logs/korvelan.log"); }
  const fs::path& dir() const { return dir_; }

 private:
  template <class P>
  json wait(P pred, std::chrono::milliseconds limit) {
    for (auto& l : lines_)
      if (pred(l)) return l;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      auto text = child_->read_line(left);
      if (!text) return nullptr;
      lines_.push_back(json::parse(*text));
      if (pred(lines_.back())) return lines_.back();
    }
  }

  fs::path dir_;
  std::unique_ptr<ts::Child> child_;
  std::vector<json> lines_;
};

// The args of run_request for a request object.
inline json run_args(json request, std::optional<std::uint64_t> token = std::nullopt,
                     std::optional<std::int64_t> request_id = std::nullopt) {
  json a{{"request", std::move(request)}, {"workspaceId", 1}};
  if (token) a["cancelTokenId"] = *token;
  if (request_id) a["requestId"] = *request_id;
  return a;
}
inline json get(const std::string& url) { return json{{"method", "GET"}, {"url", url}}; }

}  // namespace korvelan::test_run
