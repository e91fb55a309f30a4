#pragma once
// The stored account (the one `account` row), the login exchange, the restore of a session from
// the local credentials and the server side of logout. Each runs on a connection whose lock the
// caller holds and blocks its thread for the HTTP requests it makes.
#include <optional>
#include <string>

#include "auth/api_client.hpp"
#include "auth/error.hpp"
#include "context/state.hpp"
#include "db/connection.hpp"

namespace korvelan::auth {

struct AccountRow {
  std::string user_uuid;
  std::string email;
  db::Blob public_key;
  db::Blob encrypted_private_key;
  db::Blob master_key_salt;
  std::string last_logged_in_at;
};

AuthResult<void> save_account_row(db::Connection& conn, const std::string& user_uuid, const std::string& email,
                                  const db::Blob& public_key, const db::Blob& encrypted_private_key,
                                  const db::Blob& master_key_salt, const std::string& refresh_token);
// None for no row and for any failure after the statement is prepared.
AuthResult<std::optional<AccountRow>> load_account_row(db::Connection& conn);
AuthResult<void> delete_account_row(db::Connection& conn);

// Trimmed of Unicode white space and lower-cased with the full Unicode mapping.
std::string normalize_email(std::string_view email);

AuthResult<context::AuthSession> login_with_password(const AuthApiClient& client, db::Connection& conn,
                                                      std::string_view email, std::string_view password);

// None: not restored (no row, no keychain entry, a keychain failure, no stored token, or the two
// cases that wipe the local credentials: a public-key mismatch and a refresh the server refused).
AuthResult<std::optional<context::AuthSession>> restore_session(const AuthApiClient& client, db::Connection& conn);

// Revokes the refresh token (best effort), deletes the keychain entry and the account row.
AuthResult<void> logout_session(const AuthApiClient& client, db::Connection& conn, const std::string& access_token);

}  // namespace korvelan::auth
