#pragma once
// The program version, platform and operating-system version the diagnostics screen shows.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "telemetry/system_facts.hpp"

namespace korvelan::commands::shell {

// "Linux", then " (name version)", " (name)" or " (unknown version)" from os-release/lsb-release.
using telemetry::os_long_version;

// {"app_version", "os", "os_version", "arch"} in this order.
nlohmann::ordered_json system_info();

}  // namespace korvelan::commands::shell
