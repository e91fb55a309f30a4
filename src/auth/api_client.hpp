#pragma once
// The client of the account endpoints of the API server: the base URL and an HTTP client with the
// program's user agent. Every call is one request; nothing is retried or logged here.
//
//   auto client = build_auth_api_client(resolve_server_url());
//   auto answer = auth_api_post_json(*client, "/auth/refresh", {{"refresh_token", t}});
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/error.hpp"
#include "platform/json/reader.hpp"
#include "sync/transport.hpp"

namespace korvelan::auth {

struct AuthApiClient {
  std::string base_url;  // as resolve_server_url gave it: nothing appended or trimmed
  std::shared_ptr<sync::ApiTransport> client;
};

// The bound on one account call. The account commands wait on the server while they hold the
// database lock, so a server that never answers must not stall every other command.
inline constexpr std::chrono::seconds kAuthCallTimeout{30};

AuthResult<AuthApiClient> build_auth_api_client(std::string base_url,
                                                std::chrono::seconds timeout = kAuthCallTimeout);

// POSTs `body` as JSON to base_url + path (no Authorization) and returns the 2xx answer as JSON.
AuthResult<json::Value> auth_api_post_json(const AuthApiClient& client, std::string_view path, const nlohmann::json& body);

// The error of an answer outside 200-299: Server (error.code or "unknown", error.message or "")
// for a JSON body, ResponseParse for any other body.
AuthError parse_api_error_body(const sync::ApiResponse& response);

// One request with "Authorization: Bearer {token}"; the raw answer, or Connect before its head.
AuthResult<sync::ApiResponse> auth_api_send_bearer(const AuthApiClient& client, std::string_view method,
                                                   std::string_view path, std::string_view token,
                                                   std::optional<std::string> body, bool read_body);

// The lifetime member of a token answer: a JSON integer within the signed 64-bit range, else 900.
std::int64_t read_expires_in(const json::Value& answer);

}  // namespace korvelan::auth
