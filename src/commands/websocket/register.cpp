#include "context/supply.hpp"
#include "commands/websocket/websocket.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::websocket {

using dispatch::Mode;

void register_websocket_commands(dispatch::Dispatcher& d) {
  d.bind("ws_connect", ws_connect, Mode::task, "requestId", "request");
  d.bind("ws_send", ws_send, Mode::sync, "requestId", "msgType", "data");
  d.bind("ws_close", ws_close, Mode::sync, "requestId", "code", "reason");
}

}  // namespace korvelan::commands::websocket
