#pragma once
// Starts tests/collection/run_server.mjs without certificates (its plain HTTP server only) into
// `server`; its base URL, or empty when it did not start.
#include <memory>
#include <string>

#include "support/node_peer.hpp"

namespace korvelan::test_support {

inline std::string start_run_server(std::unique_ptr<Child>& server) {
  const auto ports = start_node_peer(server, "collection/run_server.mjs");
  if (ports.is_null()) return {};
  return "http://127.0.0.1:" + std::to_string(ports["http"].get<int>());
}

}  // namespace korvelan::test_support
