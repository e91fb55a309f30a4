#pragma once
// The program version, platform and operating-system version the diagnostics screen shows.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace korvelan::commands::shell {

// "Linux", then " (name version)", " (name)" or " (unknown version)" from os-release/lsb-release.
std::string os_long_version(const std::filesystem::path& os_release = "/etc/os-release",
                            const std::filesystem::path& lsb_release = "/etc/lsb-release");

// {"app_version", "os", "os_version", "arch"} in this order.
nlohmann::ordered_json system_info();

}  // namespace korvelan::commands::shell
