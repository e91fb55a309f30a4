#pragma once
// The records a script run takes and gives back.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "interpolate/interpolate.hpp"

namespace korvelan::scripts {

using VariableMap = interpolate::VariableMap;     // variable name to value
using StringMap = std::map<std::string, std::string>;

// The request as a script sees it.
struct RequestCtx {
  std::string method;
  std::string url;
  StringMap headers;
  std::optional<std::string> body;
};

// The response as a post-request script sees it.
struct ResponseCtx {
  std::uint16_t status = 0;
  std::string status_text;
  std::string body;
  StringMap headers;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> stream_data;
};

struct TestResult {
  std::string name;
  bool passed = false;
  std::optional<std::string> error;
};

struct CookieChange {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  bool del = false;  // "delete" in JSON
};

// What one run changed. A failed run carries only `error`.
struct ScriptOutput {
  VariableMap env_changes;
  std::vector<TestResult> test_results;
  std::optional<std::string> error;
  std::vector<CookieChange> cookie_changes;
  std::optional<std::string> request_url;
  std::optional<StringMap> request_headers;

  static ScriptOutput failure(std::string text) {
    ScriptOutput out;
    out.error = std::move(text);
    return out;
  }
};

// The inputs of one run.
struct ScriptInput {
  std::string script;
  VariableMap variables;
  std::optional<RequestCtx> request;
  std::optional<ResponseCtx> response;
  StringMap cookies;
};

}  // namespace korvelan::scripts
