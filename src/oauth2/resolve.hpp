#pragma once
// The access token a saved request is sent with: the stored token while it is more than 30
// seconds from its expiry, else a refreshed one, else (client credentials) a new one, else none.
// oauth_tokens is kept up to date on the way; nothing fails and nothing is logged.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/src/oauth2/token.hpp"
#include "db/connection.hpp"
#include "request_auth/auth_config.hpp"

namespace korvelan::oauth2 {

// The database lock is taken only around each row operation, never during a token request.
// `now` (Unix seconds) serves the expiry test and the expiry of every stored reply.
// A refresh that the endpoint rejects (400/401) deletes an authorization-code row; a refresh
// that fails otherwise (no answer, another status, a malformed reply) leaves it in place.
boost::asio::awaitable<std::optional<std::string>> resolve_oauth2_token(db::DbMutex& db, request_auth::AuthConfig auth,
                                                                        std::int64_t request_id, std::int64_t now,
                                                                        TokenRequestOptions options = {});

// The request options every product caller uses (the settings' body cap).
TokenRequestOptions default_token_options();

}  // namespace korvelan::oauth2
