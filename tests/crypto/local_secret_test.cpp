/*
 * Checks how local secrets are sealed at rest. A value is sealed under a key derived from the
 * machine fingerprint and a label, and stored as "v1:" plus base64 of nonce, cipher text and tag.
 * It opens only with the same label and fingerprint. The helpers reach into that stored form to
 * measure or corrupt the raw body. The last test fixes the order in which fingerprint sources are
 * tried and how the chosen identity is hashed.
 */
#include <gtest/gtest.h>

#include "platform/crypto/local_secret.hpp"
#include "platform/crypto/settings.hpp"
#include "platform/text/base64.hpp"

namespace crypto = korvelan::crypto;
namespace text = korvelan::text;
using crypto::settings::kGitCredentialsLabel;
using crypto::settings::kRefreshTokenLabel;

namespace {

// Drops the three-character "v1:" prefix and decodes the rest, so it expects a well-formed stored
// value.
std::string body_of(const std::string& stored) { return text::base64_decode(stored.substr(3)).value(); }
// Builds a stored value from arbitrary raw bytes, so malformed bodies get past the prefix and
// base64 steps and reach decryption.
std::string sealed_from(const std::string& raw) { return "v1:" + text::base64_encode(raw); }
std::string bytes_of_hex(std::string_view hex) {
  std::string out;
  // Reads two hex digits per byte; an odd trailing digit is dropped by the i + 1 bound.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace

TEST(LocalSecret, StoredFormLengthAndRoundTrip) {
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string plain(n, static_cast<char>('a' + n % 26));
    auto a = crypto::encrypt_local_secret(plain, kRefreshTokenLabel);
    auto b = crypto::encrypt_local_secret(plain, kRefreshTokenLabel);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->starts_with("v1:"));
    // The raw body is the plain text plus 28 bytes, and base64 pads it to whole groups of four:
    // for n = 5 the body is 33 bytes, 11 groups, 44 characters, 47 with the prefix.
    EXPECT_EQ(a->size(), 3 + 4 * ((n + 28 + 2) / 3)) << n;
    EXPECT_EQ(body_of(*a).size(), n + 28);
    EXPECT_NE(*a, *b) << "a fresh nonce for every value";
    EXPECT_EQ(crypto::decrypt_local_secret(*a, kRefreshTokenLabel).value(), plain);
    EXPECT_EQ(crypto::decrypt_local_secret(*b, kRefreshTokenLabel).value(), plain);
  }
  auto empty = crypto::encrypt_local_secret("", kGitCredentialsLabel).value();
  // An empty value still carries the 28 overhead bytes: 28 bytes encode to 40 characters, 43 with
  // the prefix, and 28 mod 3 = 1 leaves two padding signs.
  EXPECT_EQ(empty.size(), 43u);
  EXPECT_TRUE(empty.ends_with("=="));
  EXPECT_EQ(crypto::decrypt_local_secret(empty, kGitCredentialsLabel).value(), std::optional<std::string>(""));
  const std::string unicode = "p\xc3\xa4ss \xf0\x9f\x94\x91";
  EXPECT_EQ(crypto::decrypt_local_secret(crypto::encrypt_local_secret(unicode, "x").value(), "x").value(), unicode);
}

TEST(LocalSecret, ValueSealedForOneLabelIsRefusedUnderTheOther) {
  auto refresh = crypto::encrypt_local_secret("token", kRefreshTokenLabel).value();
  auto git = crypto::encrypt_local_secret("{\"username\":\"u\"}", kGitCredentialsLabel).value();
  EXPECT_EQ(crypto::decrypt_local_secret(refresh, kGitCredentialsLabel).error(), "decrypt: aead error");
  EXPECT_EQ(crypto::decrypt_local_secret(git, kRefreshTokenLabel).error(), "decrypt: aead error");
  // A key from another machine's fingerprint opens nothing either.
  auto other = crypto::derive_local_key(std::string(64, '0'), kRefreshTokenLabel);
  EXPECT_EQ(crypto::decrypt_local_secret_with(other, refresh).error(), "decrypt: aead error");
  // The key is SHA-256 of fingerprint | "|" | label, nothing else.
  const auto k = crypto::derive_local_key(std::string(64, '0'), "l");
  EXPECT_EQ(text::base64_encode(std::string(k.begin(), k.end())),
            text::base64_encode(std::string(bytes_of_hex("a2024859eef38cacbfb86258379cfe8ba89ba466f0eadef479fa435a3ff1f740"))));
}

