#pragma once
// What the diagnostics tell about the machine: the operating-system texts and the processor and
// memory facts, read from the files the kernel and the distribution provide.
#include <cstdint>
#include <filesystem>
#include <string>

namespace korvelan::telemetry {

// "Linux", then " (name version)", " (name)" or " (unknown version)" from os-release/lsb-release.
std::string os_long_version(const std::filesystem::path& os_release = "/etc/os-release",
                            const std::filesystem::path& lsb_release = "/etc/lsb-release");

// The distribution's display name: PRETTY_NAME of os-release, else its first NAME, with double
// quotes removed from both ends; without either (or without a readable UTF-8 file)
// os_long_version().
std::string os_display_name(const std::filesystem::path& os_release = "/etc/os-release",
                            const std::filesystem::path& lsb_release = "/etc/lsb-release");

struct HardwareInfo {
  std::string cpu;             // model name of the first logical processor listed, "" when none
  std::uint64_t cpu_cores = 0;  // logical processors listed
  std::uint64_t ram_bytes = 0;  // total physical memory
};

HardwareInfo read_hardware_info(const std::filesystem::path& cpuinfo = "/proc/cpuinfo",
                                const std::filesystem::path& meminfo = "/proc/meminfo");

// {"cpu", "cpu_cores", "ram_mb"} as compact JSON; ram_mb is the memory in whole MiB.
std::string hardware_info_json(const HardwareInfo& info);

}  // namespace korvelan::telemetry
