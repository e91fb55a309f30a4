#pragma once
// Secrets kept in the local database in a form bound to this machine: AES-256-GCM under
// SHA-256(machine fingerprint | "|" | context label), stored as "v1:" followed by standard
// base64 (with padding) of nonce (12) | cipher text | tag (16).
//
//   auto sealed = crypto::encrypt_local_secret("hunter2", label);    // Result<std::string>
//   auto plain = crypto::decrypt_local_secret(*sealed, label);       // Result<optional<string>>
//   // plain->has_value() is false for a text that is not in the sealed form at all.
//
// Error texts: "encrypt: {}", "decode: {}" (the strict base64 decoder's text),
// "ciphertext too short", "decrypt: {}" and "utf8: {}". The {} of "encrypt" and "decrypt" is the
// one opaque text of every AES-GCM failure.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/crypto/seal.hpp"

namespace korvelan::crypto {

inline constexpr std::string_view kLocalSecretPrefix = "v1:";

// The facts the machine fingerprint may be taken from; absent means "not available".
struct FingerprintSources {
  // The first six bytes of the hardware address of the first link-layer interface entry whose
  // six bytes are not all zero.
  std::optional<std::array<std::uint8_t, 6>> hardware_address;
  // The contents of /etc/hostname when it could be read as UTF-8.
  std::optional<std::string> hostname_file;
  // COMPUTERNAME and HOSTNAME, each when set with a valid UTF-8 value.
  std::optional<std::string> computername_env;
  std::optional<std::string> hostname_env;
};

// Reads the sources from the operating system (interface list, /etc/hostname, environment).
FingerprintSources read_fingerprint_sources();

// The identity bytes the fingerprint hashes: the six raw address bytes, else the trimmed host
// name file (even when empty), else the trimmed COMPUTERNAME, then HOSTNAME, else "unknown".
std::string fingerprint_identity(const FingerprintSources& sources);

// 64 lower-case hexadecimal characters: SHA-256 of the identity bytes. Recomputed on every call.
std::string machine_fingerprint();
std::string fingerprint_of(const FingerprintSources& sources);

// SHA-256 over the 64 fingerprint characters, "|" and the context label.
Key derive_local_key(std::string_view context_label);
Key derive_local_key(std::string_view fingerprint, std::string_view context_label);

Result<std::string> encrypt_local_secret(std::string_view plaintext, std::string_view context_label);
// None when the text does not begin with "v1:" (the value is not sealed).
Result<std::optional<std::string>> decrypt_local_secret(std::string_view stored, std::string_view context_label);

// The same two operations under an explicit key (the fingerprint-free core of the cipher).
Result<std::string> encrypt_local_secret_with(const Key& key, std::string_view plaintext);
Result<std::optional<std::string>> decrypt_local_secret_with(const Key& key, std::string_view stored);

// SHA-256 of bytes, as lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

}  // namespace korvelan::crypto
