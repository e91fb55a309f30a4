#pragma once
// Registers the handler of every command family with the dispatcher. The window shell and the
// headless driver both call this, so they serve the same commands.
#include "lib/dispatcher.hpp"

namespace korvelan::lib {

void register_all_commands(Dispatcher& d);

}  // namespace korvelan::lib
