#pragma once
// Shared pieces of the script tests: an engine over the worker built in this tree.
#include <string>

#include "scripts/engine.hpp"

namespace korvelan::scripts::testing {

inline EngineOptions test_options() {
  EngineOptions o;
  o.worker_path = std::string(KORVELAN_BINARY_DIR) + "/korvelan-script-worker";
  return o;
}

// One engine for the tests that only look at results (its workers are reused across tests).
inline Engine& shared_engine() {
  static Engine engine(test_options());
  return engine;
}

inline ScriptOutput run(const std::string& script, ScriptInput input = {}) {
  input.script = script;
  return shared_engine().execute(input);
}

inline ResponseCtx response(std::string body, StringMap headers = {}) {
  ResponseCtx r;
  r.status = 200;
  r.status_text = "OK";
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.duration_ms = 12;
  return r;
}

}  // namespace korvelan::scripts::testing
