/*
 * Every non-OAuth2 authentication passes through unchanged; every OAuth2 one fails with
 * kOauth2TokenRequired, and the request id is ignored.
 */
#include "websocket/oauth2_token.hpp"

#include <string>
#include <variant>

namespace korvelan::websocket {

Result<request_auth::AuthConfig> oauth2_access_token_for(request_auth::AuthConfig auth,
                                                         std::optional<std::int64_t> /*request_id*/) {
  if (!std::holds_alternative<request_auth::AuthOauth2>(auth)) return auth;
  return fail(std::string(kOauth2TokenRequired));
}

}  // namespace korvelan::websocket
