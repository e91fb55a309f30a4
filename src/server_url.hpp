#pragma once
// Base URL of the API server (account, login, sync).
#include <string>

#include "app/endpoint.hpp"

namespace korvelan {

const app::EndpointSpec& server_endpoint();
std::string resolve_server_url();

}  // namespace korvelan
