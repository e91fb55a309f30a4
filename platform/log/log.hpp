#pragma once
// The process-wide logging facility.
//
//   korvelan::log::info("korvelan_lib", "opening database at {}", path);
//
// Levels ERROR, WARN and INFO are written; DEBUG and TRACE are dropped for every target. A record
// is one line "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message" with the time in UTC. Records go to
// the console (standard output, or standard error for the headless driver) and to the log file,
// each in one write(2) and always as valid UTF-8 (ill-formed bytes become U+FFFD).
//
// A record is always one line, so no logged text can forge another record: control characters
// in the target and the message are written escaped (line feed "\n", carriage return "\r", tab
// "\t", any other C0, DEL or C1 control as "\u001b"). A record longer than kMaxRecordBytes is cut
// and ends with " [... cut from N bytes]", N being the size of the whole message; the cut falls
// on a character boundary and, when a space lies shortly before it, at that space, so a cut
// never leaves the head of a credential or address without the part that redaction matches on.
//
// The file keeps one generation of at most kMaxFileBytes: a file found at that size or larger when
// the facility is installed is started anew, and before each record, when the file is not empty
// and the record would take it past the limit, the file is deleted and started anew. Records are
// far shorter than the limit, so one record never costs the whole history.
//
// Records logged before install() are held in memory (the first kMaxPending) and written by
// install(). All functions are thread-safe.
#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace korvelan::log {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr std::size_t kMaxFileBytes = 40000;
// The longest record, newline included.
inline constexpr std::size_t kMaxRecordBytes = 8192;
inline constexpr std::size_t kMaxPending = 1000;

enum class Console { Stdout, Stderr, None };

struct Config {
  // The log file, created 0600 (a looser mode is tightened); missing directories on its path
  // are created 0700. None: console only.
  std::optional<std::filesystem::path> file;
  Console console = Console::Stdout;
};

// Installs (or re-installs) the facility and writes the records held since start. Fails only when
// the log file cannot be opened; the console sink and the held records are written regardless.
Result<void> install(const Config& config);

// Closes the file and returns to holding records in memory (used by tests).
void uninstall();

// The upper-case level name: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Whether records of this level are written at all.
constexpr bool enabled(Level level) { return level <= Level::Info; }

// Formats one record line, newline included, for the given Unix time in seconds. Only the first
// kMaxRecordBytes or so of the message are read, so a huge message costs no copy of itself.
std::string format_record(long long unix_seconds, Level level, std::string_view target, std::string_view message);

// Logs an already formatted message.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view, fmt::format_string<Args...>, Args&&...) {}
template <class... Args>
void trace(std::string_view, fmt::format_string<Args...>, Args&&...) {}

}  // namespace korvelan::log
