/*
 * Builds the program's data paths as a chain: the user data directory, then the application
 * identifier folder under it, then the log folder, then the log file. Each step returns nullopt
 * when the one before it did, so a user with no findable home directory and no absolute
 * XDG_DATA_HOME gets nullopt from all four.
 */
#include "context/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "context/settings.hpp"

namespace korvelan::context {

namespace {

// HOME wins when it is set and non-empty; otherwise the password entry of the real user id is read
// with the reentrant lookup.
std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report -1 when there is no fixed limit, and 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative value such as "data" is ignored, as is an empty one, and the home directory is used
  // instead.
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<std::filesystem::path> app_data_dir() {
  auto base = user_data_dir();
  if (!base) return std::nullopt;
  return *base / std::string(settings::kIdentifier);
}

std::optional<std::filesystem::path> app_log_dir() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(settings::kLogDir);
}

std::optional<std::filesystem::path> app_log_file() {
  auto dir = app_log_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(settings::kLogFile);
}

}  // namespace korvelan::context
