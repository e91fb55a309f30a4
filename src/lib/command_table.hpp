#pragma once
// The table of the UI's commands: every name the dispatcher answers, with its mode and owner.
#include <span>
#include <string_view>

namespace korvelan::lib {

enum class Mode {
  sync,  // runs to completion inside the dispatcher call
  task,  // runs as its own task on the shared runtime; the call answers when it finishes
};

struct CommandInfo {
  std::string_view name;
  Mode mode;
  // The subsystem whose command family implements the handler: 1 shell, 2 storage and workspaces,
  // 3 environments, 4 request auth, 5 HTTP, 6 folders and requests, 7 scripts and runs,
  // 8 WebSocket, 9 collection files, 10 importers, 11 git, 12 account, 13 sync documents,
  // 14 sync engine, 15 diagnostics.
  int owner;
  // The JSON arguments in decoding order, "key (kind); key (kind)"; empty when none is read.
  std::string_view args;
  // The managed states and the application handle the handler receives ("" for none).
  std::string_view receives;
};

// All 120 commands, in table order.
std::span<const CommandInfo> command_table();

// Exact, byte-for-byte lookup of a whole name; null when nothing matches.
const CommandInfo* find_command(std::string_view name);

}  // namespace korvelan::lib
