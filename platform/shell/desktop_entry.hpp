#pragma once
// Registration of the korvelan URL scheme with the desktop: a desktop entry for this program in
// the user's applications folder, made the default handler of x-scheme-handler/korvelan.
#include <filesystem>
#include <string>

#include "platform/base/result.hpp"

namespace korvelan::shell {

// The Exec value that starts `program` with one URL (desktop-entry quoting and escaping).
Result<std::string> desktop_exec_line(const std::string& program);

// The desktop entry text for `program`.
Result<std::string> desktop_entry_text(const std::string& program);

// Writes <user data dir>/applications/com.korvelan.desktop.desktop for the running program (only
// when its content changed) and makes it the scheme's default handler.
Result<void> register_desktop_entry();

}  // namespace korvelan::shell
