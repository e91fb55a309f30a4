/*
 * Holds the API server's EndpointSpec as a function-local static built on first call, and resolves
 * its URL from the environment on every call through resolve_endpoint.
 */
#include "context/server_url.hpp"

#include "context/settings.hpp"

namespace korvelan::context {

const EndpointSpec& server_endpoint() {
  static const EndpointSpec spec{"KORVELAN_SERVER_URL", settings::kServerUrlProd,
                                      settings::kServerUrlDev, settings::kServerUrlLocal,
                                      "korvelan_lib::server_url"};
  return spec;
}

std::string resolve_server_url() { return resolve_endpoint(server_endpoint()); }

}  // namespace korvelan::context
