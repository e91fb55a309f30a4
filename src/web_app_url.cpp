/*
 * Describes the web app's endpoint once per process (its environment variable, its production,
 * development and local URLs, and a label) and resolves it with app::resolve_endpoint.
 */
#include "web_app_url.hpp"

#include "app/settings.hpp"

namespace korvelan {

const app::EndpointSpec& web_app_endpoint() {
  static const app::EndpointSpec spec{"KORVELAN_WEB_APP_URL", settings::kWebAppUrlProd,
                                      settings::kWebAppUrlDev, settings::kWebAppUrlLocal,
                                      "korvelan_lib::web_app_url"};
  return spec;
}

std::string resolve_web_app_url() { return app::resolve_endpoint(web_app_endpoint()); }

}  // namespace korvelan
