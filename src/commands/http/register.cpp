/*
 * Registers the sending and cancelling of HTTP requests with the dispatcher as task-mode commands
 * with camelCase argument names.
 */
#include "context/supply.hpp"
#include "commands/http/run_request.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::http {

using dispatch::Mode;

void register_http_commands(dispatch::Dispatcher& d) {
  d.bind("run_request", run_request, Mode::task, "request", "workspaceId", "cancelTokenId", "requestId");
  d.bind("cancel_request", cancel_request, Mode::task, "cancelTokenId");
}

}  // namespace korvelan::commands::http
