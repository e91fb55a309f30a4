#pragma once
// Where the program keeps its files: the user data directory ($XDG_DATA_HOME when absolute, else
// the home directory's .local/share), the application data directory under it, and its log folder.
#include <filesystem>
#include <optional>

namespace korvelan::context {

// None when neither an absolute XDG_DATA_HOME nor a home directory can be found.
std::optional<std::filesystem::path> user_data_dir();
std::optional<std::filesystem::path> app_data_dir();
std::optional<std::filesystem::path> app_log_dir();
std::optional<std::filesystem::path> app_log_file();

}  // namespace korvelan::context
