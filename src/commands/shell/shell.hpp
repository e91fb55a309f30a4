#pragma once
// The shell's own commands: the platform, service endpoints, system information and the log.
#include <string>

#include <nlohmann/json.hpp>

namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::shell {

// "linux"; reads no argument, so it never fails.
std::string get_os();
// {"url", "label"} of the API server and of the web app.
nlohmann::ordered_json get_server_target();
nlohmann::ordered_json get_web_app_target();
// The log file with secrets and personal data masked; "" without a log directory or file, or
// when the file is not valid UTF-8.
std::string get_logs();

// Registers get_os, get_server_target, get_web_app_target, get_system_info and get_logs.
void register_shell_commands(dispatch::Dispatcher& d);

}  // namespace korvelan::commands::shell
