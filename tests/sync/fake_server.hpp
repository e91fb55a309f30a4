#pragma once
// Starts tests/peers/fake_sync_server.mjs as a child process (its stdin is a pipe, so it ends with
// the test) and talks to its control calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "sync/transport.hpp"

namespace sync_test {

class FakeServer {
 public:
  FakeServer() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const std::string script = std::string(KORVELAN_SOURCE_DIR) + "/tests/peers/fake_sync_server.mjs";
      ::execl(KORVELAN_NODE, KORVELAN_NODE, script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) port_ = j["port"].get<int>();
    korvelan::sync::TransportOptions o;
    o.user_agent = "control";
    control_ = *korvelan::sync::make_http_transport(o);
  }
  ~FakeServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return port_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  nlohmann::json control(const std::string& what, const nlohmann::json& body = nullptr) {
    korvelan::sync::ApiRequest r;
    r.method = body.is_null() ? "GET" : "POST";
    r.url = url() + "/__control/" + what;
    if (!body.is_null()) r.body = body.dump();
    auto a = control_->send(r, true);
    EXPECT_TRUE(a.has_value()) << what;
    if (!a || !a->body || a->body->empty()) return nullptr;
    return nlohmann::json::parse(*a->body);
  }
  // The API requests received so far.
  nlohmann::json log() { return control("log"); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::shared_ptr<korvelan::sync::ApiTransport> control_;
};

}  // namespace sync_test
