#pragma once
// The commands ws_connect, ws_send and ws_close over the registry of AppState.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "context/state.hpp"
#include "dispatch/app_handle.hpp"
#include "dispatch/bind.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/json/decode.hpp"
#include "websocket/registry.hpp"

namespace korvelan::commands::websocket {

// The `request` argument of ws_connect: a saved request as the UI holds it.
struct SavedRequestArg {
  korvelan::websocket::SavedRequestView view;
  request_auth::AuthConfig auth = request_auth::AuthNone{};
};
Result<SavedRequestArg> decode_saved_request(const json::Value& v);

void ws_connect(context::AppState& state, std::shared_ptr<dispatch::AppHandle> app, std::int64_t request_id,
                SavedRequestArg request, dispatch::Reply<Result<void>> done);
Result<void> ws_send(context::AppState& state, dispatch::AppHandle& app, std::int64_t request_id,
                     const std::string& msg_type, const std::string& data);
Result<void> ws_close(context::AppState& state, std::int64_t request_id, std::optional<std::uint16_t> code,
                      std::optional<std::string> reason);

void register_websocket_commands(dispatch::Dispatcher& d);

}  // namespace korvelan::commands::websocket

namespace korvelan::json {
template <>
struct Decoder<commands::websocket::SavedRequestArg> : DecodeWith<commands::websocket::decode_saved_request> {};
}  // namespace korvelan::json
