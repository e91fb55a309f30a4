#pragma once
// The account's master key in the desktop keychain: service "korvelan", account the user uuid,
// the 32 bytes as base64url without padding (43 characters).
#include <optional>
#include <string>

#include "auth/error.hpp"
#include "context/state.hpp"

namespace korvelan::auth {

inline constexpr std::string_view kKeyringService = "korvelan";

AuthResult<void> keyring_store_master_key(const std::string& user_uuid, const context::SecretKey32& master_key);
// None when the keychain holds no entry for the user.
AuthResult<std::optional<context::SecretKey32>> keychain_load_master_key(const std::string& user_uuid);
// Success also when there was no entry.
AuthResult<void> keyring_delete_master_key(const std::string& user_uuid);

}  // namespace korvelan::auth
