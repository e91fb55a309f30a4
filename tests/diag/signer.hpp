/*
 * Produces minisign-format keys and signatures with OpenSSL for tests. The constructor makes a
 * fresh Ed25519 key and an eight-byte key id, and public_key_file encodes that id with the raw
 * public key. signature_file signs the bytes, or their BLAKE2b-512 digest when prehashed, then
 * signs that signature joined with the trusted comment. The setting variants wrap those files in
 * one more base64 layer. Key generation and signing failures throw std::runtime_error.
 */
#pragma once
// A minisign-format signer of the tests' own: a fresh Ed25519 key pair, its public-key file and
// signature files for chosen bytes (legacy "Ed" or prehashed "ED").
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/text/base64.hpp"

namespace korvelan::test_support {

class TestSigner {
 public:
  explicit TestSigner(std::uint8_t key_id_seed = 1) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* k = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &k) != 1)
      throw std::runtime_error("Ed25519 key generation failed");
    key_.reset(k);
    // The id bytes are seed, seed+1 up to seed+7, so two signers with one seed share an id while
    // their keys differ.
    for (std::size_t i = 0; i < id_.size(); ++i) id_[i] = static_cast<char>(key_id_seed + i);
  }

  // The two-line public-key file.
  std::string public_key_file() const {
    // Layout: two algorithm letters, the 8-byte id, then the 32-byte raw key, all base64-encoded
    // as the second line.
    std::string raw = "Ed" + std::string(id_.data(), id_.size());
    std::array<unsigned char, 32> pk{};
    std::size_t len = pk.size();
    EVP_PKEY_get_raw_public_key(key_.get(), pk.data(), &len);
    raw.append(reinterpret_cast<const char*>(pk.data()), len);
    return "untrusted comment: minisign public key of the tests\n" + text::base64_encode(raw) + "\n";
  }
  // The form the build setting holds: base64 of the public-key file.
  std::string public_key_setting() const { return text::base64_encode(public_key_file()); }

  // The four-line signature file of `bytes`.
  std::string signature_file(std::string_view bytes, bool prehashed = true,
                             std::string_view trusted = "timestamp:1700000000\tfile:korvelan") const {
    std::string message(bytes);
    if (prehashed) {
      // Prehashed mode signs the 64-byte BLAKE2b-512 digest instead of the bytes, and the line is
      // then marked "ED" instead of "Ed".
      message.assign(64, '\0');
      unsigned int n = 0;
      EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(message.data()), &n, EVP_blake2b512(),
                 nullptr);
    }
    const std::string sig = sign(message);
    const std::string line = std::string(prehashed ? "ED" : "Ed") + std::string(id_.data(), id_.size()) + sig;
    // The global signature covers the 64-byte signature followed by the trusted comment, so any
    // change to that comment breaks it.
    const std::string global = sign(sig + std::string(trusted));
    return "untrusted comment: signature from the tests\n" + text::base64_encode(line) + "\ntrusted comment: " +
           std::string(trusted) + "\n" + text::base64_encode(global) + "\n";
  }
  // The form an update answer carries: base64 of the signature file.
  std::string signature_setting(std::string_view bytes, bool prehashed = true) const {
    return text::base64_encode(signature_file(bytes, prehashed));
  }

  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string out(64, '\0');
    std::size_t len = out.size();
    // Ed25519 takes no separate digest, so the digest argument is null and the whole message is
    // signed in one call.
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
      throw std::runtime_error("Ed25519 signing failed");
    return out;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::array<char, 8> id_{};
};

}  // namespace korvelan::test_support
