/*
 * Registers run_script with the dispatcher as a task command, naming its six arguments in the
 * order run_script takes them after the state.
 */
#include "context/supply.hpp"
#include "commands/scripts/run_script.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::scripts {

using dispatch::Mode;

void register_script_commands(dispatch::Dispatcher& d) {
  d.bind("run_script", run_script, Mode::task, "code", "envVars", "request", "response", "cookies",
         "workspaceId");
}

}  // namespace korvelan::commands::scripts
