#pragma once
// The access list of the shell's plugin commands: which "plugin:<plugin>|<command>" keys the UI may
// call, and from where. The program hands its list to the shell in the configuration.
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace korvelan::shell {

struct Grant {
  std::string_view window_pattern;  // glob matched against the calling window's label
  bool local_only;                  // content of the embedded UI only
};

struct AllowedCommand {
  std::string_view key;
  std::span<const Grant> grants;
};

// A glob match supporting "*" and "?".
bool glob_match(std::string_view pattern, std::string_view text);

// Admission of one UI call of a plugin command by `table` (keys in byte order); the error is the
// refusal the caller sees.
Result<void> admit_plugin_call(std::span<const AllowedCommand> table, std::string_view key,
                               std::string_view window_label, bool local_content);

}  // namespace korvelan::shell
