/*
 * Describes the beacon endpoint once, as a static built on the first call, and resolves its URL by
 * passing that description to resolve_endpoint.
 */
#include "context/beacon_url.hpp"

#include "context/settings.hpp"

namespace korvelan::context {

const EndpointSpec& beacon_endpoint() {
  static const EndpointSpec spec{"KORVELAN_BEACON_URL", settings::kBeaconUrlProd, settings::kBeaconUrlDev,
                                 settings::kBeaconUrlLocal, "korvelan_lib::beacon_url"};
  return spec;
}

std::string resolve_beacon_url() { return resolve_endpoint(beacon_endpoint()); }

}  // namespace korvelan::context
