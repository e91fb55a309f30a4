/*
 * Binds every command family to one dispatcher, so any front end that builds its dispatcher
 * through make_dispatcher serves the same set of commands. Each family's register function adds
 * its own bindings to the dispatcher it is given. register_all_commands calls them one after
 * another and does nothing else, so adding a family takes one include and one call here.
 */
#include "app/commands.hpp"

#include "commands/auth/auth.hpp"
#include "commands/bug_report/bug_report.hpp"
#include "commands/client_certs/client_certs.hpp"
#include "commands/collection/collection.hpp"
#include "commands/cookies/cookies.hpp"
#include "commands/environments/environments.hpp"
#include "commands/external/external.hpp"
#include "commands/git/git.hpp"
#include "commands/requests/requests.hpp"
#include "commands/scripts/run_script.hpp"
#include "commands/history/history.hpp"
#include "commands/io/io.hpp"
#include "commands/import/import.hpp"
#include "commands/oauth2/oauth2.hpp"
#include "commands/http/run_request.hpp"
#include "commands/shell/shell.hpp"
#include "commands/sync/sync_status.hpp"
#include "commands/ui_state/ui_state.hpp"
#include "commands/updater/update_check.hpp"
#include "commands/websocket/websocket.hpp"
#include "commands/workspaces/workspaces.hpp"

namespace korvelan::app {

// Takes the dispatcher by reference and keeps no state of its own. Calling it twice on one
// dispatcher repeats every family's registration.
void register_all_commands(dispatch::Dispatcher& d) {
  commands::shell::register_shell_commands(d);
  commands::workspaces::register_workspace_commands(d);
  commands::ui_state::register_ui_state_commands(d);
  commands::environments::register_environment_commands(d);
  commands::requests::register_request_commands(d);
  commands::sync::register_sync_commands(d);
  commands::external::register_external_commands(d);
  commands::cookies::register_cookie_commands(d);
  commands::client_certs::register_client_cert_commands(d);
  commands::scripts::register_script_commands(d);
  commands::websocket::register_websocket_commands(d);
  commands::history::register_history_commands(d);
  commands::oauth2::register_oauth2_commands(d);
  commands::collection::register_collection_commands(d);
  commands::http::register_http_commands(d);
  commands::bug_report::register_bug_report_commands(d);
  commands::updater::register_updater_commands(d);
  commands::io::register_io_commands(d);
  commands::import::register_import_commands(d);
  commands::git::register_git_commands(d);
  commands::auth::register_auth_commands(d);
}

std::unique_ptr<dispatch::Dispatcher> make_dispatcher(std::shared_ptr<dispatch::ManagedStates> states,
                                                      dispatch::Options options) {
  // States and options move into the dispatcher before any family registers, so every binding is
  // added to a fully built dispatcher, and the caller receives sole ownership of it.
  auto d = std::make_unique<dispatch::Dispatcher>(std::move(states), std::move(options));
  register_all_commands(*d);
  return d;
}

// Every command the UI calls is bound.
std::span<const std::string_view> unbuilt_commands() { return {}; }

}  // namespace korvelan::app
