#include "context/supply.hpp"
#include "commands/websocket/websocket.hpp"
#include "dispatch/dispatcher.hpp"

namespace korvelan::commands::websocket {

using dispatch::Mode;

void register_websocket_commands(dispatch::Dispatcher& d) {
  // Its opening is registered on the receiving thread, so a ws_close that comes next ends it.
  d.bind("ws_connect", ws_connect, Mode::started_here, "requestId", "request");
  d.bind("ws_send", ws_send, Mode::sync, "requestId", "msgType", "data");
  d.bind("ws_close", ws_close, Mode::sync, "requestId", "code", "reason");
}

}  // namespace korvelan::commands::websocket
