#pragma once
// Base URL of the web app.
#include <string>

#include "lib/endpoint.hpp"

namespace korvelan {

const lib::EndpointSpec& web_app_endpoint();
std::string resolve_web_app_url();

}  // namespace korvelan
