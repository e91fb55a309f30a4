#pragma once
// Token endpoint requests: the form of each grant, one POST per request through a client of its
// own, and the reply decoded into a TokenResponse or one error text.
//
//   auto r = co_await oauth2::fetch_client_credentials_token(url, id, secret, scope, limits);
//   if (!r) co_return fail(r.error().text);      // "token endpoint returned 401 Unauthorized: ..."
//
// Nothing here touches the database or logs.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/http/http.hpp"

namespace korvelan::oauth2 {

// Name/value pairs in wire order.
using Form = std::vector<std::pair<std::string, std::string>>;

struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  bool operator==(const TokenResponse&) const = default;
};

// Its own error type, not a text: callers switch on the kind and the endpoint's status.
struct TokenError {
  enum class Kind {
    transport,  // "token request failed: {}": nothing was answered
    status,     // "token endpoint returned {}: {}": the endpoint answered outside 2xx
    malformed,  // "malformed token response ({} bytes): {}"
  };
  Kind kind = Kind::transport;
  std::uint16_t status = 0;
  std::string text;
  // The endpoint refused the grant itself (400 or 401): a stored refresh token is dead.
  bool rejects_grant() const { return kind == Kind::status && (status == 400 || status == 401); }
};

using TokenResult = std::expected<TokenResponse, TokenError>;

struct TokenRequestOptions {
  // The body read is capped here; a longer body fails the request with a text naming the cap.
  std::size_t max_body = 16u * 1024 * 1024;
  // Bounds of each token request: its connection attempt, and the whole exchange.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  // Stopping it ends a token request in flight (a transport failure).
  std::stop_token stop;
  // Settings of the client built for each call (tests point the trust store at their own roots).
  http::ClientOptions client;
};

// Decodes a 2xx reply body. The error is the JSON reader's text with its position.
Result<TokenResponse> decode_token_response(std::string_view body);

Form client_credentials_form(std::string_view client_id, std::string_view client_secret, std::string_view scope);
Form authorization_code_form(std::string_view client_id, std::string_view client_secret,
                             std::string_view redirect_uri, std::string_view code, std::string_view code_verifier);
Form refresh_form(std::string_view client_id, std::string_view client_secret, std::string_view refresh_token);

// POSTs the form (application/x-www-form-urlencoded, Accept: application/json) to the token URL
// trimmed of white space. Redirects are followed only within the same origin (never to another
// host or from https to http); any other 3xx is the answer.
boost::asio::awaitable<TokenResult> request_token(std::string token_url, Form form, TokenRequestOptions options = {});

boost::asio::awaitable<TokenResult> fetch_client_credentials_token(std::string token_url, std::string client_id,
                                                                   std::string client_secret, std::string scope,
                                                                   TokenRequestOptions options = {});
boost::asio::awaitable<TokenResult> exchange_authorization_code(std::string token_url, std::string client_id,
                                                                std::string client_secret, std::string redirect_uri,
                                                                std::string code, std::string code_verifier,
                                                                TokenRequestOptions options = {});
boost::asio::awaitable<TokenResult> refresh_oauth_token(std::string token_url, std::string client_id,
                                                        std::string client_secret, std::string refresh_token,
                                                        TokenRequestOptions options = {});

}  // namespace korvelan::oauth2
