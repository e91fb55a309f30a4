#pragma once
// The connection registry's type without the connection's definition, so a holder of the registry
// that never touches a connection does not compile the WebSocket client (and Boost.Asio) with it.
#include <cstdint>
#include <map>
#include <memory>

#include "platform/runtime/poison.hpp"

namespace korvelan::websocket {

struct WsConnection;

// Request id -> its open connection.
using WsRegistry = runtime::PoisonMutex<std::map<std::int64_t, std::shared_ptr<WsConnection>>>;

}  // namespace korvelan::websocket
