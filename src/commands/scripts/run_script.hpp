#pragma once
// run_script: the scripts of a single send, run for the UI. It changes nothing itself; the UI
// applies what it wants of the output.
#include <map>
#include <optional>
#include <string>

#include "dispatch/bind.hpp"
#include "scripts/engine.hpp"
#include "scripts/records.hpp"

namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::scripts {

using StringMap = std::map<std::string, std::string>;

// The engine's inputs from the command's arguments.
korvelan::scripts::ScriptInput script_input(std::string code, StringMap env_vars,
                                            std::optional<korvelan::scripts::RequestCtx> request,
                                            std::optional<korvelan::scripts::ResponseCtx> response,
                                            StringMap cookies);

// Runs the script as one job of the blocking pool and answers with its output when it ends.
void run_script(std::string code, StringMap env_vars,
                std::optional<korvelan::scripts::RequestCtx> request,
                std::optional<korvelan::scripts::ResponseCtx> response, StringMap cookies,
                dispatch::Reply<korvelan::scripts::ScriptOutput> done);

void register_script_commands(dispatch::Dispatcher& d);

}  // namespace korvelan::commands::scripts
