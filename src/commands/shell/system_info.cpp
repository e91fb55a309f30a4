/*
 * Builds the diagnostics object; os and arch are fixed strings, while the versions come from
 * settings and os_long_version.
 */
#include "commands/shell/system_info.hpp"

#include "context/settings.hpp"

namespace korvelan::commands::shell {

nlohmann::ordered_json system_info() {
  nlohmann::ordered_json info;
  info["app_version"] = std::string(context::settings::kVersion);
  info["os"] = "linux";
  info["os_version"] = os_long_version();
  info["arch"] = "x86_64";
  return info;
}

}  // namespace korvelan::commands::shell
