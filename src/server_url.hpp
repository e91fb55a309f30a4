#pragma once
// Base URL of the API server (account, login, sync).
#include <string>

#include "lib/endpoint.hpp"

namespace korvelan {

const lib::EndpointSpec& server_endpoint();
std::string resolve_server_url();

}  // namespace korvelan
