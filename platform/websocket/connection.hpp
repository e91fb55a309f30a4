#pragma once
// One WebSocket client connection: the connection start, the receive loop and the writer loop.
//
//   open_ws_connection(request, emit, executors, [](Result<std::shared_ptr<WsConnection>> r) {...});
//
// The start parses the URL, connects (directly, or through an HTTP CONNECT proxy the caller
// names), wraps "wss" in TLS, runs the opening handshake with our own checks of the answer, emits
// "open", then starts the writer and the receive loop on a strand of the connection's own and
// hands back the WsConnection: the sending end of the outgoing queue and the cancel signal.
// Dropping the last reference to the WsConnection fires cancel: the writer sends what is queued,
// then a close frame, and the connection ends. Failures before the connection is open are the
// error text of the start ("invalid WebSocket URL: {}", "TLS connector: {}", "WebSocket handshake
// failed: {}"), never events.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/websocket/event.hpp"
#include "platform/websocket/settings.hpp"

namespace korvelan::websocket {

// One item of a connection's outgoing queue.
struct WsOutgoing {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data;           // the text, or the bytes of a binary message
  std::uint16_t code = 1000;  // Close: sent as given, whatever it is
  std::string reason;         // Close

  static WsOutgoing text(std::string s) { return {Kind::Text, std::move(s), 1000, {}}; }
  static WsOutgoing binary(std::string bytes) { return {Kind::Binary, std::move(bytes), 1000, {}}; }
  static WsOutgoing close(std::uint16_t code, std::string reason) { return {Kind::Close, {}, code, std::move(reason)}; }
};

// A cancellation signal that several tasks wait on. Firing it more than once does nothing more.
class CancelSignal {
 public:
  void fire();
  bool fired() const;
  // Runs `fn` once the signal fires (at once, on this thread, when it has fired already).
  void on_fire(std::function<void()> fn);

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::vector<std::function<void()>> waiters_;
};

namespace detail {
struct QueueState;
}

// The sending end of an unbounded first-in-first-out queue of WsOutgoing; the writer holds the
// receiving end. Putting never waits; it fails only when the receiving end is gone.
class OutgoingSender {
 public:
  OutgoingSender() = default;
  explicit OutgoingSender(std::shared_ptr<detail::QueueState> state);
  OutgoingSender(const OutgoingSender& other);
  OutgoingSender& operator=(const OutgoingSender& other);
  OutgoingSender(OutgoingSender&& other) noexcept = default;
  OutgoingSender& operator=(OutgoingSender&& other) noexcept;
  ~OutgoingSender();

  // False (and the item is dropped) when the writer has ended. `queued`, when given, runs once the
  // item is on the queue and before the writer can take it, so that what it reports comes before
  // anything the peer answers to the frame.
  bool send(WsOutgoing item, const std::function<void()>& queued = {}) const;

 private:
  void release();
  std::shared_ptr<detail::QueueState> state_;
};

// An open connection as its owner keeps it.
struct WsConnection {
  OutgoingSender sender;
  std::shared_ptr<CancelSignal> cancel;

  WsConnection(OutgoingSender s, std::shared_ptr<CancelSignal> c) : sender(std::move(s)), cancel(std::move(c)) {}
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;
  // Discarding the entry fires cancel first, then releases the sender.
  ~WsConnection();
};

// A client identity for TLS: a PEM certificate (chain) and its PEM private key.
struct ClientIdentity {
  std::string cert_pem;
  std::string key_pem;
  std::string passphrase;
};

struct TlsOptions {
  bool verify = true;                      // false: no certificate and no host-name verification
  std::string extra_ca_pem;                // trusted in addition to the default store
  std::optional<ClientIdentity> identity;  // presented when the server asks
};

// An HTTP proxy that tunnels with CONNECT.
struct ProxyTarget {
  std::string host;
  std::uint16_t port = 0;
  std::string authorization;  // the Proxy-Authorization value, sent when not empty
};

struct ConnectLimits {
  std::uint64_t max_message = settings::kMaxMessageBytes;
  std::chrono::milliseconds close_wait = settings::kCloseWait;
  // Bound of the opening: "WebSocket handshake failed: timed out after {}ms" when it passes.
  std::chrono::milliseconds open_timeout = settings::kOpenTimeout;
};

struct OpenRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // set in order, the last of a name wins
  std::vector<std::string> subprotocols;
  std::int64_t request_id = 0;
  TlsOptions tls;
  std::optional<ProxyTarget> proxy;  // none: connect directly
  ConnectLimits limits;
  // Fired while the connection is still opening: the start ends with "WebSocket connect
  // cancelled" and nothing stays open. Null: the opening cannot be cancelled.
  std::shared_ptr<CancelSignal> cancel;
};

struct Executors {
  boost::asio::any_io_executor io;        // the connection's strand is made on it
  boost::asio::any_io_executor blocking;  // host-name resolution
};

using OpenDone = std::function<void(Result<std::shared_ptr<WsConnection>>)>;

void open_ws_connection(OpenRequest request, EmitFn emit, Executors executors, OpenDone done);

// The base64 alphabet of binary payloads in events.
std::string payload_base64(std::string_view bytes);

}  // namespace korvelan::websocket
