#pragma once
// Starts tests/peers/fake_sync_server.mjs as a child process (its stdin is a pipe, so it ends with
// the test) and talks to its control calls.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/child.hpp"
#include "sync/transport.hpp"

namespace sync_test {

class FakeServer {
 public:
  FakeServer() : child_({KORVELAN_NODE, std::string(KORVELAN_SOURCE_DIR) + "/tests/peers/fake_sync_server.mjs"}) {
    if (auto line = child_.read_line()) {
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_object()) port_ = j["port"].get<int>();
    }
    korvelan::sync::TransportOptions o;
    o.user_agent = "control";
    control_ = *korvelan::sync::make_http_transport(o);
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
  korvelan::test_support::Child child_;
  int port_ = 0;
  std::shared_ptr<korvelan::sync::ApiTransport> control_;
};

}  // namespace sync_test
