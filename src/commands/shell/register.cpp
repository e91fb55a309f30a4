#include "commands/shell/shell.hpp"
#include "commands/shell/system_info.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::shell {

void register_shell_commands(dispatch::Dispatcher& d) {
  d.bind("get_os", get_os);
  d.bind("get_server_target", get_server_target);
  d.bind("get_web_app_target", get_web_app_target);
  d.bind("get_system_info", system_info);
  d.bind("get_logs", get_logs);
}

}  // namespace korvelan::commands::shell
