#include "auth/kdf.hpp"

#include <argon2.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace korvelan::auth {

namespace {

// The working memory: 64-byte aligned and zero-filled. calloc gives fresh zero pages for a block
// this size without touching them; the block's start is kept just before the aligned address.
int kdf_allocate(std::uint8_t** memory, std::size_t bytes) {
  constexpr std::size_t kAlign = 64;
  void* raw = std::calloc(1, bytes + 2 * kAlign);
  if (!raw) return ARGON2_MEMORY_ALLOCATION_ERROR;
  auto base = reinterpret_cast<std::uintptr_t>(raw) + kAlign;
  base = (base + kAlign - 1) & ~(kAlign - 1);
  std::memcpy(reinterpret_cast<void*>(base - sizeof(void*)), &raw, sizeof(void*));
  *memory = reinterpret_cast<std::uint8_t*>(base);
  return ARGON2_OK;
}

void kdf_free(std::uint8_t* memory, std::size_t) {
  if (!memory) return;
  void* raw = nullptr;
  std::memcpy(&raw, memory - sizeof(void*), sizeof(void*));
  std::free(raw);
}

}  // namespace

AuthResult<LoginKeys> derive_login_keys(std::string_view password, std::span<const std::uint8_t, 16> salt) {
  if (password.size() >= std::numeric_limits<std::uint32_t>::max()) return std::unexpected(AuthError::crypto());
  std::array<std::uint8_t, kArgon2OutLen> out{};
  std::array<std::uint8_t, 16> salt_copy{};
  std::memcpy(salt_copy.data(), salt.data(), salt.size());
  // The library takes a writable password pointer but only reads it (no ARGON2_FLAG_CLEAR_PASSWORD).
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = salt_copy.data();
  ctx.saltlen = static_cast<std::uint32_t>(salt_copy.size());
  ctx.t_cost = kArgon2Passes;
  ctx.m_cost = kArgon2MemoryKiB;
  ctx.lanes = kArgon2Lanes;
  ctx.threads = kArgon2Lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = kdf_allocate;
  ctx.free_cbk = kdf_free;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    explicit_bzero(out.data(), out.size());
    return std::unexpected(AuthError::crypto());
  }
  LoginKeys keys;
  std::memcpy(keys.master_key.bytes.data(), out.data(), 32);
  std::memcpy(keys.auth_hash.bytes.data(), out.data() + 32, 32);
  explicit_bzero(out.data(), out.size());
  return keys;
}

}  // namespace korvelan::auth
