/*
 * Provides AES-256-GCM sealing for stored values and the X25519-based wrapping of 32-byte data
 * keys for a recipient. aes_gcm_seal and aes_gcm_open use the layout nonce | cipher text | tag,
 * and seal_string and open_sealed_string put base64url text around it. wrap_data_key and
 * unwrap_data_key run the same agreement from opposite sides. Each recomputes its own public key,
 * derives the X25519 shared secret, and expands it with two HMAC steps bound to both public keys.
 * It then seals or opens the data key under the result. Intermediate secrets are wiped right after
 * use, and most failures collapse into one opaque cipher error.
 */
#include "platform/crypto/seal.hpp"

#include <cstdlib>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/crypto/settings.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/ids.hpp"
#include "platform/text/utf8.hpp"

namespace korvelan::crypto {

namespace {

// AES-GCM refuses more than 2^36 - 32 bytes of plaintext under one nonce.
constexpr std::uint64_t kMaxGcmBytes = (1ull << 36) - 32;

// Every AES-GCM and X25519 failure maps to this one text, so callers cannot tell a wrong key from
// altered bytes.
CryptoError cipher_failure() { return CryptoError::aes_gcm(std::string(settings::kCipherFailure)); }

// One deleter type covers the three OpenSSL handle types through overloads.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX* k) const { EVP_PKEY_CTX_free(k); }
};

template <class T>
void wipe(T& buf) {
  OPENSSL_cleanse(buf.data(), buf.size());
}

// Computes the raw X25519 shared secret of a 32-byte private key and a 32-byte peer public key.
CryptoResult<Key> x25519(const Key& priv, const Key& peer_public) {
  std::unique_ptr<EVP_PKEY, CtxFree> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  std::unique_ptr<EVP_PKEY, CtxFree> peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!key || !peer) return std::unexpected(cipher_failure());
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  Key out{};
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret (a low-order peer key).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    // Partial output is wiped before the failure is returned.
    wipe(out);
    return std::unexpected(cipher_failure());
  }
  return out;
}

}  // namespace

std::string CryptoError::debug() const {
  switch (kind) {
    // Renders the kind with its text quoted, e.g. AesGcm("..."). The text is not escaped.
    case Kind::Argon2: return "Argon2(\"" + text + "\")";
    case Kind::AesGcm: return "AesGcm(\"" + text + "\")";
    case Kind::InvalidInputLength: return "InvalidInputLength";
  }
  // Reached only for a kind value outside the enumerators.
  return "InvalidInputLength";
}

Key random_key() {
  Key k{};
  text::random_bytes(k);
  return k;
}

CryptoResult<Bytes> aes_gcm_seal(const Key& key, std::span<const std::uint8_t> plaintext) {
  // Of the two bounds, INT32_MAX (about 2^31) is the tighter one, and it keeps the int casts below
  // from overflowing.
  if (plaintext.size() > kMaxGcmBytes || plaintext.size() > static_cast<std::size_t>(INT32_MAX))
    return std::unexpected(cipher_failure());
  // For example, a 5-byte plaintext gives 12 + 5 + 16 = 33 bytes.
  Bytes out(kNonceLen + plaintext.size() + kTagLen);
  // A fresh random nonce for each seal is written straight into the output's first bytes.
  text::random_bytes(std::span<std::uint8_t>(out.data(), kNonceLen));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The nonce length must be set before the second init call loads the key and the nonce.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceLen, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceLen + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), out.data() + kNonceLen + plaintext.size()) != 1)
    return std::unexpected(cipher_failure());
  return out;
}

CryptoResult<Bytes> aes_gcm_open(const Key& key, std::span<const std::uint8_t> sealed) {
  // Input shorter than nonce plus tag reports InvalidInputLength rather than the cipher text.
  if (sealed.size() < kSealOverhead) return std::unexpected(CryptoError::invalid_input_length());
  std::size_t n = sealed.size() - kSealOverhead;
  if (n > kMaxGcmBytes || n > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(cipher_failure());
  Bytes out(n);
  // The expected tag is copied from the input's last bytes.
  Bytes tag(sealed.end() - kTagLen, sealed.end());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag must be set before DecryptFinal_ex, which is where it is checked.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), sealed.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data() + kNonceLen, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) == 1;
  if (!ok) {
    wipe(out);  // nothing is released when the tag does not verify
    return std::unexpected(cipher_failure());
  }
  return out;
}

