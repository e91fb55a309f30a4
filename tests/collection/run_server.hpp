#pragma once
// The base URL of a started tests/collection/run_server.mjs (its plain HTTP port); empty when the
// server did not report its ports.
#include <nlohmann/json.hpp>

#include <string>

#include "support/child.hpp"

namespace korvelan::test_support {

inline std::string run_server_base(Child& server) {
  auto ports = server.read_line();
  if (!ports) return {};
  return "http://127.0.0.1:" + std::to_string(nlohmann::json::parse(*ports)["http"].get<int>());
}

}  // namespace korvelan::test_support
