/*
 * Builds the path one component at a time with `mkdir` at mode 0700, treats a component that
 * already exists as a directory as done, and turns any other failure into an error text.
 */
#include "platform/base/dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korvelan {

Result<void> create_dir_all(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    // The root itself, such as "/", is never created.
    if (current == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st{};
    // EEXIST alone is not enough: an existing plain file at this point still fails.
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
  }
  return {};
}

}  // namespace korvelan
