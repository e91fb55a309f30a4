/*
 * Builds the auth API client on the sync HTTP transport and turns its responses into AuthResult
 * values. auth_api_post_json sends a JSON body and either parses a 2xx answer or converts the
 * error body into a server error; auth_api_send_bearer adds a bearer token and returns the raw
 * response for the caller to inspect. read_expires_in extracts the access-token lifetime with a
 * fallback.
 */
#include "auth/api_client.hpp"

#include <limits>

#include "context/settings.hpp"

namespace korvelan::auth {

namespace {

// Body cap passed to the transport: 64 * 1024 * 1024 bytes, or 64 MiB.
constexpr std::size_t kAuthMaxBodyBytes = 64u * 1024 * 1024;

// A body that failed to read and a body that is not JSON both become response_parse errors
// carrying the underlying text.
AuthResult<json::Value> parse_body(const Result<std::string>& body) {
  if (!body) return std::unexpected(AuthError::response_parse(body.error()));
  auto v = json::parse(*body);
  if (!v) return std::unexpected(AuthError::response_parse(v.error()));
  return std::move(*v);
}

}  // namespace

AuthResult<AuthApiClient> build_auth_api_client(std::string base_url, std::chrono::seconds timeout) {
  sync::TransportOptions o;
  o.user_agent = std::string(context::settings::kSyncUserAgent);
  o.timeout = timeout;
  o.max_body_bytes = kAuthMaxBodyBytes;
  auto t = sync::make_http_transport(o);
  if (!t) return std::unexpected(AuthError::client_build(t.error()));
  return AuthApiClient{std::move(base_url), std::move(*t)};
}

// Reads error.code and error.message when present; a missing or non-string code stays "unknown"
// and the message stays empty. A non-JSON body returns the response_parse error instead, without
// the status.
AuthError parse_api_error_body(const sync::ApiResponse& response) {
  auto v = parse_body(response.body);
  if (!v) return v.error();
  std::string code = "unknown", message;
  if (v->is_object()) {
    auto e = v->find("error");
    if (e != v->end() && e->is_object()) {
      auto c = e->find("code");
      if (c != e->end() && c->is_string()) code = c->get<std::string>();
      auto m = e->find("message");
      if (m != e->end() && m->is_string()) message = m->get<std::string>();
    }
  }
  AuthError e = AuthError::server(std::move(code), std::move(message));
  e.http_status = response.status;
  return e;
}

AuthResult<json::Value> auth_api_post_json(const AuthApiClient& client, std::string_view path, const nlohmann::json& body) {
  sync::ApiRequest req;
  req.method = "POST";
  req.url = client.base_url + std::string(path);
  req.headers.emplace_back("Content-Type", "application/json");
  // The replace handler substitutes invalid UTF-8 in strings during dump instead of throwing.
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto r = client.client->send(req, true);
  if (!r) return std::unexpected(AuthError::connect(r.error()));
  // A non-2xx status becomes a Server error that carries the status.
  if (r->status < 200 || r->status > 299) return std::unexpected(parse_api_error_body(*r));
  return parse_body(r->body);
}

AuthResult<sync::ApiResponse> auth_api_send_bearer(const AuthApiClient& client, std::string_view method,
                                                   std::string_view path, std::string_view token,
                                                   std::optional<std::string> body, bool read_body) {
  sync::ApiRequest req;
  req.method = std::string(method);
  req.url = client.base_url + std::string(path);
  req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  auto r = client.client->send(req, read_body);
  if (!r) return std::unexpected(AuthError::connect(r.error()));
  // Any status, error statuses included, is returned as it came; only a failed send is an error.
  return std::move(*r);
}

// Returns the member when it is an integer that fits int64, otherwise 900. Example: 3600 gives
// 3600; 2^64-1, a string "3600" or a float gives 900; a negative integer is returned as it is.
std::int64_t read_expires_in(const json::Value& answer) {
  constexpr std::int64_t kDefault = 900;
  if (!answer.is_object()) return kDefault;
  auto it = answer.find("access_token_expires_in");
  if (it == answer.end()) return kDefault;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : kDefault;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return kDefault;
}

}  // namespace korvelan::auth
