/*
 * Stores and reads the single account row (id 1), and runs login, session restore and logout
 * against the auth API. Login normalizes the email, fetches the salt from a challenge, derives the
 * master key and an auth hash, sends the hash, then opens the returned sealed private key under
 * the master key and checks it against the public key before saving the row and the keyring entry.
 * Restore follows the same checks from local storage: row, keyring master key, private-key check,
 * then a refresh of the stored token. Temporary buffers that held secret bytes are overwritten
 * with explicit_bzero after use.
 */
#include "auth/account.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <sqlite3.h>

#include <cstring>

#include "auth/kdf.hpp"
#include "auth/keyring.hpp"
#include "auth/session.hpp"
#include "platform/base/result.hpp"
#include "platform/crypto/local_secret.hpp"
#include "platform/crypto/seal.hpp"
#include "platform/crypto/settings.hpp"
#include "platform/log/log.hpp"
#include "platform/text/base64.hpp"

namespace korvelan::auth {

namespace {

// Log target for the auth warnings and notices below.
constexpr std::string_view kAuthTarget = "korvelan_lib::auth";

// Each crypto failure reports the same AuthError::crypto, with no detail of which step failed.
std::unexpected<AuthError> crypto_error() { return std::unexpected(AuthError::crypto()); }

// explicit_bzero, unlike a plain memset, is not dropped by the compiler when the buffer is never
// read again.
void wipe_bytes(void* p, std::size_t n) { explicit_bzero(p, n); }

// A base64url member decoded as bytes; none for any decode error.
std::optional<db::Blob> decode_b64url(const std::string& text) {
  // The decoded copy is wiped once its bytes have been copied out, since it may hold key material.
  auto raw = text::base64url_decode(text);
  if (!raw) return std::nullopt;
  db::Blob out(raw->begin(), raw->end());
  wipe_bytes(raw->data(), raw->size());
  return out;
}

// None when v is not an object, the key is absent, or the member is not a string, a number for
// instance.
std::optional<std::string> text_member(const json::Value& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Opens the sealed private key under the master key and checks it against the public key.
// Crypto for a key that does not open, is not 32 bytes or does not match.
enum class KeyCheck { Ok, BadPrivate, Mismatch };
// On Mismatch private_key is wiped before returning, so the caller keeps only a key that matched;
// on BadPrivate it is left as it was.
KeyCheck open_private_key(const context::SecretKey32& master_key, const db::Blob& sealed, const db::Blob& public_key,
                          context::SecretKey32& private_key) {
  crypto::Key mk;
  // Copied into the crypto library's key type and wiped right after the open, so only the caller's
  // copy of the master key remains.
  std::memcpy(mk.data(), master_key.bytes.data(), 32);
  auto plain = crypto::aes_gcm_open(mk, sealed);
  wipe_bytes(mk.data(), mk.size());
  if (!plain) return KeyCheck::BadPrivate;
  if (plain->size() != 32) {
    wipe_bytes(plain->data(), plain->size());
    return KeyCheck::BadPrivate;
  }
  std::memcpy(private_key.bytes.data(), plain->data(), 32);
  wipe_bytes(plain->data(), plain->size());
  crypto::Key pk;
  std::memcpy(pk.data(), private_key.bytes.data(), 32);
  auto pub = crypto::x25519_public_key(pk);
  wipe_bytes(pk.data(), pk.size());
  // The public key is derived from the opened private key with X25519; a stored public key that is
  // not 32 bytes also counts as a mismatch.
  if (!pub || public_key.size() != 32 || std::memcmp(pub->data(), public_key.data(), 32) != 0) {
    wipe_bytes(private_key.bytes.data(), 32);
    return KeyCheck::Mismatch;
  }
  return KeyCheck::Ok;
}

// Best effort: the row and the keyring entry are removed independently and their errors are
// dropped, so one failing does not stop the other.
void wipe_local_credentials(db::Connection& conn, const std::string& user_uuid) {
  (void)delete_account_row(conn);
  (void)keyring_delete_master_key(user_uuid);
}

}  // namespace

std::string normalize_email(std::string_view email) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(email.data(), static_cast<int32_t>(email.size())));
  int32_t start = 0, end = u.length();
  while (start < end) {
    UChar32 c = u.char32At(start);
    if (!u_isUWhiteSpace(c)) break;
    // U16_LENGTH steps over a surrogate pair as a single code point.
    start += U16_LENGTH(c);
  }
  while (end > start) {
    UChar32 c = u.char32At(end - 1);
    if (!u_isUWhiteSpace(c)) break;
    end -= U16_LENGTH(c);
  }
  icu::UnicodeString trimmed(u, start, end - start);
  trimmed.toLower(icu::Locale::getRoot());
  std::string out;
  trimmed.toUTF8String(out);
  return out;
}

