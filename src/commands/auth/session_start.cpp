// Session start: the one place where an authenticated account becomes the signed-in state.
#include <cstring>

#include "auth/migration.hpp"
#include "auth/session.hpp"
#include "commands/auth/auth.hpp"
#include "context/server_url.hpp"
#include "keychain/keychain.hpp"
#include "platform/crypto/seal.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "sync/engine.hpp"
#include "sync/with_synced_doc.hpp"

namespace korvelan::commands::auth {

namespace {

constexpr std::string_view kAuthCmdTarget = "korvelan_lib::commands::auth";
constexpr std::string_view kSyncStartTarget = "korvelan_lib::sync";

// The mutex guards g_timing, which set_refresher_timing writes; it is read at each sign-in, so a
// change affects only tasks started afterwards.
std::mutex g_timing_mutex;
korvelan::auth::RefresherTiming g_timing;

korvelan::auth::RefresherTiming refresher_timing() {
  std::lock_guard lock(g_timing_mutex);
  return g_timing;
}

// Starts the server-event listener, the token refresher and the engine loop with one stop signal.
Result<void> start_background_tasks(std::shared_ptr<dispatch::AppHandle> app, std::shared_ptr<context::AppState> state,
                                    std::shared_ptr<context::AuthState> auth) {
  // This guard is held until the function returns, so two concurrent session starts run one after
  // the other and cannot both install tasks.
  auto slot = state->sync_engine.lock();
  if (!slot) return fail("sync_cancel lock: " + slot.error());
  // A sign-in while tasks of an earlier one run ends those first, so exactly one set runs.
  if (**slot) {
    (**slot)->request_stop();
    **slot = std::nullopt;
  }
  const std::string base_url = context::resolve_server_url();
  auto client = sync::new_sync_api_client(base_url);
  if (!client) return fail("api_client: " + client.error());
  auto shared_client = std::make_shared<sync::SyncApiClient>(std::move(*client));
  std::stop_source stop;
  // Reads the current token on every call, so a refreshed token reaches the running tasks without
  // restarting them.
  sync::AccessTokenSource token = [auth] { return korvelan::auth::current_access_token(*auth); };
  sync::init_sync_wake_signal();
  // Each task also ends when the runtime shuts down, which joins it.
  auto spawn = [&stop](auto task) {
    // Each task gets a copy of the one stop source; the callback turns runtime shutdown into that
    // shared stop, which ends all three tasks together.
    runtime::global().spawn_blocking([task = std::move(task), source = stop](std::stop_token shutdown) mutable {
      std::stop_callback forward(shutdown, [&source] { source.request_stop(); });
      task(source.get_token());
    });
  };
  spawn([app, base_url, token](std::stop_token st) { sync::sse_client_task(app, base_url, token, st); });
  spawn([state, auth, url = context::resolve_server_url(), t = refresher_timing()](std::stop_token st) {
    korvelan::auth::token_refresher(state, auth, url, st, t);
  });
  sync::EngineInputs inputs{app, token, shared_client, state->db, state->doc_registry, state->keychain,
                            state->invitations_count, state->sync_errors, state->app_focused,
                            sync::EngineTimings{}, nullptr};
  spawn([inputs = std::move(inputs)](std::stop_token st) mutable { sync::sync_engine_loop(std::move(inputs), st); });
  **slot = std::move(stop);
  log::info(kSyncStartTarget, "sync engine started");
  return {};
}

}  // namespace

void set_refresher_timing(korvelan::auth::RefresherTiming timing) {
  std::lock_guard lock(g_timing_mutex);
  g_timing = timing;
}

std::expected<std::pair<std::string, std::string>, korvelan::auth::IpcError> start_session(
    std::shared_ptr<dispatch::AppHandle> app, std::shared_ptr<context::AppState> state,
    std::shared_ptr<context::AuthState> auth, context::AuthSession session) {
  using korvelan::auth::poisoned_auth_lock_error;
  // Copied before the session is moved into the slot.
  std::pair<std::string, std::string> summary{session.user_uuid, session.email};
  {
    auto g = auth->slot().lock();
    if (!g) return std::unexpected(poisoned_auth_lock_error());
    **g = std::move(session);
  }
  std::optional<keychain::Key32> private_key;
  {
    auto g = auth->slot().lock();
    if (!g) return std::unexpected(poisoned_auth_lock_error());
    if (**g) {
      // The key is copied out so the lock is released before the cryptographic work.
      private_key.emplace();
      std::memcpy(private_key->data(), (**g)->private_key.bytes.data(), 32);
    }
  }
  if (private_key && state->keychain) {
    crypto::Key priv;
    std::memcpy(priv.data(), private_key->data(), 32);
    auto pub = crypto::x25519_public_key(priv);
    // The private-key copy is wiped right after deriving the public key; if derivation fails, no
    // key pair is stored.
    explicit_bzero(priv.data(), 32);
    if (pub) keychain::keychain_set_keypair(*state->keychain, *private_key, *pub);
  }
  // Wiped whether or not the key pair was stored.
  if (private_key) explicit_bzero(private_key->data(), 32);

  std::optional<std::string> token;
  {
    auto g = auth->slot().lock();
    if (!g) return std::unexpected(poisoned_auth_lock_error());
    if (**g) token = (**g)->access_token;
  }
  // The migration needs the token, the keychain and the database; its failures are only logged and
  // never stop the sign-in.
  if (token && state->keychain && state->db) {
    auto client = sync::new_sync_api_client(context::resolve_server_url());
    if (!client) {
      log::warn(kAuthCmdTarget, "sync api client init failed: {}", client.error());
    } else {
      auto r = korvelan::auth::run_first_login_migration(*client, *token, *state->keychain, *state->db,
                                                          *state->doc_registry, summary.first);
      if (!r) log::warn(kAuthCmdTarget, "first-login migration partial: {}", r.error());
    }
  }
  // A failure to start the tasks is logged, but the session still counts as started.
  if (auto started = start_background_tasks(app, state, auth); !started)
    log::warn(kAuthCmdTarget, "sync engine failed to start: {}", started.error());
  return summary;
}

}  // namespace korvelan::commands::auth
