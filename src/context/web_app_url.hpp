#pragma once
// Base URL of the web app.
#include <string>

#include "context/endpoint.hpp"

namespace korvelan::context {

const EndpointSpec& web_app_endpoint();
std::string resolve_web_app_url();

}  // namespace korvelan::context
