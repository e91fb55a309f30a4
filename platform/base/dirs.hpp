#pragma once
// Directory creation shared by the start-up step and the log.
#include <filesystem>

#include "platform/base/result.hpp"

namespace korvelan {

// Creates `dir` and its missing parents, each 0700 as the XDG base directory rules ask of the
// directories an application creates; an existing directory is fine and keeps its mode. Errors
// read like "File exists (os error 17)".
Result<void> create_dir_all(const std::filesystem::path& dir);

}  // namespace korvelan
