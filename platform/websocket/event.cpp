/*
 * Builds the WsEvent of each kind, stamping the request id and the current wall-clock
 * milliseconds, then turns events into ordered JSON and broadcasts them. to_json always writes all
 * nine keys in a fixed order, with JSON null for absent optionals. emit_ws_event is the one path
 * out: it serialises the event, hands it to the emit callback and turns any failure into false.
 */
#include "platform/websocket/event.hpp"

#include <exception>

#include "platform/json/writer.hpp"

namespace korvelan::websocket {

std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // A reading before the epoch gives 0 rather than a negative count.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

WsEvent ws_open_event(std::int64_t request_id) {
  WsEvent e;
  e.request_id = request_id;
  e.kind = "open";
  e.ts = now_ms();
  return e;
}

WsEvent ws_message_event(std::int64_t request_id, std::string_view msg_type, std::string data) {
  WsEvent e;
  e.request_id = request_id;
  e.kind = "message";
  e.direction = "in";
  e.msg_type = std::string(msg_type);
  e.data = std::move(data);
  e.ts = now_ms();
  return e;
}

WsEvent ws_out_event(std::int64_t request_id, std::string_view msg_type, std::string data) {
  // Reuses the incoming builder, so kind "message" and ts match it; only direction differs.
  WsEvent e = ws_message_event(request_id, msg_type, std::move(data));
  e.direction = "out";
  return e;
}

WsEvent ws_close_event(std::int64_t request_id, std::optional<std::uint16_t> code, std::optional<std::string> reason) {
  WsEvent e;
  e.request_id = request_id;
  e.kind = "close";
  e.code = code;
  e.reason = std::move(reason);
  e.ts = now_ms();
  return e;
}

WsEvent ws_error_event(std::int64_t request_id, std::string_view error) {
  WsEvent e;
  e.request_id = request_id;
  e.kind = "error";
  e.error = std::string(error);
  e.ts = now_ms();
  return e;
}

nlohmann::ordered_json to_json(const WsEvent& e) {
  // Copies the event so the moving overload can take the copy's strings over, leaving the caller's
  // event intact.
  WsEvent copy = e;
  return to_json(std::move(copy));
}

nlohmann::ordered_json to_json(WsEvent&& e) {
  nlohmann::ordered_json j;
  j["request_id"] = e.request_id;
  j["kind"] = std::move(e.kind);
  j["direction"] = std::move(e.direction);
  j["msg_type"] = std::move(e.msg_type);
  j["data"] = std::move(e.data);
  // A missing code becomes JSON null, so the key is present either way.
  j["code"] = e.code ? nlohmann::ordered_json(*e.code) : nlohmann::ordered_json(nullptr);
  j["reason"] = e.reason ? nlohmann::ordered_json(std::move(*e.reason)) : nlohmann::ordered_json(nullptr);
  j["ts"] = e.ts;
  j["error"] = e.error ? nlohmann::ordered_json(std::move(*e.error)) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string to_json_text(const WsEvent& e) { return json::dump(to_json(e)); }

bool emit_ws_event(const EmitFn& emit, WsEvent event) {
  // With no emit callback nothing is sent and the result is false.
  if (!emit) return false;
  // Exceptions from building the JSON or from the callback become false, so a failed broadcast
  // never stops the connection code.
  try {
    emit(kEventName, to_json(std::move(event)));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace korvelan::websocket
