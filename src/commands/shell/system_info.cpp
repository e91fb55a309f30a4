#include "commands/shell/system_info.hpp"

#include <fstream>
#include <optional>
#include <string_view>

#include "context/settings.hpp"

namespace korvelan::commands::shell {

namespace {

// The value of the first line starting with `key` (which includes the "="), double quotes removed.
std::optional<std::string> read_key(const std::filesystem::path& file, std::string_view key) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string value;
    for (char c : line.substr(key.size())) {
      if (c != '"') value.push_back(c);
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::string os_long_version(const std::filesystem::path& os_release,
                            const std::filesystem::path& lsb_release) {
  auto name = read_key(os_release, "NAME=");
  auto version = read_key(os_release, "VERSION_ID=");
  if (!name) name = read_key(lsb_release, "DISTRIB_ID=");
  if (!version) version = read_key(lsb_release, "DISTRIB_RELEASE=");
  std::string out = "Linux";
  if (version) {
    out += " (" + (name ? *name : std::string("unknown")) + " " + *version + ")";
  } else if (name) {
    out += " (" + *name + ")";
  }
  return out;
}

nlohmann::ordered_json system_info() {
  nlohmann::ordered_json info;
  info["app_version"] = std::string(context::settings::kVersion);
  info["os"] = "linux";
  info["os_version"] = os_long_version();
  info["arch"] = "x86_64";
  return info;
}

}  // namespace korvelan::commands::shell
