#pragma once
// Replacing a file in one step: the new bytes go to a file beside it, are flushed to disk and
// then renamed over it, so a reader sees either the old file or the whole new one.
#include <filesystem>
#include <string_view>

#include "platform/base/result.hpp"

namespace korvelan {

// Replaces the regular file `target` with `bytes`, keeping its permission bits. Fails (leaving
// the file and its folder as they were) when the target is not a regular file or its folder is
// not writable; the text names the path and the reason.
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace korvelan
