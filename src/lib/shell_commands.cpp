#include "lib/shell_commands.hpp"

#include "lib/paths.hpp"
#include "lib/system_info.hpp"
#include "server_url.hpp"
#include "telemetry/redact.hpp"
#include "web_app_url.hpp"

namespace korvelan::lib {

void register_shell_commands(Dispatcher& d) {
  d.add_sync("get_server_target", [](Invocation&) -> Outcome { return endpoint_target(server_endpoint()); });
  d.add_sync("get_web_app_target",
             [](Invocation&) -> Outcome { return endpoint_target(web_app_endpoint()); });
  d.add_sync("get_system_info", [](Invocation&) -> Outcome { return system_info(); });
  // The log file with secrets and personal data masked; "" without a log directory or file, or
  // when the file is not valid UTF-8.
  d.add_sync("get_logs", [](Invocation&) -> Outcome { return telemetry::redact_text(app_log_file()); });
}

}  // namespace korvelan::lib
