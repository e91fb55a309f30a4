#include "commands/collection/collection.hpp"
#include "dispatch/coroutine.hpp"
#include "dispatch/dispatcher.hpp"
#include "context/supply.hpp"

namespace korvelan::commands::collection {

void register_collection_commands(dispatch::Dispatcher& d) {
  d.bind("run_collection", run_collection, "workspaceId", "requestIds", "envVars", "runToken");
  d.bind("cancel_collection_run", cancel_collection_run, "runToken");
}

}  // namespace korvelan::commands::collection
