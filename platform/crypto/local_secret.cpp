/*
 * Seals and opens secrets under a key tied to this machine. read_fingerprint_sources collects
 * machine facts, fingerprint_identity picks one of them, fingerprint_of hashes it to 64 hex
 * characters, and derive_local_key hashes that text with a context label into the AES key.
 * encrypt_local_secret and decrypt_local_secret derive that key anew on each call and pass it to
 * the _with variants, which add the prefix and base64 framing around aes_gcm_seal and
 * aes_gcm_open. The key is wiped once the call is done. Intermediate buffers holding key material
 * or plaintext are wiped the same way.
 */
#include "platform/text/hex.hpp"
#include "platform/crypto/local_secret.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "platform/crypto/settings.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/utf8.hpp"

namespace korvelan::crypto {

namespace {

// One-shot SHA-256 into a 32-byte array, the same shape as Key, so derive_local_key can use the
// result directly.
std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

// Walks the getifaddrs list in its given order and stops at the first AF_PACKET entry whose first
// six address bytes are not all zero, so an all-zero address such as loopback's is skipped.
std::optional<std::array<std::uint8_t, 6>> first_hardware_address() {
  ifaddrs* list = nullptr;
  // A failing getifaddrs yields no address, and the caller falls back to host names.
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::array<std::uint8_t, 6>> found;
  for (ifaddrs* e = list; e != nullptr && !found; e = e->ifa_next) {
    // Entries with no address, or of an IP family, carry no link-layer bytes.
    if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
    std::array<std::uint8_t, 6> mac{};
    bool nonzero = false;
    for (std::size_t i = 0; i < mac.size(); ++i) {
      mac[i] = ll->sll_addr[i];
      nonzero = nonzero || mac[i] != 0;
    }
    // Setting found also ends the loop through its condition.
    if (nonzero) found = mac;
  }
  ::freeifaddrs(list);
  return found;
}

// An unopenable file, a read error or non-UTF-8 content all count as absent. An empty file gives
// an empty string.
std::optional<std::string> read_utf8_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// An unset variable and one holding invalid UTF-8 are treated alike as absent.
std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The description of the first ill-formed sequence, in the form "invalid utf-8 sequence of 1
// bytes from index 5" or "incomplete utf-8 byte sequence from index 5".
std::string utf8_fault(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto step = text::decode_utf8_at(s, i);
    if (step.fault == text::Utf8Fault::truncated)
      return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (step.fault == text::Utf8Fault::invalid)
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.length, i);
    i += step.length;
  }
  // Reached only if every sequence decoded. The one caller rules that out by calling this only
  // after is_valid_utf8 failed.
  return "invalid utf-8";
}

// Encrypt and decrypt failures both report this one settings text, so a wrong key cannot be told
// from altered bytes.
std::string cipher_text() { return std::string(settings::kCipherFailure); }

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  const auto d = sha256(bytes);
  // The 32 digest bytes become the 64 characters that later feed the key.
  return text::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

FingerprintSources read_fingerprint_sources() {
  FingerprintSources s;
  s.hardware_address = first_hardware_address();
  // The host-name fields stay empty, and fingerprint_identity never consults them once an address
  // exists.
  if (s.hardware_address) return s;  // the later sources are not needed
  s.hostname_file = read_utf8_file("/etc/hostname");
  s.computername_env = utf8_env("COMPUTERNAME");
  s.hostname_env = utf8_env("HOSTNAME");
  return s;
}

std::string fingerprint_identity(const FingerprintSources& s) {
  // The raw address bytes, not their hex, are the identity. std::string keeps any zero bytes among
  // them.
  if (s.hardware_address) return std::string(s.hardware_address->begin(), s.hardware_address->end());
  if (s.hostname_file) return std::string(text::trim(*s.hostname_file));
  if (s.computername_env) return std::string(text::trim(*s.computername_env));
  if (s.hostname_env) return std::string(text::trim(*s.hostname_env));
  // Every machine with no source shares this identity, and so the same key for each label.
  return "unknown";
}

std::string fingerprint_of(const FingerprintSources& sources) { return sha256_hex(fingerprint_identity(sources)); }

std::string machine_fingerprint() { return fingerprint_of(read_fingerprint_sources()); }

Key derive_local_key(std::string_view fingerprint, std::string_view context_label) {
  std::string material;
  material.reserve(fingerprint.size() + 1 + context_label.size());
  // A fingerprint is hex and holds no '|', so the separator keeps fingerprint and label apart in
  // the hashed text.
  material.append(fingerprint).push_back('|');
  material.append(context_label);
  Key k = sha256(material);
  // This buffer holds the fingerprint and label in clear and is wiped before returning. Wiping the
  // returned key is left to the caller.
  OPENSSL_cleanse(material.data(), material.size());
  return k;
}

// The fingerprint is recomputed on each call, so a changed first interface or host name yields a
// different key, and earlier sealed values then fail to open.
Key derive_local_key(std::string_view context_label) { return derive_local_key(machine_fingerprint(), context_label); }

Result<std::string> encrypt_local_secret_with(const Key& key, std::string_view plaintext) {
  auto sealed = aes_gcm_seal(key, {reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()});
  if (!sealed) return fail("encrypt: " + cipher_text());
  // The prefix marks the value as sealed, which is how decrypt tells it from plain stored text.
  return std::string(kLocalSecretPrefix) +
         text::base64_encode({reinterpret_cast<const char*>(sealed->data()), sealed->size()});
}

Result<std::optional<std::string>> decrypt_local_secret_with(const Key& key, std::string_view stored) {
  // Text without the prefix is treated as not sealed and comes back as an empty optional, not an
  // error.
  if (!stored.starts_with(kLocalSecretPrefix)) return std::optional<std::string>();
  auto raw = text::base64_decode(stored.substr(kLocalSecretPrefix.size()));
  TRY_CTX("decode", raw);
  if (raw->size() < kNonceLen) return fail("ciphertext too short");
  // Fewer than nonce + tag bytes, a wrong key or altered bytes all give the cipher's one text.
  auto opened = aes_gcm_open(key, {reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size()});
  if (!opened) return fail("decrypt: " + cipher_text());
  std::string plain(opened->begin(), opened->end());
  // The cipher's buffer is wiped once copied, leaving plain as the only copy.
  OPENSSL_cleanse(opened->data(), opened->size());
  if (!text::is_valid_utf8(plain)) {
    // The fault text is built before plain is wiped, because utf8_fault reads it.
    std::string why = utf8_fault(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("utf8: " + why);
  }
  return std::optional<std::string>(std::move(plain));
}

Result<std::string> encrypt_local_secret(std::string_view plaintext, std::string_view context_label) {
  Key key = derive_local_key(context_label);
  auto r = encrypt_local_secret_with(key, plaintext);
  // The key is wiped whether or not sealing succeeded.
  OPENSSL_cleanse(key.data(), key.size());
  return r;
}

Result<std::optional<std::string>> decrypt_local_secret(std::string_view stored, std::string_view context_label) {
  // Checking the prefix first skips deriving a key, and reading the interfaces, for values that
  // are not sealed.
  if (!stored.starts_with(kLocalSecretPrefix)) return std::optional<std::string>();
  Key key = derive_local_key(context_label);
  auto r = decrypt_local_secret_with(key, stored);
  OPENSSL_cleanse(key.data(), key.size());
  return r;
}

}  // namespace korvelan::crypto
