#include "context/supply.hpp"
#include "commands/http/run_request.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::http {

void register_http_commands(dispatch::Dispatcher& d) {
  d.bind("run_request", run_request, "request", "workspaceId", "cancelTokenId", "requestId");
  d.bind("cancel_request", cancel_request, "cancelTokenId");
}

}  // namespace korvelan::commands::http
