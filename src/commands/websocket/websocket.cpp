/*
 * Decodes the saved-request argument of ws_connect from JSON and adapts the three websocket
 * commands onto the connection registry kept in AppState. ws_connect gives the registry three
 * pieces: an emit function that forwards events to the app handle, a prepare step that resolves
 * the request's auth through the OAuth2 token service and turns the view into an opening request,
 * and an open step that opens the connection on the global runtime's executors. The registry
 * decides when prepare and open run, and its result goes back through done. ws_send and ws_close
 * pass straight to the registry.
 */
#include "commands/websocket/websocket.hpp"

#include <utility>

#include "platform/runtime/runtime.hpp"
#include "services/oauth2_token.hpp"

namespace korvelan::commands::websocket {

namespace ws = korvelan::websocket;

namespace {

// A header or parameter row: exactly three texts (name, value, enabled).
Result<ws::HeaderRow> decode_row(const json::Value& v) {
  // A non-array fails with a type error, and an array of any other length fails with its length in
  // the message.
  if (!v.is_array()) return fail(json::invalid_type(v, "a tuple of size 3"));
  if (v.size() != 3) return fail("invalid length " + std::to_string(v.size()) + ", expected a tuple of size 3");
  ws::HeaderRow row;
  // The pointers follow JSON order, so element i fills name, value, then enabled; for example
  // ["X-Id", "7", "1"] gives name "X-Id".
  std::string* parts[] = {&row.name, &row.value, &row.enabled};
  for (std::size_t i = 0; i < 3; ++i) {
    auto s = json::Decoder<std::string>::decode(v[i]);
    // The first element that is not a string ends the decode with its error, and the partly filled
    // row is dropped.
    TRY(s);
    *parts[i] = std::move(*s);
  }
  return row;
}

// Rows are appended, so on a failure at element k the first k rows stay in out; the caller then
// fails the whole decode anyway.
Result<void> decode_rows(const json::Value& v, std::vector<ws::HeaderRow>& out) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  for (const auto& e : v) {
    auto row = decode_row(e);
    TRY(row);
    out.push_back(std::move(*row));
  }
  return {};
}

}  // namespace

// Many fields (name, method, position, workspace_id, params, body, scripts, slug, protocol) are
// decoded into locals only so the record is checked, then dropped; only id, url, headers,
// ssl_verify, auth, subprotocols and timeout_ms reach the result.
Result<SavedRequestArg> decode_saved_request(const json::Value& v) {
  SavedRequestArg out;
  std::string name, method, protocol;
  std::int64_t position = 0, workspace_id = 0;
  std::optional<std::int64_t> folder_id, timeout_ms;
  std::optional<std::string> body, body_type, pre_script, post_script, slug, protocol_opt;
  std::optional<bool> auth_locked;
  std::optional<std::vector<std::string>> subprotocols;
  std::vector<ws::HeaderRow> params;
  auto r = json::Record("SavedRequest")
               .field("id", out.view.id)
               .field("name", name)
               .field("method", method)
               .field("url", out.view.url)
               .field_with("headers", false, [&](const json::Value& x) { return decode_rows(x, out.view.headers); })
               .field_with("params", false, [&](const json::Value& x) { return decode_rows(x, params); })
               .field("position", position)
               .field("ssl_verify", out.view.ssl_verify)
               .field("workspace_id", workspace_id)
               .field("folder_id", folder_id)
               .field("timeout_ms", timeout_ms)
               .field("body", body)
               .field("body_type", body_type)
               .field("pre_script", pre_script)
               .field("post_script", post_script)
               .field("slug", slug)
               .field_with("auth", true,
                           [&](const json::Value& x) -> Result<void> {
                             auto a = request_auth::deserialize_auth_config(x);
                             TRY(a);
                             // When the auth value decodes to nothing, out.auth keeps its AuthNone
                             // default.
                             if (*a) out.auth = std::move(**a);
                             return {};
                           })
               .field("auth_locked", auth_locked)
               .field("protocol", protocol_opt)
               .field("subprotocols", subprotocols)
               .decode(v);
  TRY(r);
  // Absent subprotocols leave the view's own default, while timeout_ms is copied even when absent.
  if (subprotocols) out.view.subprotocols = std::move(*subprotocols);
  out.view.timeout_ms = timeout_ms;
  return out;
}

void ws_connect(context::AppState& state, std::shared_ptr<dispatch::AppHandle> app, std::int64_t request_id,
                SavedRequestArg request, dispatch::Reply<Result<void>> done) {
  // The handle is captured as a shared_ptr, so each copy of emit keeps the app handle alive.
  ws::EmitFn emit = [app](std::string_view event, const json::Value& payload) { app->emit(event, payload); };
  // The request is moved into prepare, and state is captured by reference, so state must outlive
  // every run of prepare.
  auto prepare = [&state, request = std::move(request), request_id](std::function<void(Result<ws::OpenRequest>)> next) {
    services::oauth2_access_token_for(state, request_id, request.auth,
                                    [request_id, view = request.view, next](Result<request_auth::AuthConfig> auth) {
                                      // A failed token lookup reaches next as a failure, and no
                                      // opening request is built.
                                      if (!auth) return next(fail(auth.error()));
                                      next(ws::opening_request(request_id, view, *auth));
                                    });
  };
  auto open = [emit](ws::OpenRequest req, ws::OpenDone d) {
    auto& rt = runtime::global();
    ws::open_ws_connection(std::move(req), emit, {rt.executor(), rt.blocking_executor()}, std::move(d));
  };
  ws::ws_connect(state.ws_connections, request_id, std::move(prepare), std::move(open),
                 [done = std::move(done)](Result<void> r) { done(std::move(r)); });
}

Result<void> ws_send(context::AppState& state, dispatch::AppHandle& app, std::int64_t request_id,
                     const std::string& msg_type, const std::string& data) {
  // Captures the handle by reference, so this emit is only good while app lives.
  ws::EmitFn emit = [&app](std::string_view event, const json::Value& payload) { app.emit(event, payload); };
  return ws::ws_send(*state.ws_connections, emit, request_id, msg_type, data);
}

Result<void> ws_close(context::AppState& state, std::int64_t request_id, std::optional<std::uint16_t> code,
                      std::optional<std::string> reason) {
  return ws::ws_close(*state.ws_connections, request_id, code, std::move(reason));
}

}  // namespace korvelan::commands::websocket
