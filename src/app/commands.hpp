#pragma once
// The program's command table and the registration of every command family. The window shell
// and the headless driver both use these, so they serve the same commands.
#include <memory>

#include "dispatch/dispatcher.hpp"

namespace korvelan::app {

// All 120 commands of the program, in table order.
dispatch::CommandTable command_table();

// Registers every family's commands with `d` (a dispatcher over command_table()).
void register_all_commands(dispatch::Dispatcher& d);

// A dispatcher over the program's table with every family registered.
std::unique_ptr<dispatch::Dispatcher> make_dispatcher(std::shared_ptr<dispatch::ManagedStates> states,
                                                      dispatch::Options options = {});

}  // namespace korvelan::app
