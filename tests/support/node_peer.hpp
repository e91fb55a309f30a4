#pragma once
// Starting a node peer of the tests: `node tests/<script> <args>` as a child process, and the one
// JSON line (its ports) it writes once it listens.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace korvelan::test_support {

// Starts the peer into `node`; its first line as JSON, or null (and a test failure) when it wrote
// none.
inline nlohmann::json start_node_peer(std::unique_ptr<Child>& node, const std::string& script,
                                      const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{"node", KORVELAN_SOURCE_DIR "/tests/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  node = std::make_unique<Child>(argv);
  auto line = node->read_line();
  if (!line) {
    ADD_FAILURE() << script << " did not start";
    return nullptr;
  }
  return nlohmann::json::parse(*line);
}

}  // namespace korvelan::test_support
