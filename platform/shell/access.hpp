#pragma once
// The access list of the shell's plugin commands: which "plugin:<plugin>|<command>" keys the UI may
// call, and from where. Every grant is for the window labelled "main" showing the embedded UI.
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

// The allowed-command table, keys in byte order.
std::span<const AllowedCommand> allowed_commands();

// A glob match supporting "*" and "?".
bool glob_match(std::string_view pattern, std::string_view text);

// Admission of one UI call of a plugin command by `table` (keys in byte order); the error is the
// refusal the caller sees. The three-argument form uses allowed_commands().
Result<void> admit_plugin_call(std::span<const AllowedCommand> table, std::string_view key,
                               std::string_view window_label, bool local_content);
Result<void> admit_plugin_call(std::string_view key, std::string_view window_label, bool local_content);

}  // namespace korvelan::shell
