/*
 * Describes the API server's endpoint once and resolves its base URL through the shared endpoint
 * resolver.
 */
#include "server_url.hpp"

#include "app/settings.hpp"

namespace korvelan {

const app::EndpointSpec& server_endpoint() {
  // Built on the first call; every later call returns this same object.
  static const app::EndpointSpec spec{"KORVELAN_SERVER_URL", settings::kServerUrlProd,
                                      settings::kServerUrlDev, settings::kServerUrlLocal,
                                      "korvelan_lib::server_url"};
  return spec;
}

std::string resolve_server_url() { return app::resolve_endpoint(server_endpoint()); }

}  // namespace korvelan
