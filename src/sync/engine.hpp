#pragma once
// The background tasks of a signed-in session that keep the synced workspaces in step with the
// sync server: the engine loop and the server-event listener. Session start spawns both on the
// blocking pool of the shared runtime with clones of one stop token; logout stops it. Each call
// returns only when `stop` is stopped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>


#include "db/connection.hpp"
#include "dispatch/app_handle.hpp"
#include "keychain/keychain.hpp"
#include "platform/runtime/poison.hpp"
#include "platform/runtime/signals.hpp"
#include "sync/api_client.hpp"
#include "sync/doc_registry.hpp"

namespace korvelan::sync {

// A copy of the signed-in session's current access token, or nothing when nobody is signed in.
// The tasks call it each time they need a token and never keep one of their own.
using AccessTokenSource = std::function<std::optional<std::string>()>;

// The engine's timings; tests shrink them.
struct EngineTimings {
  std::chrono::milliseconds backoff_base{7000};
  std::chrono::milliseconds debounce{400};
  std::chrono::milliseconds tick{30000};
  std::chrono::milliseconds focused_cap{30000};
  std::chrono::milliseconds unfocused_cap{300000};
};

struct EngineInputs {
  std::shared_ptr<dispatch::AppHandle> app;
  AccessTokenSource token;
  std::shared_ptr<SyncApiClient> client;
  std::shared_ptr<db::DbMutex> db;
  std::shared_ptr<DocRegistry> doc_registry;
  std::shared_ptr<keychain::Keychain> keychain;
  std::shared_ptr<std::atomic<std::uint32_t>> invitations_count;
  // Workspace uuid -> the last sync error text.
  std::shared_ptr<runtime::PoisonMutex<std::map<std::string, std::string>>> sync_errors;
  std::shared_ptr<std::atomic<bool>> app_focused;
  EngineTimings timings{};
  // The wake-up signal the loop waits on; null: the process-wide sync_wake_signal.
  std::shared_ptr<runtime::WakeSignal> wake;
};

void sync_engine_loop(EngineInputs inputs, std::stop_token stop);

void sse_client_task(std::shared_ptr<dispatch::AppHandle> app, std::string base_url, AccessTokenSource token,
                     std::stop_token stop);

}  // namespace korvelan::sync
