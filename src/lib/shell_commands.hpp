#pragma once
// The shell's own commands: service endpoints, system information and the log.
#include "lib/dispatcher.hpp"

namespace korvelan::lib {

void register_shell_commands(Dispatcher& d);

}  // namespace korvelan::lib
