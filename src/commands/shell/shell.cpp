/*
 * Thin wrappers for the shell commands: the platform name is a constant, both targets come from
 * context endpoints, and the log text passes through telemetry redaction.
 */
#include "commands/shell/shell.hpp"

#include "context/endpoint.hpp"
#include "context/paths.hpp"
#include "context/server_url.hpp"
#include "telemetry/redact.hpp"
#include "context/web_app_url.hpp"

namespace korvelan::commands::shell {

std::string get_os() { return "linux"; }

nlohmann::ordered_json get_server_target() { return context::endpoint_target(context::server_endpoint()); }

nlohmann::ordered_json get_web_app_target() { return context::endpoint_target(context::web_app_endpoint()); }

std::string get_logs() { return telemetry::redact_text(context::app_log_file()); }

}  // namespace korvelan::commands::shell
