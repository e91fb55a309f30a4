/*
 * Holds the web app's EndpointSpec as a function-local static built on first call, and resolves
 * its URL from the environment on every call through resolve_endpoint.
 */
#include "context/web_app_url.hpp"

#include "context/settings.hpp"

namespace korvelan::context {

const EndpointSpec& web_app_endpoint() {
  static const EndpointSpec spec{"KORVELAN_WEB_APP_URL", settings::kWebAppUrlProd,
                                      settings::kWebAppUrlDev, settings::kWebAppUrlLocal,
                                      "korvelan_lib::web_app_url"};
  return spec;
}

std::string resolve_web_app_url() { return resolve_endpoint(web_app_endpoint()); }

}  // namespace korvelan::context
