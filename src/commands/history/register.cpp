/*
 * Registers the four history functions with the dispatcher as task-mode commands, each with its
 * argument names in camelCase.
 */
#include "context/supply.hpp"
#include "commands/history/history.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::history {

using dispatch::Mode;

void register_history_commands(dispatch::Dispatcher& d) {
  // The names follow the function's parameters after the database handle, in order;
  // save_history_entry's now is not among them.
  d.bind("list_history", list_history, Mode::task, "workspaceId", "limit");
  d.bind("save_history_entry", save_history_entry, Mode::task, "workspaceId", "method", "url", "status", "durationMs",
         "requestHeaders", "requestBody", "responseBody", "responseHeaders", "error", "environmentName");
  d.bind("delete_history_entry", delete_history_entry, Mode::task, "id");
  d.bind("clear_history", clear_history, Mode::task, "workspaceId");
}

}  // namespace korvelan::commands::history
