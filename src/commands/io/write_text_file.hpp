#pragma once
// Saving a text the UI produced: only absolute paths without "..", with one of seven text
// extensions; the parent directory must exist.
#include <string>

#include "platform/base/result.hpp"

namespace korvelan::commands::io {

Result<void> write_text_file(const std::string& path, const std::string& content);

}  // namespace korvelan::commands::io
