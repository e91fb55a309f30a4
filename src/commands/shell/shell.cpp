#include "commands/shell/shell.hpp"

#include "app/endpoint.hpp"
#include "app/paths.hpp"
#include "server_url.hpp"
#include "telemetry/redact.hpp"
#include "web_app_url.hpp"

namespace korvelan::commands::shell {

std::string get_os() { return "linux"; }

nlohmann::ordered_json get_server_target() { return app::endpoint_target(server_endpoint()); }

nlohmann::ordered_json get_web_app_target() { return app::endpoint_target(web_app_endpoint()); }

std::string get_logs() { return telemetry::redact_text(app::app_log_file()); }

}  // namespace korvelan::commands::shell
