#pragma once
// run_script: the scripts of a single send, run for the UI. It changes nothing itself; the UI
// applies what it wants of the output.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "context/state.hpp"
#include "dispatch/bind.hpp"
#include "platform/base/result.hpp"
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

// The cookie map a script sees. With a workspace and a request: the cookies the workspace jar
// sends to the request's URL (services::select_jar_cookies, a later row of a name winning), with
// the entries of `given` on top; otherwise `given` as it is. A workspace without cookies, or one
// that does not exist, selects nothing. The database lock is held for the read only; without a
// database nothing is selected, and a lock that cannot be taken is the error.
Result<StringMap> script_cookies(context::AppState& state, std::optional<std::int64_t> workspace_id,
                                 const std::optional<korvelan::scripts::RequestCtx>& request, StringMap given);

// Runs the script as one job of the blocking pool and answers with its output when it ends.
void run_script(context::AppState& state, std::string code, StringMap env_vars,
                std::optional<korvelan::scripts::RequestCtx> request,
                std::optional<korvelan::scripts::ResponseCtx> response, StringMap cookies,
                std::optional<std::int64_t> workspace_id,
                dispatch::Reply<Result<korvelan::scripts::ScriptOutput>> done);

void register_script_commands(dispatch::Dispatcher& d);

}  // namespace korvelan::commands::scripts
