#include "server_url.hpp"

#include "lib/settings.hpp"

namespace korvelan {

const lib::EndpointSpec& server_endpoint() {
  static const lib::EndpointSpec spec{"KORVELAN_SERVER_URL", settings::kServerUrlProd,
                                      settings::kServerUrlDev, settings::kServerUrlLocal,
                                      "korvelan_lib::server_url"};
  return spec;
}

std::string resolve_server_url() { return lib::resolve_endpoint(server_endpoint()); }

}  // namespace korvelan
