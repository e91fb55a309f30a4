#pragma once
// The access token of an OAuth2 authentication before a WebSocket connection opens. Until the
// token store is reachable from here, an oauth2 authentication has no usable token.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/base/result.hpp"
#include "request_auth/auth_config.hpp"

namespace korvelan::websocket {

inline constexpr std::string_view kOauth2TokenRequired =
    "OAuth2 access token required - obtain a token first (Get New Access Token)";

// Any other variant comes back unchanged.
Result<request_auth::AuthConfig> oauth2_access_token_for(request_auth::AuthConfig auth,
                                                         std::optional<std::int64_t> request_id);

}  // namespace korvelan::websocket
