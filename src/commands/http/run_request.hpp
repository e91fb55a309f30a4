#pragma once
// Sending one request for the UI (run_request): the request and response records, the send with
// the workspace's cookies, client certificates and authentication, the reading of the response
// (100 MB ceiling, live event-stream events), the cancel registry and cancel_request.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/state.hpp"
#include "dispatch/app_handle.hpp"
#include "dispatch/bind.hpp"
#include "platform/base/result.hpp"
#include "platform/http/http.hpp"
#include "platform/json/decode.hpp"
#include "request_auth/auth_config.hpp"

namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::http {

namespace kh = korvelan::http;
using Pairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kTarget = "korvelan_lib::commands::http";
// The body ceiling of run_request and the note appended to a body cut there.
inline constexpr std::size_t kMaxBodyBytes = 104'857'600;
inline constexpr std::string_view kTruncatedNote = "\n\n[korvelan: response body truncated at 100 MB]";

// The request the UI sends, already interpolated. camelCase keys, or an array of the nine values
// in this order.
struct HttpRequest {
  std::string method;
  std::string url;
  std::optional<Pairs> headers;
  std::optional<std::string> body;
  std::optional<Pairs> params;
  std::optional<request_auth::AuthConfig> auth;
  std::optional<bool> ssl_verify;       // none: verify
  std::optional<Pairs> form_data;       // present (even empty): a multipart form, body ignored
  std::optional<std::uint64_t> timeout_ms;  // none or 0: no time limit
};
Result<HttpRequest> decode_http_request(const json::Value& v);

// The answer of run_request. JSON keys in this order.
struct HttpResponse {
  std::uint16_t status = 0;
  std::string status_text;
  std::string body;                   // valid UTF-8 (invalid sequences replaced by U+FFFD)
  Pairs headers;                      // lower-case name -> values joined by "\n"
  std::uint64_t duration_ms = 0;      // from after the client is chosen to the response head
  Pairs cookies_sent;                 // name -> value of the jar cookies added to the request
  bool is_event_stream = false;
  std::optional<std::string> event_stream_data;  // the collected event data of a stream
};
nlohmann::ordered_json to_json(const HttpResponse& r);
// The same, taking the texts over: a large body is not copied into the answer.
nlohmann::ordered_json to_json(HttpResponse&& r);

// The text a failed send gives the user. `url` is the request URL (its credentials and query are
// left out of messages and logs), `timeout_ms` the request's limit (0 when none).
std::string classify_send_error(const kh::Error& error, std::string_view url, std::uint64_t timeout_ms,
                                std::string_view method);

// The cancel registry of AppState. register_cancel_token returns the call's receiving end; an
// entry already under the token is replaced (its call is cancelled). unregister removes the entry
// only while it still belongs to `call`.
std::stop_token register_cancel_token(context::AppState& state, std::uint64_t token, std::uint64_t call);
void unregister_cancel_token(context::AppState& state, std::uint64_t token, std::uint64_t call);

using RunDone = std::move_only_function<void(Result<HttpResponse>)>;

// The execution body of run_request; `done` is called once, from a runtime thread.
void perform_http_request(context::AppState& state, std::shared_ptr<dispatch::AppHandle> handle, HttpRequest request,
                          std::int64_t workspace_id, std::optional<std::uint64_t> cancel_token_id,
                          std::optional<std::int64_t> request_id, RunDone done);

// Commands.
void run_request(context::AppState& state, std::shared_ptr<dispatch::AppHandle> app, HttpRequest request,
                 std::int64_t workspace_id, std::optional<std::uint64_t> cancel_token_id,
                 std::optional<std::int64_t> request_id, dispatch::Reply<Result<HttpResponse>> done);
void cancel_request(context::AppState& state, std::uint64_t cancel_token_id);

void register_http_commands(dispatch::Dispatcher& d);

}  // namespace korvelan::commands::http

namespace korvelan::json {
template <>
struct Decoder<commands::http::HttpRequest> : DecodeWith<commands::http::decode_http_request> {};
}  // namespace korvelan::json
