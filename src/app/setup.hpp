#pragma once
// The setup step: runs once at start, before any command is served. It opens and prepares the
// database, creates AppState and AuthState and registers them as managed states.
//
// Order: log "korvelan {version} starting"; create the application data directory; log "opening
// database at {}" and open korvelan.db; init_schema; log "database initialized"; read the
// telemetry opt-in; build the two shared HTTP clients; create the keychain and publish it process-wide; register AppState
// and AuthState. A failure of the directory, database, schema or HTTP client
// steps fails the step with the text the fatal start-up message carries.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "context/state.hpp"
#include "dispatch/app_handle.hpp"
#include "dispatch/managed_states.hpp"
#include "platform/base/result.hpp"

namespace korvelan::app {

struct SetupHooks {
  // Runs in place of the telemetry beacon when the user opted in. Empty: the beacon is sent (a
  // detached task on the shared runtime).
  std::function<void()> start_telemetry_beacon;
  // Builds a shared HTTP client (verification on or off). Empty: the standard client; tests
  // put a failing one here.
  std::function<Result<std::shared_ptr<http::Client>>(bool verify)> build_http_client;
};

Result<void> setup_app(dispatch::ManagedStates& states, const SetupHooks& hooks = {});

// Ends what the application still holds open when the program closes: every registered
// WebSocket connection gets its close frame and is cancelled. Call before the runtime is joined.
void shutdown_app(dispatch::ManagedStates& states);

// The fatal message of a failed setup step, as start-up prints it.
std::string setup_failure_message(const std::string& error);

}  // namespace korvelan::app
