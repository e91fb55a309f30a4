#pragma once
// What the user picked before an import: the format and display name of one file or directory,
// and the importable collections or environment files in a file or below a directory. Only reads;
// YAML files are recognised by line tests, JSON files by a few members.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"

namespace korvelan::commands::io {

using namespace services::collection_files;

struct DetectResult {
  std::string format;
  std::string name;
};

struct DetectedFile {
  std::string path;
  std::string name;
  std::string format;
};

nlohmann::ordered_json to_json(const DetectResult& r);
nlohmann::ordered_json to_json(const DetectedFile& f);

enum class NativeYamlKind { Request, Folder, Environment, Unknown };

bool has_yaml_key(std::string_view text, std::string_view key);
NativeYamlKind classify_korvelan_yaml(std::string_view text);
std::string yaml_name_value(std::string_view text, std::string_view fallback);

inline constexpr std::size_t kMaxScanDepth = 32;

// Commands.
Result<DetectResult> detect_collection(const std::string& path);
Result<std::vector<DetectedFile>> scan_collections(const std::string& path);
Result<std::vector<DetectedFile>> scan_environments(const std::string& path);

}  // namespace korvelan::commands::io
