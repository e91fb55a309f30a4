#pragma once
// Base URL of the API server (account, login, sync).
#include <string>

#include "context/endpoint.hpp"

namespace korvelan::context {

const EndpointSpec& server_endpoint();
std::string resolve_server_url();

}  // namespace korvelan::context
