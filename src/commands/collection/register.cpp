/*
 * Registers the two collection-run commands with the dispatcher in task mode, naming for each the
 * argument keys that fill its handler's request parameters in order.
 */
#include "commands/collection/collection.hpp"
#include "dispatch/coroutine.hpp"
#include "dispatch/dispatcher.hpp"
#include "context/supply.hpp"

namespace korvelan::commands::collection {

using dispatch::Mode;

void register_collection_commands(dispatch::Dispatcher& d) {
  d.bind("run_collection", run_collection, Mode::task, "workspaceId", "requestIds", "envVars", "runToken");
  d.bind("cancel_collection_run", cancel_collection_run, Mode::task, "runToken");
}

}  // namespace korvelan::commands::collection
