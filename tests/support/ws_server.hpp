#pragma once
// The npm ws server of tests/peers/ws_server.mjs as a child process: its port once it listens,
// and the JSON lines it prints about what it observes. Needs KORVELAN_NODE (the node program).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child.hpp"

namespace korvelan::test_support {

class WsServer {
 public:
  using Json = nlohmann::ordered_json;

  // `extra`: the server's options (--tls cert key [--ca ca]).
  explicit WsServer(const std::vector<std::string>& extra = {}) : child_(argv(extra)) {
    if (auto ready = wait_key("port")) port_ = (*ready)["port"].get<int>();
  }
  int port() const { return port_; }
  std::string url(const std::string& scheme = "ws", const std::string& host = "127.0.0.1",
                  const std::string& path = "/") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }

  // The first line (from index `from` on) that is a JSON value satisfying `pred`.
  std::optional<Json> wait_json(const std::function<bool(const Json&)>& pred,
                                std::chrono::milliseconds limit = std::chrono::seconds(15), std::size_t from = 0) {
    auto line = child_.wait_line(
        [&](const std::string& l) {
          auto j = Json::parse(l, nullptr, false);
          return !j.is_discarded() && pred(j);
        },
        limit, from);
    if (!line) return std::nullopt;
    return Json::parse(line->second);
  }
  std::optional<Json> wait_key(const std::string& key, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return wait_json([&](const Json& j) { return j.is_object() && j.contains(key); }, limit);
  }
  // The n-th line (counting from 1) with this key.
  std::optional<Json> wait_nth(const std::string& key, std::size_t n,
                               std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::size_t from = 0;
    std::optional<std::pair<std::size_t, std::string>> line;
    for (std::size_t k = 0; k < n; ++k) {
      line = child_.wait_line(
          [&](const std::string& l) {
            auto j = Json::parse(l, nullptr, false);
            return j.is_object() && j.contains(key);
          },
          limit, from);
      if (!line) return std::nullopt;
      from = line->first + 1;
    }
    if (!line) return std::nullopt;
    return Json::parse(line->second);
  }
  std::vector<Json> json_lines() {
    std::vector<Json> out;
    for (const auto& l : child_.lines()) {
      auto j = Json::parse(l, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  // The lines with this key, in order.
  std::vector<Json> with_key(const std::string& key) {
    std::vector<Json> out;
    for (auto& j : json_lines())
      if (j.is_object() && j.contains(key)) out.push_back(std::move(j));
    return out;
  }

 private:
  static std::vector<std::string> argv(const std::vector<std::string>& extra) {
    std::vector<std::string> a = {KORVELAN_NODE, std::string(KORVELAN_SOURCE_DIR) + "/tests/peers/ws_server.mjs"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  ChildLines child_;
  int port_ = 0;
};

}  // namespace korvelan::test_support
