#pragma once
// The records of a collection run: one saved request as the run carries it, the outcome of one
// request and of a whole run, with their JSON writers (key orders fixed).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "interpolate/interpolate.hpp"
#include "request_auth/auth_config.hpp"
#include "scripts/types.hpp"

namespace korvelan::runner {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using VariableMap = interpolate::VariableMap;

// One saved request of a run, with its folder context.
struct CollectionRequest {
  std::string name;
  std::string method;
  std::string url;
  Pairs headers;  // enabled rows with a name, in position order
  Pairs params;
  std::optional<std::string> body;  // none for a form-data request
  std::optional<Pairs> form_data;   // present only for a form-data request
  std::optional<std::string> pre_script;
  std::optional<std::string> post_script;
  std::optional<request_auth::AuthConfig> auth;  // oauth2: access_token filled by the runner
  bool ssl_verify = true;
  std::optional<std::int64_t> timeout_ms;
  std::vector<std::string> folder_pre_scripts;   // top-level folder first, non-blank only
  std::vector<std::string> folder_post_scripts;  // the request's own folder first
  VariableMap folder_vars;                       // merged, deeper folders winning
};

// The response of one request of a run.
struct ExecResponse {
  std::uint16_t status = 0;
  std::string status_text;
  std::string body;
  std::map<std::string, std::string> headers;  // repeated names joined by "\n"
  std::uint64_t duration_ms = 0;
  bool is_event_stream = false;
  std::optional<std::string> event_stream_data;
};

struct CollectionRunItem {
  std::string name;
  std::optional<ExecResponse> response;
  std::optional<std::string> error;
  std::vector<scripts::TestResult> test_results;
};

struct RunCookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
};

struct CollectionRunResult {
  std::vector<CollectionRunItem> results;
  VariableMap env_changes;
  std::vector<RunCookie> cookies;
  std::vector<std::int64_t> request_ids;
};

// {"status","status_text","body","headers","duration_ms","is_event_stream","event_stream_data"}
nlohmann::ordered_json to_json(const ExecResponse& r);
// {"name","response","error","test_results"}
nlohmann::ordered_json to_json(const CollectionRunItem& item);
// {"results","env_changes","cookies","request_ids"}
nlohmann::ordered_json to_json(const CollectionRunResult& result);

}  // namespace korvelan::runner
