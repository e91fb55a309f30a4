#include "commands/scripts/run_script.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::scripts {

void register_script_commands(dispatch::Dispatcher& d) {
  d.bind("run_script", run_script, "code", "envVars", "request", "response", "cookies");
}

}  // namespace korvelan::commands::scripts
