/*
 * Exercises the AES-GCM primitives and what is built on them: raw seal and open, wrapping a data
 * key between two X25519 key pairs, and base64url-sealed strings. Each sealing draws a fresh
 * nonce, so equal inputs give different outputs. Every failure comes back as a CryptoError, and
 * the tests pin its kind and debug text.
 */
#include <gtest/gtest.h>

#include "platform/crypto/seal.hpp"
#include "platform/text/base64.hpp"

namespace crypto = korvelan::crypto;
using crypto::CryptoError;
using crypto::Key;

namespace {
Key key_of(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}
// Views the characters of a string as bytes without copying, so the view is valid only while the
// string lives.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

TEST(Seal, SealOpenRoundTripAndFailures) {
  Key k = key_of(7);
  auto a = crypto::aes_gcm_seal(k, bytes("secret"));
  auto b = crypto::aes_gcm_seal(k, bytes("secret"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 6u + 28u);
  EXPECT_NE(*a, *b);  // fresh nonce each time
  EXPECT_EQ(crypto::aes_gcm_open(k, *a).value(), crypto::Bytes(bytes("secret").begin(), bytes("secret").end()));

  auto empty = crypto::aes_gcm_seal(k, {});
  ASSERT_EQ(empty->size(), 28u);
  EXPECT_TRUE(crypto::aes_gcm_open(k, *empty).value().empty());
  // Opening needs at least the 28 overhead bytes; one byte short is a length error, not an
  // authentication failure.
  EXPECT_EQ(crypto::aes_gcm_open(k, std::span(empty->data(), 27)).error(), CryptoError::invalid_input_length());

  auto tampered = *a;
  tampered[14] ^= 1;
  auto bad = crypto::aes_gcm_open(k, tampered);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().debug(), "AesGcm(\"aead error\")");
  EXPECT_FALSE(crypto::aes_gcm_open(key_of(8), *a));
}

TEST(Seal, WrapUnwrapBetweenTwoKeyPairs) {
  Key sender_priv = crypto::random_key(), recipient_priv = crypto::random_key();
  Key sender_pub = crypto::x25519_public_key(sender_priv).value();
  Key recipient_pub = crypto::x25519_public_key(recipient_priv).value();
  Key data = crypto::random_key();
  auto w1 = crypto::wrap_data_key(data, recipient_pub, sender_priv);
  auto w2 = crypto::wrap_data_key(data, recipient_pub, sender_priv);
  ASSERT_TRUE(w1 && w2);
  // A 32-byte data key plus the 28 bytes of sealing overhead gives 60.
  EXPECT_EQ(w1->size(), 60u);
  EXPECT_NE(*w1, *w2);
  EXPECT_EQ(crypto::unwrap_data_key(*w1, sender_pub, recipient_priv).value(), data);
  EXPECT_EQ(crypto::unwrap_data_key(*w2, sender_pub, recipient_priv).value(), data);
  // Another sender key: the tag fails.
  Key other_pub = crypto::x25519_public_key(crypto::random_key()).value();
  EXPECT_EQ(crypto::unwrap_data_key(*w1, other_pub, recipient_priv).error().kind, CryptoError::Kind::AesGcm);
  // The key order in the info matters.
  Key z = key_of(3);
  // Both sides must pass the sender's public key first and the recipient's second; swapping them
  // derives a different wrap key.
  EXPECT_NE(crypto::derive_wrap_key(z, sender_pub, recipient_pub), crypto::derive_wrap_key(z, recipient_pub, sender_pub));
  // Only exactly 60 bytes are accepted; one fewer or one more gives the length error rather than
  // an authentication error.
  for (std::size_t n : {59u, 61u}) {
    crypto::Bytes w(n, 0);
    EXPECT_EQ(crypto::unwrap_data_key(w, sender_pub, recipient_priv).error(), CryptoError::invalid_input_length());
  }
  // A low-order peer key gives an all-zero shared secret: refused.
  Key zero{};
  EXPECT_EQ(crypto::wrap_data_key(data, zero, sender_priv).error().kind, CryptoError::Kind::AesGcm);
}

TEST(Seal, SealedStrings) {
  Key k = key_of(9);
  auto sealed = crypto::seal_string(k, "{\"type\":\"bearer\"}");
  ASSERT_TRUE(sealed);
  // seal_string writes unpadded base64url, so no '=' appears in its output.
  EXPECT_EQ(sealed->find('='), std::string::npos);
  EXPECT_EQ(crypto::open_sealed_string(*sealed, k).value(), "{\"type\":\"bearer\"}");
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {*sealed + "=", "AesGcm(\"base64 decode: "},
      {"a+b", "AesGcm(\"base64 decode: Invalid symbol 43, offset 1.\")"},
      {"AAAA", "InvalidInputLength"},
      {korvelan::text::base64url_encode(std::string(40, 'x')), "AesGcm(\"aead error\")"},
  };
  for (const auto& c : cases) {
    auto r = crypto::open_sealed_string(c.in, k);
    ASSERT_FALSE(r) << c.in;
    // Only a prefix of the debug text is compared, which lets the first case leave the decoder's
    // own detail open.
    EXPECT_EQ(r.error().debug().substr(0, c.error.size()), c.error) << c.in;
  }
  // Three bytes that are not valid UTF-8 seal to 31 raw bytes. Opening passes authentication and
  // then fails at the UTF-8 decode, at index 2 where the 0xff byte sits.
  std::string raw(reinterpret_cast<const char*>(crypto::aes_gcm_seal(k, bytes("ok\xff")).value().data()), 3 + 28);
  EXPECT_EQ(crypto::open_sealed_string(korvelan::text::base64url_encode(raw), k).error().debug(),
            "AesGcm(\"utf8 decode: invalid UTF-8 at byte 2\")");
}
