/*
 * Hands one dispatcher to each command family's registration function in turn, so every family
 * adds its handlers to the same table.
 */
#include "lib/commands.hpp"

#include "commands/environments/environments.hpp"
#include "commands/external/external.hpp"
#include "commands/sync/sync_status.hpp"
#include "commands/ui_state/ui_state.hpp"
#include "commands/workspaces/workspaces.hpp"
#include "lib/shell_commands.hpp"

namespace korvelan::lib {

// A name registered twice is refused on the second call, so an earlier family here keeps it.
void register_all_commands(Dispatcher& d) {
  register_shell_commands(d);
  commands::workspaces::register_workspace_commands(d);
  commands::ui_state::register_ui_state_commands(d);
  commands::environments::register_environment_commands(d);
  commands::sync::register_sync_commands(d);
  commands::external::register_external_commands(d);
}

}  // namespace korvelan::lib
