#pragma once
// Starting a node peer of the tests: `node tests/<script> <args>` as a child process, and the one
// JSON line (its ports) it writes once it listens. And running a node check script once over an
// input file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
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

// Writes `input` to `file`, runs `node tests/<script> <file>` and returns what it printed; a run
// that fails is a test failure.
inline std::string run_node_script(const std::string& script, const std::string& input,
                                   const std::filesystem::path& file) {
  std::ofstream(file) << input;
#ifdef KORVELAN_NODE
  const std::string node = KORVELAN_NODE;
#else
  const std::string node = "node";
#endif
  const std::string cmd = node + " " + KORVELAN_SOURCE_DIR + "/tests/" + script + " " + file.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd << ": " << out;
  return out;
}

}  // namespace korvelan::test_support
