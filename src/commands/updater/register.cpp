/*
 * Exposes check_update_linux to the dispatcher as a task-mode command with no named arguments.
 */
#include "commands/updater/update_check.hpp"
#include "context/supply.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::updater {

using dispatch::Mode;

void register_updater_commands(dispatch::Dispatcher& d) {
  d.bind("check_update_linux", check_update_linux, Mode::task);
}

}  // namespace korvelan::commands::updater