// Two HMAC-SHA256 steps. The shared secret under the salt gives a pseudorandom key. Under that
// key, label | sender public | recipient public | 0x01 gives the 32-byte wrap key.
Key derive_wrap_key(const Key& shared_secret, const Key& sender_public, const Key& recipient_public) {
  Key prk{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), settings::kWrapSalt.data(), static_cast<int>(settings::kWrapSalt.size()), shared_secret.data(),
       shared_secret.size(), prk.data(), &len);
  Bytes info;
  // Room for the label, two 32-byte public keys and the counter byte.
  info.reserve(settings::kWrapLabel.size() + 64 + 1);
  info.insert(info.end(), settings::kWrapLabel.begin(), settings::kWrapLabel.end());
  // The public keys go in fixed sender-then-recipient order, so both sides derive the same key
  // only when they agree on who sent.
  info.insert(info.end(), sender_public.begin(), sender_public.end());
  info.insert(info.end(), recipient_public.begin(), recipient_public.end());
  info.push_back(0x01);
  Key okm{};
  HMAC(EVP_sha256(), prk.data(), static_cast<int>(prk.size()), info.data(), info.size(), okm.data(), &len);
  wipe(prk);
  return okm;
}

CryptoResult<Key> x25519_public_key(const Key& private_key) {
  std::unique_ptr<EVP_PKEY, CtxFree> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Key pub{};
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return std::unexpected(cipher_failure());
  return pub;
}

CryptoResult<Bytes> wrap_data_key(const Key& data_key, const Key& recipient_public, const Key& own_private) {
  // A local copy of the private key is what gets wiped, leaving the caller's key as it is.
  Key s = own_private;
  auto sender_public = x25519_public_key(s);
  if (!sender_public) {
    wipe(s);
    return std::unexpected(sender_public.error());
  }
  // The recipient reaches the same shared secret from its private key and this sender's public
  // key.
  auto z = x25519(s, recipient_public);
  wipe(s);
  TRY(z);
  Key kek = derive_wrap_key(*z, *sender_public, recipient_public);
  wipe(*z);
  // A 32-byte data key seals to 12 + 32 + 16 = 60 bytes, the fixed length unwrap_data_key checks
  // for.
  auto sealed = aes_gcm_seal(kek, data_key);
  wipe(kek);
  return sealed;
}

CryptoResult<Key> unwrap_data_key(std::span<const std::uint8_t> wrapped, const Key& sender_public, const Key& own_private) {
  // Any other length is refused before any key agreement.
  if (wrapped.size() != kWrappedKeyLen) return std::unexpected(CryptoError::invalid_input_length());
  Key r = own_private;
  auto recipient_public = x25519_public_key(r);
  if (!recipient_public) {
    wipe(r);
    return std::unexpected(recipient_public.error());
  }
  auto z = x25519(r, sender_public);
  wipe(r);
  TRY(z);
  // The arguments keep wrap_data_key's sender-then-recipient order, so both sides build the same
  // info.
  Key kek = derive_wrap_key(*z, sender_public, *recipient_public);
  wipe(*z);
  auto plain = aes_gcm_open(kek, wrapped);
  wipe(kek);
  TRY(plain);
  // A value that opens but holds other than 32 bytes is refused.
  if (plain->size() != 32) {
    wipe(*plain);
    return std::unexpected(CryptoError::invalid_input_length());
  }
  Key out{};
  std::copy(plain->begin(), plain->end(), out.begin());
  wipe(*plain);
  return out;
}

CryptoResult<std::string> seal_string(const Key& data_key, std::string_view text) {
  auto sealed = aes_gcm_seal(data_key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  TRY(sealed);
  // This uses base64url, unlike the standard base64 used for local secrets.
  return text::base64url_encode(std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
}

CryptoResult<std::string> open_sealed_string(std::string_view sealed, const Key& data_key) {
  auto raw = text::base64url_decode(sealed);
  // Decode errors are reported with the AES-GCM kind, keeping the decoder's text.
  if (!raw) return std::unexpected(CryptoError::aes_gcm("base64 decode: " + raw.error()));
  auto plain = aes_gcm_open(data_key, std::span(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size()));
  TRY(plain);
  std::string out(plain->begin(), plain->end());
  wipe(*plain);
  if (!text::is_valid_utf8(out)) {
    // Report where the valid prefix ends: extend it one whole sequence at a time.
    std::size_t lo = 0;
    // For example "ab\xFF" stops with lo at 2: no 1- to 4-byte piece starting there is valid, or
    // the piece runs past the end.
    while (lo < out.size()) {
      std::size_t step = 1;
      while (step <= 4 && lo + step <= out.size() && !text::is_valid_utf8(std::string_view(out).substr(lo, step))) ++step;
      if (step > 4 || lo + step > out.size()) break;
      lo += step;
    }
    // The plaintext is wiped before the error is returned, so only the index reaches the message.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(CryptoError::aes_gcm("utf8 decode: invalid UTF-8 at byte " + std::to_string(lo)));
  }
  return out;
}

}  // namespace korvelan::crypto
