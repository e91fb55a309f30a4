#pragma once
// Base URLs of the maker's services, chosen from the environment on every use (nothing cached).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvelan::context {

struct EndpointSpec {
  std::string_view override_var;  // e.g. KORVELAN_SERVER_URL
  std::string_view prod;
  std::string_view dev;
  std::string_view local;
  std::string_view log_target;
};

// A variable that is absent or not valid UTF-8 counts as unset. A non-blank override wins
// (trimmed, otherwise unchanged); else KORVELAN_ENV picks prod/dev/local ("" and unknown values
// pick prod, an unknown value with a warning under the service's log target).
std::string resolve_endpoint(const EndpointSpec& spec);

// "prod", "dev", "local" or "custom": what the URL is, not how it was chosen.
std::string_view endpoint_label(const EndpointSpec& spec, std::string_view url);

// {"url": ..., "label": ...}
nlohmann::ordered_json endpoint_target(const EndpointSpec& spec);

}  // namespace korvelan::context
