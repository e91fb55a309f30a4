#pragma once
// Registration of the program's URL scheme with the desktop: a desktop entry for this program in
// the user's applications folder, made the default handler of x-scheme-handler/<scheme>.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/result.hpp"

namespace korvelan::shell {

// The Exec value that starts `program` with one URL (desktop-entry quoting and escaping).
Result<std::string> desktop_exec_line(const std::string& program);

struct DesktopEntry {
  std::string id;       // the file is <id>.desktop
  std::string name;
  std::string comment;
  std::string scheme;   // the URL scheme it handles
  std::string wm_class;
  std::optional<std::filesystem::path> user_data_dir;  // the entry goes to its applications/
};

// The desktop entry text for `program`.
Result<std::string> desktop_entry_text(const DesktopEntry& entry, const std::string& program);

// Writes <user data dir>/applications/<id>.desktop for the running program (only when its
// content changed) and makes it the scheme's default handler.
Result<void> register_desktop_entry(const DesktopEntry& entry);

}  // namespace korvelan::shell
