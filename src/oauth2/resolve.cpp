/*
 * Chooses the token a request is sent with from its oauth_tokens row, refreshing or fetching one
 * over the network when needed and writing the result back. The database lock is held only inside
 * short blocks and store_quietly, so no lock is held across a co_await.
 */
#include "oauth2/resolve.hpp"

#include <variant>

#include "context/settings.hpp"
#include "oauth2/token_store.hpp"

namespace korvelan::oauth2 {

namespace {

using request_auth::AuthOauth2;
using request_auth::GrantType;

// Saving is best effort: a failed lock or write is ignored and the token just obtained is still
// returned.
void store_quietly(db::DbMutex& db, std::int64_t request_id, const TokenResponse& token, std::int64_t now,
                   RefreshTokenRule rule) {
  auto guard = db.lock();
  if (!guard) return;
  (void)store_oauth_token(**guard, request_id, token, now, rule);
}

}  // namespace

TokenRequestOptions default_token_options() {
  TokenRequestOptions o;
  o.max_body = context::settings::kOauthTokenMaxBodyBytes;
  return o;
}

boost::asio::awaitable<std::optional<std::string>> resolve_oauth2_token(db::DbMutex& db, request_auth::AuthConfig auth,
                                                                        std::int64_t request_id, std::int64_t now,
                                                                        TokenRequestOptions options) {
  // Auth kinds other than OAuth2 have no token.
  const auto* o = std::get_if<AuthOauth2>(&auth);
  if (!o) co_return std::nullopt;

  std::optional<StoredToken> row;
  {
    auto guard = db.lock();
    if (!guard) co_return std::nullopt;
    row = load_oauth_token(**guard, request_id);
  }
  if (row) {
    // A row without an expiry is treated as never expiring.
    if (!row->expires_at) co_return row->access_token;
    std::int64_t margin = 0;
    // Fresh only while now + 30 < expires_at, e.g. with expires_at 1000 it is fresh up to now 969;
    // an overflowing sum counts as stale.
    const bool fresh = !__builtin_add_overflow(now, std::int64_t{30}, &margin) && margin < *row->expires_at;
    if (fresh) co_return row->access_token;
    if (row->refresh_token) {
      auto refreshed = co_await refresh_oauth_token(o->token_url, o->client_id, o->client_secret, *row->refresh_token,
                                                    options);
      if (refreshed) {
        // keep_if_none keeps the stored refresh token when the refresh reply carries none.
        store_quietly(db, request_id, *refreshed, now, RefreshTokenRule::keep_if_none);
        co_return refreshed->access_token;
      }
      // An authorization-code grant cannot get a new token without the user, so a failed refresh
      // ends here; client credentials falls through to a new fetch.
      if (o->grant_type == GrantType::AuthorizationCode) {
        if (refreshed.error().rejects_grant()) {
          auto guard = db.lock();
          if (guard) (void)delete_oauth_token(**guard, request_id);
        }
        co_return std::nullopt;
      }
    }
  }
  // Reached with no row or a stale row without a refresh token.
  if (o->grant_type == GrantType::AuthorizationCode) co_return std::nullopt;

  auto fetched = co_await fetch_client_credentials_token(o->token_url, o->client_id, o->client_secret, o->scope, options);
  if (!fetched) co_return std::nullopt;
  // replace writes NULL over any stored refresh token the reply lacks.
  store_quietly(db, request_id, *fetched, now, RefreshTokenRule::replace);
  co_return fetched->access_token;
}

}  // namespace korvelan::oauth2
