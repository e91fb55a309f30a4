/*
 * Binds the four import commands to the dispatcher as synchronous commands, each taking the
 * arguments path, workspaceId and mode, which fill the commands' path, workspace_id and mode
 * parameters.
 */
#include "commands/import/import.hpp"
#include "context/supply.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::import {

using dispatch::Mode;

void register_import_commands(dispatch::Dispatcher& d) {
  d.bind("import_postman", import_postman, Mode::sync, "path", "workspaceId", "mode");
  d.bind("import_postman_environment", import_postman_environment, Mode::sync, "path", "workspaceId", "mode");
  d.bind("import_insomnia", import_insomnia, Mode::sync, "path", "workspaceId", "mode");
  d.bind("import_insomnia_environment", import_insomnia_environment, Mode::sync, "path", "workspaceId", "mode");
}

}  // namespace korvelan::commands::import
