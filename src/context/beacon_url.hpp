#pragma once
// Base URL of the beacon service (bug reports and the telemetry beacon).
#include <string>

#include "context/endpoint.hpp"

namespace korvelan::context {

const EndpointSpec& beacon_endpoint();
// KORVELAN_BEACON_URL when not blank (trimmed), else by KORVELAN_ENV; the local one is port 8081.
std::string resolve_beacon_url();

}  // namespace korvelan::context