// The refresh token is sealed as a local secret before it is written; INSERT OR REPLACE with id 1
// keeps at most one account row, overwriting any earlier login, and SQLite stamps
// last_logged_in_at with the current time.
AuthResult<void> save_account_row(db::Connection& conn, const std::string& user_uuid, const std::string& email,
                                  const db::Blob& public_key, const db::Blob& encrypted_private_key,
                                  const db::Blob& master_key_salt, const std::string& refresh_token) {
  auto sealed = crypto::encrypt_local_secret(refresh_token, crypto::settings::kRefreshTokenLabel);
  if (!sealed) return std::unexpected(AuthError::storage(sealed.error()));
  auto r = conn.execute(
      "INSERT OR REPLACE INTO account (id, user_uuid, email, public_key, encrypted_private_key, master_key_salt, "
      "refresh_token_encrypted, last_logged_in_at) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))",
      {user_uuid, email, public_key, encrypted_private_key, master_key_salt, *sealed});
  if (!r) return std::unexpected(AuthError::storage(r.error()));
  return {};
}

// Only a failed prepare is an error; a bind or step failure, no row, a column of the wrong type or
// a failed read all give none, so a malformed row looks like no account.
AuthResult<std::optional<AccountRow>> load_account_row(db::Connection& conn) {
  auto st = conn.prepare(
      "SELECT user_uuid, email, public_key, encrypted_private_key, master_key_salt, last_logged_in_at FROM account "
      "WHERE id = 1");
  if (!st) return std::unexpected(AuthError::storage(st.error()));
  if (!st->bind({})) return std::optional<AccountRow>();
  auto has = st->step();
  if (!has || !*has) return std::optional<AccountRow>();
  auto row = st->row();
  // Each column must hold its own type: text, text, blob, blob, blob, text.
  const int kinds[] = {SQLITE_TEXT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_BLOB, SQLITE_BLOB, SQLITE_TEXT};
  for (int i = 0; i < 6; ++i)
    if (row.column_type(i) != kinds[i]) return std::optional<AccountRow>();
  AccountRow a;
  auto u = row.get<std::string>(0);
  auto e = row.get<std::string>(1);
  auto pk = row.get<db::Blob>(2);
  auto ek = row.get<db::Blob>(3);
  auto salt = row.get<db::Blob>(4);
  auto at = row.get<std::string>(5);
  if (!u || !e || !pk || !ek || !salt || !at) return std::optional<AccountRow>();
  a.user_uuid = std::move(*u);
  a.email = std::move(*e);
  a.public_key = std::move(*pk);
  a.encrypted_private_key = std::move(*ek);
  a.master_key_salt = std::move(*salt);
  a.last_logged_in_at = std::move(*at);
  return std::optional<AccountRow>(std::move(a));
}

AuthResult<void> delete_account_row(db::Connection& conn) {
  auto r = conn.execute("DELETE FROM account WHERE id = 1");
  if (!r) return std::unexpected(AuthError::storage(r.error()));
  return {};
}

// Two requests in order: the challenge returns the salt, and the login receives the hash derived
// from it together with the password; the password and master key themselves are not sent.
AuthResult<context::AuthSession> login_with_password(const AuthApiClient& client, db::Connection& conn,
                                                      std::string_view email_in, std::string_view password) {
  const std::string email = normalize_email(email_in);
  auto challenge = auth_api_post_json(client, "/auth/login-challenge", nlohmann::json{{"email", email}});
  TRY(challenge);
  auto salt_text = text_member(*challenge, "master_key_salt");
  if (!salt_text) return std::unexpected(AuthError::response_parse("missing master_key_salt in challenge response"));
  auto salt = decode_b64url(*salt_text);
  // The salt must decode to exactly 16 bytes, the span size derive_login_keys takes.
  if (!salt || salt->size() != 16) return crypto_error();

  auto keys = derive_login_keys(password, std::span<const std::uint8_t, 16>(salt->data(), 16));
  TRY(keys);
  std::string auth_hash = text::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(keys->auth_hash.bytes.data()), keys->auth_hash.bytes.size()));

  auto answer = auth_api_post_json(client, "/auth/login", nlohmann::json{{"email", email}, {"auth_hash", auth_hash}});
  // The encoded hash is wiped once the request returns, whether or not it succeeded.
  wipe_bytes(auth_hash.data(), auth_hash.size());
  TRY(answer);

  std::optional<std::string> user_id;
  if (answer->is_object()) {
    auto u = answer->find("user");
    if (u != answer->end() && u->is_object()) user_id = text_member(*u, "id");
  }
  if (!user_id) return std::unexpected(AuthError::response_parse("missing user.id in login response"));
  auto access = text_member(*answer, "access_token");
  if (!access) return std::unexpected(AuthError::response_parse("missing access_token in login response"));
  // read_expires_in falls back to its default when the member is absent or unusable.
  const std::int64_t expires_in = read_expires_in(*answer);
  auto refresh = text_member(*answer, "refresh_token");
  if (!refresh) return std::unexpected(AuthError::response_parse("missing refresh_token in login response"));
  auto pub_text = text_member(*answer, "public_key");
  if (!pub_text) return std::unexpected(AuthError::response_parse("missing public_key in login response"));
  auto enc_text = text_member(*answer, "encrypted_private_key");
  if (!enc_text) return std::unexpected(AuthError::response_parse("missing encrypted_private_key in login response"));

  auto pub = decode_b64url(*pub_text);
  if (!pub) return crypto_error();
  auto enc = decode_b64url(*enc_text);
  if (!enc) return crypto_error();
  context::SecretKey32 private_key;
  // A private key that does not open or does not match the public key ends the login before
  // anything is saved.
  if (open_private_key(keys->master_key, *enc, *pub, private_key) != KeyCheck::Ok) return crypto_error();

  // The row is saved before the keyring entry; a keyring failure only logs, so the login succeeds
  // but a later restore finds no master key.
  TRY(save_account_row(conn, *user_id, email, *pub, *enc, *salt, *refresh));
  if (auto k = keyring_store_master_key(*user_id, keys->master_key); !k)
    log::warn(kAuthTarget, "keyring store failed (auto-restore disabled): {}", k.error().display());

  context::AuthSession s;
  s.user_uuid = std::move(*user_id);
  s.email = email;
  s.access_token = std::move(*access);
  s.master_key = keys->master_key;
  s.private_key = private_key;
  s.expires_at = expiry_after(expires_in);
  return s;
}

