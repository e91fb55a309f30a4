#pragma once
// AES-256-GCM sealing (nonce | cipher text | tag), key-encryption keys from an X25519 shared
// secret through HKDF-SHA256, wrapping of 32-byte workspace data keys, and sealed text values.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvelan::crypto {

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// Its own error type, not a text: the kind is checked, and callers print debug() (`AesGcm("…")`).
struct CryptoError {
  enum class Kind { Argon2, AesGcm, InvalidInputLength };
  Kind kind;
  std::string text;  // Argon2 and AesGcm only

  static CryptoError aes_gcm(std::string t) { return {Kind::AesGcm, std::move(t)}; }
  static CryptoError invalid_input_length() { return {Kind::InvalidInputLength, {}}; }
  static CryptoError argon2(std::string t) { return {Kind::Argon2, std::move(t)}; }
  // `AesGcm("…")`, `InvalidInputLength`, `Argon2("…")`.
  std::string debug() const;
  bool operator==(const CryptoError&) const = default;
};

template <class T>
using CryptoResult = std::expected<T, CryptoError>;

inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kSealOverhead = kNonceLen + kTagLen;
inline constexpr std::size_t kWrappedKeyLen = 32 + kSealOverhead;

CryptoResult<Bytes> aes_gcm_seal(const Key& key, std::span<const std::uint8_t> plaintext);
CryptoResult<Bytes> aes_gcm_open(const Key& key, std::span<const std::uint8_t> sealed);

// HMAC-SHA256 extract with the fixed salt, then one expand block over label | sender | recipient.
Key derive_wrap_key(const Key& shared_secret, const Key& sender_public, const Key& recipient_public);

// The X25519 public key of a private key (clamped when used; the bytes are not changed).
CryptoResult<Key> x25519_public_key(const Key& private_key);

CryptoResult<Bytes> wrap_data_key(const Key& data_key, const Key& recipient_public, const Key& own_private);
CryptoResult<Key> unwrap_data_key(std::span<const std::uint8_t> wrapped, const Key& sender_public,
                                  const Key& own_private);

// Seals UTF-8 text under a data key and returns it as base64url without padding.
CryptoResult<std::string> seal_string(const Key& data_key, std::string_view text);
// The reverse: base64url (strict, unpadded) -> open -> UTF-8 text.
CryptoResult<std::string> open_sealed_string(std::string_view sealed, const Key& data_key);

// 32 bytes from the system's random source (aborts if the source fails: never seal without it).
Key random_key();

}  // namespace korvelan::crypto
