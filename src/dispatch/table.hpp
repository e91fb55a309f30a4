#pragma once
// A command table: every name a dispatcher answers, with its mode and its JSON arguments. The
// dispatcher knows no table of its own; the application hands it the program's table and the
// shell's plugin table.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvelan::dispatch {

enum class Mode {
  sync,  // runs to completion inside the dispatcher call
  task,  // runs as its own task on the shared runtime; the call answers when it finishes
};

struct CommandInfo {
  std::string_view name;
  Mode mode;
  // The JSON arguments in decoding order, "key (kind); key (kind)"; empty when none is read.
  // A registration must name exactly these keys, in this order.
  std::string_view args;
};

using CommandTable = std::span<const CommandInfo>;

// Exact, byte-for-byte lookup of a whole name; null when nothing matches.
const CommandInfo* find_command(CommandTable table, std::string_view name);

// The keys of a row's argument list, in order.
std::vector<std::string_view> argument_keys(const CommandInfo& info);

}  // namespace korvelan::dispatch
