#pragma once
// WsEvent: what the UI learns of a WebSocket connection, broadcast as "websocket-event".
// Nine keys, always present, in this order: request_id, kind, direction, msg_type, data, code,
// reason, ts, error. kind/direction/msg_type/data are "" when they do not apply; code, reason
// and error are null when absent; ts is wall-clock milliseconds since the epoch (0 before it).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvelan::websocket {

inline constexpr std::string_view kEventName = "websocket-event";

struct WsEvent {
  std::int64_t request_id = 0;
  std::string kind;
  std::string direction;
  std::string msg_type;
  std::string data;
  std::optional<std::uint16_t> code;
  std::optional<std::string> reason;
  std::int64_t ts = 0;
  std::optional<std::string> error;
};

// Broadcasts one event to every window: the event name and its JSON payload.
using EmitFn = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// Milliseconds since the epoch of a wall-clock reading; 0 for a time before the epoch.
std::int64_t epoch_ms(std::chrono::system_clock::time_point t);
inline std::int64_t now_ms() { return epoch_ms(std::chrono::system_clock::now()); }

WsEvent ws_open_event(std::int64_t request_id);
WsEvent ws_message_event(std::int64_t request_id, std::string_view msg_type, std::string data);
WsEvent ws_out_event(std::int64_t request_id, std::string_view msg_type, std::string data);
WsEvent ws_close_event(std::int64_t request_id, std::optional<std::uint16_t> code, std::optional<std::string> reason);
WsEvent ws_error_event(std::int64_t request_id, std::string_view error);

nlohmann::ordered_json to_json(const WsEvent& e);
nlohmann::ordered_json to_json(WsEvent&& e);  // takes the texts over
// The compact JSON text of the event.
std::string to_json_text(const WsEvent& e);

// Serialises and broadcasts the event; false when the broadcast failed (callers carry on).
bool emit_ws_event(const EmitFn& emit, WsEvent event);

}  // namespace korvelan::websocket
