#pragma once
// The pieces of sending one request that the UI's send and the collection runner share: the
// authentication applied to a request, extra query pairs, the event-stream test of a response and
// the user's text for a failed TLS handshake.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"
#include "request_auth/auth_config.hpp"

namespace korvelan::http {

using NameValues = std::vector<std::pair<std::string, std::string>>;

// `url` with `pairs` appended to its query in form encoding, before any fragment. No pairs: the
// URL unchanged.
std::string append_query(std::string_view url, const NameValues& pairs);

// The one header `auth` adds to a request: an authorization header named `header_name` (bearer,
// basic, an OAuth2 token with its prefix) or an API key's own header. None for no auth, an API key
// meant for the query, or OAuth2 without a token.
std::optional<std::pair<std::string, std::string>> auth_header(const request_auth::AuthConfig& auth,
                                                                std::string_view header_name);

// Adds what `auth` asks to the request: its header (auth_header), or an API-key pair in `query`
// (appended to the URL by the caller).
void apply_auth(Request& request, NameValues& query, const request_auth::AuthConfig& auth,
                std::string_view header_name);

// Why a request URL cannot be sent, before anything is chosen for it (cookies, a client
// certificate): a NUL byte, at which the URL would be cut on its way to the connection, so that
// another host than the one the cookies were chosen for is reached. None for a URL that may go on.
std::optional<std::string> url_problem(std::string_view url);

// True when a Content-Type value names "text/event-stream" (parameters and letter case aside).
bool is_event_stream_type(std::string_view content_type);

// Every byte a tab or visible ASCII: a header value that can be shown as text.
bool visible_header_value(std::string_view value);

// A failed TLS handshake read from the engine's error causes: "Certificate verification failed:
// {detail}" for a rejected server certificate, else the first cause that names the certificate,
// the handshake or verification. None when no cause does.
struct TlsFailure {
  std::string text;
  std::string detail;          // the reason in parentheses, for a rejected certificate
  bool verify_failed = false;  // the server certificate was rejected
};
std::optional<TlsFailure> tls_failure(const std::vector<std::string>& causes);

}  // namespace korvelan::http
