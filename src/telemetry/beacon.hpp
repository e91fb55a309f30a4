#pragma once
// The telemetry beacon: one small JSON message an opted-in installation sends at start.
#include <string>
#include <string_view>

namespace korvelan::telemetry {

// The identifier the beacon service sees: hex SHA-256 of "korvelan-telemetry-id|" and the
// machine fingerprint. The fingerprint itself keys the local-secret cipher and never leaves the
// machine.
std::string telemetry_id(std::string_view machine_fingerprint);

// {"app_version", "machine_id", "os", "os_version"}, compact.
std::string beacon_body(std::string_view app_version, std::string_view machine_id, std::string_view os_version);

// POSTs the beacon to "{base_url}/api/telemetry" with a new client of default settings and
// returns at once; whatever comes back (an answer of any status, a failure) is dropped without a
// trace. `machine_fingerprint` is hashed with telemetry_id() before it is sent.
void send_telemetry_beacon(std::string_view base_url, std::string_view app_version,
                           std::string_view machine_fingerprint);

}  // namespace korvelan::telemetry
