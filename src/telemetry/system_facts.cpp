/*
 * Describes the machine from the distribution's release files and from /proc. os_display_name
 * prefers PRETTY_NAME, then the first NAME, from os-release. Otherwise it falls back on
 * os_long_version, which fills the name and the version separately from os-release or lsb-release.
 * read_hardware_info counts processor lines and reads the first model name and MemTotal;
 * hardware_info_json turns the memory into whole MiB. A missing or unreadable file fails nothing
 * and leaves defaults in place.
 */
#include "telemetry/system_facts.hpp"

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/writer.hpp"
#include "platform/text/utf8.hpp"

namespace korvelan::telemetry {

namespace {

// The value of the first line starting with `key` (which includes the "="), double quotes removed.
std::optional<std::string> read_key(const std::filesystem::path& file, std::string_view key) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    // This is a prefix test, because rfind at position 0 can only match at the start of the line.
    if (line.rfind(key, 0) != 0) continue;
    std::string value;
    // Every double quote is dropped, inner ones too, so NAME="Foo" gives Foo.
    for (char c : line.substr(key.size())) {
      if (c != '"') value.push_back(c);
    }
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::string_view trim_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

// The text after the first ":" of a "key : value" line of /proc, blanks removed around it.
std::string_view proc_value(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return text::trim(line.substr(colon + 1));
}

std::string_view proc_key(std::string_view line) { return text::trim(line.substr(0, line.find(':'))); }

}  // namespace

std::string os_long_version(const std::filesystem::path& os_release,
                            const std::filesystem::path& lsb_release) {
  auto name = read_key(os_release, "NAME=");
  auto version = read_key(os_release, "VERSION_ID=");
  // Each key falls back on its own, so the name can come from os-release and the version from
  // lsb-release.
  if (!name) name = read_key(lsb_release, "DISTRIB_ID=");
  if (!version) version = read_key(lsb_release, "DISTRIB_RELEASE=");
  std::string out = "Linux";
  if (version) {
    // For example, VERSION_ID 22.04 with no name anywhere gives "Linux (unknown 22.04)".
    out += " (" + (name ? *name : std::string("unknown")) + " " + *version + ")";
  } else if (name) {
    out += " (" + *name + ")";
  }
  return out;
}

std::string os_display_name(const std::filesystem::path& os_release, const std::filesystem::path& lsb_release) {
  auto content = read_whole(os_release);
  // A file that is not valid UTF-8 is treated as absent.
  if (content && text::is_valid_utf8(*content)) {
    std::optional<std::string_view> name;
    std::string_view rest = *content;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // A last line without a newline is still examined.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // PRETTY_NAME wins at once, even after a NAME has been seen; 12 is the length of
      // "PRETTY_NAME=".
      if (line.starts_with("PRETTY_NAME=")) return std::string(trim_quotes(line.substr(12)));
      if (!name && line.starts_with("NAME=")) name = trim_quotes(line.substr(5));
    }
    if (name) return std::string(*name);
  }
  return os_long_version(os_release, lsb_release);
}

HardwareInfo read_hardware_info(const std::filesystem::path& cpuinfo, const std::filesystem::path& meminfo) {
  HardwareInfo info;
  std::string line;
  bool first_model_seen = false;
  if (std::ifstream in(cpuinfo); in) {
    std::uint64_t listed = 0;
    while (std::getline(in, line)) {
      const std::string_view key = proc_key(line);
      if (key == "processor") {
        ++listed;
      } else if (key == "model name" && !first_model_seen && listed <= 1) {
        info.cpu = std::string(proc_value(line));
        first_model_seen = true;
      }
    }
    info.cpu_cores = listed;
    // When there are no processor lines, any model name found is discarded.
    if (listed == 0) info.cpu.clear();
  }
  if (std::ifstream in(meminfo); in) {
    while (std::getline(in, line)) {
      if (proc_key(line) != "MemTotal") continue;
      std::string_view v = proc_value(line);  // "16384000 kB"
      std::uint64_t kib = 0;
      // from_chars stops at the first non-digit, which leaves `end` at the unit.
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), kib);
      if (ec == std::errc()) {
        const std::string_view unit = text::trim(std::string_view(end, v.data() + v.size() - end));
        // "16384000 kB" gives 16777216000 bytes, while any other unit is taken as bytes. A parse
        // failure leaves ram_bytes at 0.
        info.ram_bytes = unit == "kB" ? kib * 1024 : kib;
      }
      break;
    }
  }
  return info;
}

std::string hardware_info_json(const HardwareInfo& info) {
  nlohmann::ordered_json j;
  j["cpu"] = info.cpu;
  j["cpu_cores"] = info.cpu_cores;
  // Integer division: 16777216000 / 1048576 = 16000.
  j["ram_mb"] = info.ram_bytes / (1024 * 1024);
  return json::dump(j);
}

}  // namespace korvelan::telemetry
