#pragma once
// The access token of a request's OAuth2 authentication, just before it is sent (HTTP) or its
// connection opens (WebSocket): the request's stored token (renewed when due, oauth2/resolve) or,
// for a request that was never saved, a fresh client-credentials token.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "platform/base/result.hpp"
#include "request_auth/auth_config.hpp"

namespace korvelan::context {
struct AppState;
}

namespace korvelan::services {

inline constexpr std::string_view kOauth2TokenRequired =
    "OAuth2 access token required - obtain a token first (Get New Access Token)";

using AccessTokenDone = std::function<void(Result<request_auth::AuthConfig>)>;

// Any variant other than oauth2 comes back unchanged; an oauth2 one comes back with its access
// token filled in, or the error text. `done` is called once, possibly from another thread (the
// token endpoint may be asked first). Stopping `stop` ends a token request in flight (the call
// then answers the error text).
void oauth2_access_token_for(context::AppState& state, std::optional<std::int64_t> request_id,
                             request_auth::AuthConfig auth, AccessTokenDone done, std::stop_token stop = {});

}  // namespace korvelan::services
