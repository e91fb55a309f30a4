#pragma once
// Base URL of the web app.
#include <string>

#include "app/endpoint.hpp"

namespace korvelan {

const app::EndpointSpec& web_app_endpoint();
std::string resolve_web_app_url();

}  // namespace korvelan