TEST(LocalSecret, TamperedOrMalformedValues) {
  const std::string sealed = crypto::encrypt_local_secret("secret value", kRefreshTokenLabel).value();
  const std::string raw = body_of(sealed);
  auto flip = [&](std::size_t at) {
    std::string r = raw;
    r[at] = static_cast<char>(r[at] ^ 1);
    return sealed_from(r);
  };
  // The one-argument overload yields the same key decrypt_local_secret uses for this label, so the
  // bad UTF-8 case passes authentication and fails only at the text check.
  const crypto::Key key = crypto::derive_local_key(kRefreshTokenLabel);
  std::string bad_utf8_plain = crypto::encrypt_local_secret_with(key, "a\xff").value();
  struct Case {
    std::string stored;
    std::string error;  // empty: decrypts to none
  };
  // A body under 12 bytes is refused before decryption, while 12 to 27 bytes pass that check and
  // fail authentication. Base64 errors carry a "decode: " prefix, and unpadded input counts as bad
  // padding. A value whose prefix is not exactly "v1:" is no error and decrypts to none.
  const Case cases[] = {
      {flip(raw.size() - 1), "decrypt: aead error"},  // tag
      {flip(0), "decrypt: aead error"},               // nonce
      {flip(12), "decrypt: aead error"},              // cipher text
      {"v1:", "ciphertext too short"},
      {sealed_from(std::string(11, 'x')), "ciphertext too short"},
      {sealed_from(std::string(12, 'x')), "decrypt: aead error"},
      {sealed_from(std::string(27, 'x')), "decrypt: aead error"},
      {"v1:" + sealed.substr(3, 20) + "\n" + sealed.substr(23), "decode: Invalid symbol 10, offset 20."},
      {"v1:AAAAAA", "decode: Invalid padding"},
      {"v1:AAA", "decode: Invalid padding"},
      {"v1:AAAAA", "decode: Invalid input length: 5"},
      {bad_utf8_plain, "utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"V1:" + sealed.substr(3), ""},
      {"plain text", ""},
      {"", ""},
      {"v1", ""},
  };
  for (const auto& c : cases) {
    auto r = crypto::decrypt_local_secret(c.stored, kRefreshTokenLabel);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.stored << ": " << r.error();
      EXPECT_FALSE(r->has_value()) << c.stored;
    } else {
      ASSERT_FALSE(r) << c.stored;
      EXPECT_EQ(r.error(), c.error) << c.stored;
    }
  }
}

TEST(LocalSecret, FingerprintTakesTheFirstAvailableSource) {
  using S = crypto::FingerprintSources;
  const std::array<std::uint8_t, 6> mac{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
  struct Case {
    S sources;
    std::string identity;
  };
  // Sources are tried in order and trimmed of white space, and the MAC is used as its six raw
  // bytes. A source that is present but trims to nothing yields the empty identity. Only when all
  // four are absent is "unknown" used.
  const Case cases[] = {
      {S{mac, "host\n", "pc", "h"}, std::string(mac.begin(), mac.end())},
      {S{std::nullopt, "  host\n", "pc", "h"}, "host"},
      {S{std::nullopt, " \t\n", "pc", "h"}, ""},  // white space only: the empty text, no fall-through
      {S{std::nullopt, std::nullopt, " pc ", "h"}, "pc"},
      {S{std::nullopt, std::nullopt, "", "h"}, ""},
      {S{std::nullopt, std::nullopt, std::nullopt, "h\n"}, "h"},
      {S{}, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::fingerprint_identity(c.sources), c.identity);
    EXPECT_EQ(crypto::fingerprint_of(c.sources), crypto::sha256_hex(c.identity));
  }
  // A fixed digest catches fingerprint_of and sha256_hex changing together, which the loop alone
  // would not.
  EXPECT_EQ(crypto::fingerprint_of(S{}), "b23a6a8439c0dde5515893e7c90c1e3233b8616e634470f20dc4928bcf3609bc");
  const std::string fp = crypto::machine_fingerprint();
  // The real fingerprint is 64 lowercase hex characters and is the same on each call.
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fp, crypto::machine_fingerprint());
}
