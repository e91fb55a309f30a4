#include "commands/scripts/run_script.hpp"

namespace korvelan::commands::scripts {

korvelan::scripts::ScriptInput script_input(std::string code, StringMap env_vars,
                                            std::optional<korvelan::scripts::RequestCtx> request,
                                            std::optional<korvelan::scripts::ResponseCtx> response,
                                            StringMap cookies) {
  korvelan::scripts::ScriptInput in;
  in.script = std::move(code);
  for (auto& [k, v] : env_vars) in.variables.insert_or_assign(k, std::move(v));
  in.request = std::move(request);
  in.response = std::move(response);
  in.cookies = std::move(cookies);
  return in;
}

void run_script(std::string code, StringMap env_vars,
                std::optional<korvelan::scripts::RequestCtx> request,
                std::optional<korvelan::scripts::ResponseCtx> response, StringMap cookies,
                dispatch::Reply<korvelan::scripts::ScriptOutput> done) {
  korvelan::scripts::run_script_async(
      script_input(std::move(code), std::move(env_vars), std::move(request), std::move(response),
                   std::move(cookies)),
      [done = std::move(done)](korvelan::scripts::ScriptOutput out) { done(std::move(out)); });
}

}  // namespace korvelan::commands::scripts