// Only the final refresh uses the network; no row or no keyring entry returns none without
// touching local data.
AuthResult<std::optional<context::AuthSession>> restore_session(const AuthApiClient& client, db::Connection& conn) {
  using Out = std::optional<context::AuthSession>;
  auto row = load_account_row(conn);
  TRY(row);
  if (!*row) return Out();
  const AccountRow& a = **row;

  auto master = keychain_load_master_key(a.user_uuid);
  if (!master) {
    log::warn(kAuthTarget, "keyring load failed (no auto-restore this boot): {}", master.error().display());
    return Out();
  }
  if (!*master) return Out();

  context::SecretKey32 private_key;
  switch (open_private_key(**master, a.encrypted_private_key, a.public_key, private_key)) {
    // A key that does not open is returned as an error and leaves the credentials in place; only a
    // key that opens but mismatches wipes them.
    case KeyCheck::BadPrivate: return crypto_error();
    case KeyCheck::Mismatch:
      log::warn(kAuthTarget, "restore: pubkey mismatch \u2014 wiping local creds");
      wipe_local_credentials(conn, a.user_uuid);
      return Out();
    case KeyCheck::Ok: break;
  }

  auto token = load_refresh_token(conn);
  TRY(token);
  if (!*token) return Out();
  auto answer = refresh_access_token(client, **token);
  // The stored token is wiped after the request, whatever its outcome.
  wipe_bytes(token->value().data(), token->value().size());
  if (!answer) {
    const AuthError& e = answer.error();
    // Only a refusal of the token itself (400, 401, 403) wipes; a failing server keeps them.
    if (e.kind == AuthError::Kind::Server && (e.http_status == 400 || e.http_status == 401 || e.http_status == 403)) {
      log::info(kAuthTarget, "restore: refresh rejected ({}: {}) \u2014 wiping local creds", e.text, e.message);
      wipe_local_credentials(conn, a.user_uuid);
      return Out();
    }
    return std::unexpected(e);
  }
  auto fresh = read_refresh_answer(*answer);
  TRY(fresh);
  // The answer carries a new refresh token, which is stored before the session is returned.
  TRY(store_refresh_token(conn, fresh->refresh_token));

  context::AuthSession s;
  s.user_uuid = a.user_uuid;
  s.email = a.email;
  s.access_token = std::move(fresh->access_token);
  s.master_key = **master;
  s.private_key = private_key;
  s.expires_at = expiry_after(fresh->expires_in);
  return Out(std::move(s));
}

// Local cleanup runs whatever the revocation request returns; its outcome is not checked beyond
// parsing an error body.
AuthResult<void> logout_session(const AuthApiClient& client, db::Connection& conn, const std::string& access_token) {
  // A stored token that no longer opens (the machine identity changed) cannot be revoked, but it
  // must not keep the user signed in here: the local part of the logout goes on without it.
  auto loaded = load_refresh_token(conn);
  // A failed load counts as no token: the logout request then goes out without refresh_token.
  std::optional<std::string> token_value = loaded ? std::move(*loaded) : std::nullopt;
  auto* token = &token_value;
  nlohmann::json body = nlohmann::json::object();
  if (*token) body["refresh_token"] = **token;
  auto sent = auth_api_send_bearer(client, "POST", "/auth/logout", access_token, body.dump(), false);
  // The parsed error is discarded; neither a failed send nor an error status stops the logout.
  if (sent && (sent->status < 200 || sent->status > 299)) (void)parse_api_error_body(*sent);
  if (*token) wipe_bytes(token->value().data(), token->value().size());

  // The row is read for its user_uuid so that user's keyring entry can be deleted; with no row
  // only the delete below runs.
  auto row = load_account_row(conn);
  TRY(row);
  if (*row) {
    if (auto d = keyring_delete_master_key((*row)->user_uuid); !d)
      log::warn(kAuthTarget, "keyring delete failed during logout: {}", d.error().display());
  }
  return delete_account_row(conn);
}

}  // namespace korvelan::auth
