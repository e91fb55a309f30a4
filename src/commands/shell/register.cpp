/*
 * Binds the five shell commands to the dispatcher, all in sync mode and with no named arguments;
 * get_system_info is served by system_info.
 */
#include "commands/shell/shell.hpp"
#include "commands/shell/system_info.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::shell {

using dispatch::Mode;

void register_shell_commands(dispatch::Dispatcher& d) {
  d.bind("get_os", get_os, Mode::sync);
  d.bind("get_server_target", get_server_target, Mode::sync);
  d.bind("get_web_app_target", get_web_app_target, Mode::sync);
  d.bind("get_system_info", system_info, Mode::sync);
  d.bind("get_logs", get_logs, Mode::sync);
}

}  // namespace korvelan::commands::shell
