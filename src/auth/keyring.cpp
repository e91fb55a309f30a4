/*
 * Stores, loads and deletes one user's master key through a Secret Service entry, with the 32 key
 * bytes carried as base64url text. Every intermediate copy of that text is zeroed with
 * explicit_bzero before returning, on the error paths too.
 */
#include "auth/keyring.hpp"

#include <cstring>

#include "auth/secret_service.hpp"
#include "platform/text/base64.hpp"

namespace korvelan::auth {

namespace {

// Prefixes the Secret Service error text with the failing step and wraps the result as a Storage
// error.
std::unexpected<AuthError> keyring_error(std::string_view what, const std::string& text) {
  return std::unexpected(AuthError::storage(std::string(what) + text));
}

// Zeroes the characters before clear, because clear only shortens the string and keeps its buffer.
void wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

AuthResult<void> keyring_store_master_key(const std::string& user_uuid, const context::SecretKey32& master_key) {
  std::string encoded = text::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(master_key.bytes.data()), master_key.bytes.size()));
  auto entry = open_keychain_entry(std::string(kKeyringService), user_uuid);
  if (!entry) {
    wipe(encoded);
    return keyring_error("keyring entry init: ", entry.error().text);
  }
  auto r = secret_service_set(*entry, encoded);
  wipe(encoded);
  if (!r) return keyring_error("keyring set: ", r.error().text);
  return {};
}

AuthResult<std::optional<context::SecretKey32>> keychain_load_master_key(const std::string& user_uuid) {
  auto entry = open_keychain_entry(std::string(kKeyringService), user_uuid);
  if (!entry) return keyring_error("keyring entry init: ", entry.error().text);
  auto stored = secret_service_get(*entry);
  if (!stored) {
    // A missing entry gives an empty result, not an error; a locked keychain still fails here.
    if (stored.error().no_entry) return std::optional<context::SecretKey32>();
    return keyring_error("keyring get: ", stored.error().text);
  }
  auto decoded = text::base64url_decode(*stored);
  wipe(*stored);
  if (!decoded) return keyring_error("keyring b64 decode: ", decoded.error());
  // Decoded text of any length other than 32 is refused rather than truncated or padded.
  if (decoded->size() != 32) {
    wipe(*decoded);
    return std::unexpected(AuthError::storage("keyring value not 32 bytes"));
  }
  context::SecretKey32 key;
  std::memcpy(key.bytes.data(), decoded->data(), 32);
  wipe(*decoded);
  return std::optional<context::SecretKey32>(key);
}

AuthResult<void> keyring_delete_master_key(const std::string& user_uuid) {
  auto entry = open_keychain_entry(std::string(kKeyringService), user_uuid);
  if (!entry) return keyring_error("keyring entry init: ", entry.error().text);
  auto r = secret_service_delete(*entry);
  // Deleting an absent entry counts as success, so a repeated delete does not fail.
  if (!r && !r.error().no_entry) return keyring_error("keyring delete: ", r.error().text);
  return {};
}

}  // namespace korvelan::auth
