/*
 * Passes any non-OAuth2 auth config straight to the callback and answers an OAuth2 one with the
 * kOauth2TokenRequired failure, without using the state or the request id.
 */
#include "commands/oauth2/access_token.hpp"

#include <string>
#include <variant>

namespace korvelan::commands::oauth2 {

void oauth2_access_token_for(app::AppState& /*state*/, std::optional<std::int64_t> /*request_id*/,
                             request_auth::AuthConfig auth, AccessTokenDone done) {
  if (!std::holds_alternative<request_auth::AuthOauth2>(auth)) return done(std::move(auth));
  done(fail(std::string(kOauth2TokenRequired)));
}

}  // namespace korvelan::commands::oauth2
