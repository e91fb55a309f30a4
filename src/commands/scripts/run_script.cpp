/*
 * Implements run_script in two stages on the calling thread. First, cookies are merged from the
 * workspace jar and the caller's map under a short database lock. Then the assembled ScriptInput
 * is handed to the async engine, whose callback answers the reply.
 */
#include "commands/scripts/run_script.hpp"

#include "services/cookies.hpp"

namespace korvelan::commands::scripts {

korvelan::scripts::ScriptInput script_input(std::string code, StringMap env_vars,
                                            std::optional<korvelan::scripts::RequestCtx> request,
                                            std::optional<korvelan::scripts::ResponseCtx> response,
                                            StringMap cookies) {
  korvelan::scripts::ScriptInput in;
  in.script = std::move(code);
  // Keys are copied because map keys are const; values are moved out of the function's own copy of
  // env_vars.
  for (auto& [k, v] : env_vars) in.variables.insert_or_assign(k, std::move(v));
  in.request = std::move(request);
  in.response = std::move(response);
  in.cookies = std::move(cookies);
  return in;
}

Result<StringMap> script_cookies(context::AppState& state, std::optional<std::int64_t> workspace_id,
                                 const std::optional<korvelan::scripts::RequestCtx>& request, StringMap given) {
  if (!workspace_id || !request || !state.db) return given;
  std::vector<services::CookieRecord> jar;
  {
    auto conn = state.db->lock();
    TRY(conn);
    jar = services::select_jar_cookies(**conn, *workspace_id, request->url);
  }
  StringMap out;
  // Jar rows go in first, then the given entries. With jar rows sid=a and sid=b and a given sid=x,
  // the script sees sid=x; with nothing given, it sees b.
  for (auto& c : jar) out.insert_or_assign(std::move(c.name), std::move(c.value));
  for (auto& [k, v] : given) out.insert_or_assign(k, std::move(v));
  return out;
}

void run_script(context::AppState& state, std::string code, StringMap env_vars,
                std::optional<korvelan::scripts::RequestCtx> request,
                std::optional<korvelan::scripts::ResponseCtx> response, StringMap cookies,
                std::optional<std::int64_t> workspace_id,
                dispatch::Reply<Result<korvelan::scripts::ScriptOutput>> done) {
  auto jar = script_cookies(state, workspace_id, request, std::move(cookies));
  // A cookie failure answers at once, and the script never runs.
  if (!jar) return done(fail(std::move(jar.error())));
  korvelan::scripts::run_script_async(
      script_input(std::move(code), std::move(env_vars), std::move(request), std::move(response),
                   std::move(*jar)),
      [done = std::move(done)](korvelan::scripts::ScriptOutput out) { done(std::move(out)); });
}

}  // namespace korvelan::commands::scripts
