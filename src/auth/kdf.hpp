#pragma once
// The password derivation of a login: Argon2id (version 0x13), 19456 KiB, 2 passes, 1 lane,
// 64 output bytes, no secret key and no associated data. Bytes 0-31 are the master key, bytes
// 32-63 the authentication hash sent to the server.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "auth/error.hpp"
#include "context/state.hpp"

namespace korvelan::auth {

inline constexpr std::uint32_t kArgon2MemoryKiB = 19456;
inline constexpr std::uint32_t kArgon2Passes = 2;
inline constexpr std::uint32_t kArgon2Lanes = 1;
inline constexpr std::size_t kArgon2OutLen = 64;

struct LoginKeys {
  context::SecretKey32 master_key;
  context::SecretKey32 auth_hash;
};

// Crypto on any failure of the derivation (a password of 2^32 bytes or more).
AuthResult<LoginKeys> derive_login_keys(std::string_view password, std::span<const std::uint8_t, 16> salt);

}  // namespace korvelan::auth
