#pragma once
// The application state handed to command handlers and background tasks, and the sign-in state.
// Both are created once by the setup step and live until the process ends.
#include <array>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <stop_token>
#include <string>

#include "db/connection.hpp"
#include "keychain/keychain.hpp"
#include "platform/http/http.hpp"
#include "platform/runtime/poison.hpp"
#include "sync/doc_registry.hpp"
#include "websocket/registry_type.hpp"

namespace korvelan::context {

template <class K, class V>
using LockedMap = runtime::PoisonMutex<std::map<K, V>>;

// The sending end of one run_request call's cancel signal. Firing it, or dropping it without
// firing, cancels the call; `call` tells which call registered it.
class CancelSender {
 public:
  CancelSender(std::stop_source source, std::uint64_t call) : source_(std::move(source)), call_(call) {}
  ~CancelSender() { source_.request_stop(); }
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  void fire() { source_.request_stop(); }
  std::uint64_t call() const { return call_; }

 private:
  std::stop_source source_;
  std::uint64_t call_;
};

class AppState {
 public:
  // The one database connection; its mutex is the only database lock of the process.
  std::shared_ptr<db::DbMutex> db;
  // The shared HTTP clients: certificate verification on / off, otherwise identical (no timeout,
  // proxies from the environment). Each is one connection pool, safe to use from any task.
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
  // The stop signal of the background tasks of a signed-in session (engine loop, server-event
  // listener, token refresher); empty while none run. Session start sets it, logout stops and
  // clears it.
  runtime::PoisonMutex<std::optional<std::stop_source>> sync_engine;
  // Run token of a running collection run -> its stop source (it also ends the request in flight).
  LockedMap<std::uint64_t, std::shared_ptr<std::stop_source>> collection_runs;
  // Cancel token of a running run_request call -> the sending end of its cancel signal.
  LockedMap<std::uint64_t, std::unique_ptr<CancelSender>> cancel_tokens;
  // Request id -> its open WebSocket connection; ended all at once by shutdown_app.
  std::shared_ptr<websocket::WsRegistry> ws_connections = std::make_shared<websocket::WsRegistry>();
};

// 32 bytes of key material that are overwritten with zeros when the holder drops them.
struct SecretKey32 {
  std::array<std::uint8_t, 32> bytes{};
  SecretKey32() = default;
  explicit SecretKey32(const std::array<std::uint8_t, 32>& b) : bytes(b) {}
  SecretKey32(const SecretKey32&) = default;
  SecretKey32& operator=(const SecretKey32&) = default;
  ~SecretKey32() { explicit_bzero(bytes.data(), bytes.size()); }
};

// The signed-in session of the maker's service. Only the access token and its expiry change while
// it is held (the token refresher replaces both).
struct AuthSession {
  std::string access_token;
  // When the access token stops being valid: Unix time in nanoseconds, UTC.
  std::int64_t expires_at = 0;
  std::string user_uuid;
  std::string email;
  SecretKey32 master_key;
  SecretKey32 private_key;
};

// The sign-in state: empty at start, filled at sign-in, emptied by logout. Readers take a copy and
// release the lock at once; a holder that failed inside poisons it (lock() then fails).
class AuthState {
 public:
  using Slot = runtime::PoisonMutex<std::optional<AuthSession>>;
  // None also when the lock is poisoned.
  std::optional<AuthSession> session() const {
    auto g = slot_.lock();
    if (!g) return std::nullopt;
    return **g;
  }
  void set_session(std::optional<AuthSession> session) {
    auto g = slot_.lock_ignoring_poison();
    *g = std::move(session);
  }
  Slot& slot() const { return slot_; }

 private:
  mutable Slot slot_;
};

}  // namespace korvelan::context
