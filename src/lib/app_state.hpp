#pragma once
// The application state handed to every command and background task, and the sign-in state.
// Both are created once by the setup step and live until the process ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "keychain/keychain.hpp"
#include "platform/runtime/poison.hpp"
#include "sync/doc_registry.hpp"

namespace korvelan::http {
class Client;        // a shared HTTP client (connection pool)
struct CancelHandle; // fires the cancellation of one running request
}  // namespace korvelan::http
namespace korvelan::websocket {
struct WsConnection;  // one open WebSocket connection
}
namespace korvelan::sync {
struct EngineHandle;  // the running sync engine of a signed-in session
}
namespace korvelan::auth {
struct AuthSession;  // the signed-in session (access token and its expiry)
}

namespace korvelan::lib {

template <class K, class V>
using LockedMap = runtime::PoisonMutex<std::map<K, V>>;

class AppState {
 public:
  // The one database connection; its mutex is the only database lock of the process.
  std::shared_ptr<runtime::PoisonMutex<db::Connection>> db;
  // Shared HTTP clients: certificate verification on / off, otherwise identical, no timeouts.
  std::shared_ptr<http::Client> http_client;
  std::shared_ptr<http::Client> http_client_no_ssl;
  std::shared_ptr<sync::DocRegistry> doc_registry = std::make_shared<sync::DocRegistry>();
  std::shared_ptr<keychain::Keychain> keychain;
  std::shared_ptr<std::atomic<std::uint32_t>> invitations_count =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  // Workspace uuid -> the last sync error text.
  std::shared_ptr<LockedMap<std::string, std::string>> sync_errors =
      std::make_shared<LockedMap<std::string, std::string>>();
  std::shared_ptr<std::atomic<bool>> app_focused = std::make_shared<std::atomic<bool>>(true);
  // Request id -> its open WebSocket connection.
  std::shared_ptr<LockedMap<std::int64_t, std::shared_ptr<websocket::WsConnection>>> ws_connections =
      std::make_shared<LockedMap<std::int64_t, std::shared_ptr<websocket::WsConnection>>>();
  // Cancel token id of a running request -> its cancel handle.
  LockedMap<std::uint64_t, std::shared_ptr<http::CancelHandle>> cancel_tokens;
  runtime::PoisonMutex<std::optional<std::shared_ptr<sync::EngineHandle>>> sync_engine;
  // Run token of a running collection run -> its cancel flag.
  LockedMap<std::uint64_t, std::shared_ptr<std::atomic<bool>>> collection_runs;
};

class AuthState {
 public:
  runtime::PoisonMutex<std::optional<std::shared_ptr<auth::AuthSession>>> session;
};

}  // namespace korvelan::lib
