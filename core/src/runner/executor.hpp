#pragma once
// One saved request of a collection run from start to finish: the folder and request
// pre-scripts, the final request (interpolation, the scripts' URL and header changes, the run
// jar's Cookie header, authentication), the exchange, the response's cookies into the run jar,
// and the request and folder post-scripts, which give the test results. Every failure is the
// item's error; the call itself never fails.
#include <boost/asio/awaitable.hpp>

#include "core/src/cookies/run_jar.hpp"
#include "platform/http/http.hpp"
#include "request_auth/auth_config.hpp"
#include "runner/exchange.hpp"
#include "runner/records.hpp"
#include "scripts/types.hpp"

namespace korvelan::runner {

// What the product gives the executor beside the request: the URL form for error texts and the
// public-suffix check of cookie domains.
struct ExecHooks {
  DisplayUrl display_url;
  cookies::PublicSuffixCheck is_public_suffix;
  // Stopping it ends the exchange in flight ("Request cancelled").
  std::stop_token stop;
};

// A copy whose text fields are interpolated (grant type, placement flag and access token copied).
request_auth::AuthConfig interpolate_auth(const request_auth::AuthConfig& auth, const VariableMap& variables);

// Runs a script as one job of the blocking pool and resumes on the awaiting coroutine's executor.
boost::asio::awaitable<scripts::ScriptOutput> async_run_script(scripts::ScriptInput input);

// `variables` and `env_changes` take every script variable change, `jar` every cookie change.
boost::asio::awaitable<CollectionRunItem> execute_http_request(const CollectionRequest& request, VariableMap& variables,
                                                               VariableMap& env_changes,
                                                               std::vector<cookies::JarCookie>& jar,
                                                               http::Client& client, const ExecHooks& hooks = {});

}  // namespace korvelan::runner
