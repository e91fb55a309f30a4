#pragma once
// The file-system work of the collection file commands: whole-file reads and writes, directory
// creation, and the texts their failures and log lines use.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/result.hpp"

namespace korvelan::services::collection_files {

// "No such file or directory (os error 2)".
std::string io_error_text(int err);
std::string io_error_text(const std::error_code& ec);

// A path between double quotes, with quotes, backslashes and control characters escaped.
std::string quote_path(const std::filesystem::path& path);

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);
// Reads a chosen file whole: "Cannot stat file: {}", "File too large ({} bytes); limit is 50 MB"
// past 52,428,800 bytes, "Cannot read file: {}" (unreadable, or not UTF-8).
Result<std::string> read_import_file(const std::filesystem::path& path);

// Reads a file an import names: it must be a regular file of at most 52,428,800 bytes holding
// UTF-8 text.
Result<std::string> read_import_text(const std::filesystem::path& path);

// Creates (with `mode` less the umask) or truncates the file and writes `text` whole, going on
// after partial and interrupted writes; close() is checked. A path with a NUL byte is refused.
Result<void> write_file(const std::filesystem::path& path, std::string_view text, unsigned mode = 0644);
// Creates the directory with every missing parent.
Result<void> create_dirs(const std::filesystem::path& path);

// Whether the path is a directory (links followed); false when it cannot be told.
bool is_dir(const std::filesystem::path& p);
// Whether anything (a dangling link included) stands at the path.
bool entry_exists(const std::filesystem::path& p);

}  // namespace korvelan::services::collection_files
