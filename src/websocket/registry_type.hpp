#pragma once
// The connection registry's type without the connection's definition, so a holder of the registry
// that never touches a connection does not compile the WebSocket client (and Boost.Asio) with it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/runtime/poison.hpp"

namespace korvelan::websocket {

struct WsConnection;
class CancelSignal;

// Request id -> its open connection. Beside the map, the cancel signals of the connects still
// opening (several may race for one id), so that ws_close can end them before they are open.
struct WsRegistry : runtime::PoisonMutex<std::map<std::int64_t, std::shared_ptr<WsConnection>>> {
  std::mutex opening_mutex;
  std::multimap<std::int64_t, std::shared_ptr<CancelSignal>> opening;
};

}  // namespace korvelan::websocket
