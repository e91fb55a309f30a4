#pragma once
// The connection registry and the bodies of ws_connect, ws_send and ws_close, as plain functions.
//
// One open connection per request id. ws_connect checks the registry, prepares the opening
// request (the caller's step: the saved request and its resolved authentication), opens the
// connection and registers it unless another connect for the id got there first. ws_send and
// ws_close reach a connection only through the registry; ws_close is the only removal.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/runtime/poison.hpp"
#include "platform/websocket/connection.hpp"
#include "request_auth/auth_config.hpp"
#include "websocket/registry_type.hpp"

namespace korvelan::websocket {

inline constexpr std::string_view kAlreadyOpen = "a WebSocket connection is already open for this request";
inline constexpr std::string_view kConcurrent = "a WebSocket connection was established concurrently";
inline constexpr std::string_view kNoOpen = "no open WebSocket for this request";
inline constexpr std::string_view kWriterGone = "WebSocket writer is gone";
inline constexpr std::string_view kIdMismatch = "the request's id does not match requestId";
inline constexpr std::string_view kConnectCancelled = "WebSocket connect cancelled";

// One header row of a saved request: name, value and the enabled text ("0" alone disables it).
struct HeaderRow {
  std::string name;
  std::string value;
  std::string enabled;
};

// What a connection uses of a saved request.
struct SavedRequestView {
  std::int64_t id = 0;
  std::string url;
  std::vector<HeaderRow> headers;
  std::vector<std::string> subprotocols;
  bool ssl_verify = true;
  // The request's timeout, which bounds the opening instead of the default; none or 0: default.
  std::optional<std::int64_t> timeout_ms;
};

// The header list of the opening request: the enabled rows with a name, in order, then the one
// pair of the (resolved) authentication.
std::vector<std::pair<std::string, std::string>> opening_headers(const std::vector<HeaderRow>& rows,
                                                                 const request_auth::AuthConfig& auth);

// The opening request of a saved request. Connections are always direct, without a client
// identity or extra CA; ssl_verify false switches verification off. A saved request whose id is
// not the request id is refused (its stored token must not go to another request's URL).
Result<OpenRequest> opening_request(std::int64_t request_id, const SavedRequestView& request,
                            const request_auth::AuthConfig& resolved_auth);

// The caller's steps: resolve the saved request into its opening request (authentication
// included; an error text fails the connect unchanged), and open a connection.
using Prepare = std::function<void(std::function<void(Result<OpenRequest>)>)>;
using Open = std::function<void(OpenRequest, OpenDone)>;

// ws_connect: `done` gets success once the connection is open and registered, else one text.
// The opening is known to ws_close from the moment this returns (nothing before that waits), so
// a caller that runs it on the thread receiving the calls has every later ws_close see it.
void ws_connect(std::shared_ptr<WsRegistry> registry, std::int64_t request_id, Prepare prepare, Open open,
                std::function<void(Result<void>)> done);

// ws_send: queues a text, or base64 bytes as binary, then emits the "out" event.
Result<void> ws_send(WsRegistry& registry, const EmitFn& emit, std::int64_t request_id, std::string_view msg_type,
                     std::string_view data);

// ws_close: removes the entry, queues the close (1000 and "" by default) and cancels the connection.
// A connect of the id that is still opening is cancelled too (it fails with its cancel text).
Result<void> ws_close(WsRegistry& registry, std::int64_t request_id, std::optional<std::uint16_t> code,
                      std::optional<std::string> reason);

// Ends every registered connection (at shutdown).
void close_all(WsRegistry& registry);

}  // namespace korvelan::websocket
