/*
 * Brings the program's state up at startup and takes it down at exit. setup_app creates the data
 * directory, opens the database and its schema, and starts the telemetry beacon if the user opted
 * in. It then builds two shared HTTP clients, one verifying certificates and one not, installs the
 * keychain globally and finally registers AppState and AuthState with `states`. Any failure
 * returns before the states are registered, so no command sees a half-built AppState. SetupHooks
 * can replace the beacon start and the client builder.
 */
#include "app/setup.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "db/schema.hpp"
#include "http/client_build.hpp"
#include "keychain/keychain.hpp"
#include "context/beacon_url.hpp"
#include "context/paths.hpp"
#include "context/settings.hpp"
#include "platform/base/dirs.hpp"
#include "platform/crypto/local_secret.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "telemetry/beacon.hpp"
#include "websocket/registry.hpp"

namespace korvelan::app {

namespace {

constexpr std::string_view kTarget = "korvelan_lib";

// The beacon runs as a task nobody waits for; its outcome is dropped.
void spawn_telemetry_beacon(std::string machine_fingerprint) {
  // The fingerprint moves into the task, and the beacon URL is resolved only when the task runs.
  runtime::global().spawn([fingerprint = std::move(machine_fingerprint)] {
    telemetry::send_telemetry_beacon(context::resolve_beacon_url(), context::settings::kVersion, fingerprint);
  });
}

void read_telemetry_opt_in(db::Connection& conn, const SetupHooks& hooks) {
  auto value = conn.query_row<std::string>(
      "SELECT value FROM ui_state WHERE key = 'telemetry_opt_in'", {},
      [](const db::Row& r) { return r.get<std::string>(0); });
  if (!value) {
    // A missing row means no stored choice, so no beacon starts and nothing is logged; only other
    // read errors are warned about.
    if (value.error() != db::kNoRows) log::warn(kTarget, "telemetry_opt_in read error: {}", value.error());
    return;
  }
  // Only the exact text "true" opts in; "True" or "1" do not.
  if (*value != "true") return;
  if (hooks.start_telemetry_beacon) {
    // When the hook is set it replaces the spawn, and the machine fingerprint is never computed.
    hooks.start_telemetry_beacon();
    return;
  }
  spawn_telemetry_beacon(crypto::machine_fingerprint());
}

// The data directory holds the database with the values of secret variables: a looser mode (a
// directory made by an older version) is narrowed to the owner.
void restrict_dir_to_owner(const std::filesystem::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0)
    (void)::chmod(dir.c_str(), st.st_mode & 0700);
}

}  // namespace

std::string setup_failure_message(const std::string& error) {
  return "Failed to setup app: error encountered during setup hook: " + error;
}

Result<void> setup_app(dispatch::ManagedStates& states, const SetupHooks& hooks) {
  log::info(kTarget, "{} {} starting", context::settings::kProductName, context::settings::kVersion);

  auto data_dir = context::app_data_dir();
  if (!data_dir) return fail("unknown path");
  TRY(create_dir_all(*data_dir));
  restrict_dir_to_owner(*data_dir);

  auto db_path = *data_dir / std::string(context::settings::kDatabaseFile);
  log::info(kTarget, "opening database at {}", db_path.string());
  auto conn = db::open_database(db_path);
  TRY(conn);
  TRY(db::init_schema(*conn));
  log::info(kTarget, "database initialized");

  read_telemetry_opt_in(*conn, hooks);

  auto build = [&](bool verify) {
    // The hook receives only the verify flag; the default builder gets no further options.
    return hooks.build_http_client ? hooks.build_http_client(verify)
                                   : http::build_http_client(verify, std::nullopt, std::nullopt);
  };
  auto http_client = build(true);
  if (!http_client) {
    log::error(kTarget, "HTTP client build failed: {}", http_client.error());
    return fail("failed to build shared HTTP client: " + http_client.error());
  }
  auto http_client_no_ssl = build(false);
  if (!http_client_no_ssl) {
    log::error(kTarget, "HTTP client (no-ssl) build failed: {}", http_client_no_ssl.error());
    return fail("failed to build shared HTTP client (no-ssl): " + http_client_no_ssl.error());
  }

  auto keychain = keychain::make_keychain();
  // Installed globally before AppState takes its own reference, and only after both clients have
  // built.
  keychain::set_global_keychain(keychain);

  auto state = std::make_shared<context::AppState>();
  state->db = std::make_shared<db::DbMutex>(std::move(*conn));
  state->http_client = std::move(*http_client);
  state->http_client_no_ssl = std::move(*http_client_no_ssl);
  state->keychain = keychain;
  states.manage<context::AppState>(state);
  states.manage<context::AuthState>(std::make_shared<context::AuthState>());

  return {};
}

void shutdown_app(dispatch::ManagedStates& states) {
  // Does nothing when no AppState is managed, for example after a failed setup; otherwise it
  // closes every open WebSocket connection.
  if (auto state = states.get<context::AppState>()) websocket::close_all(*state->ws_connections);
}

}  // namespace korvelan::app
