/*
 * Checks minisign public keys and detached signatures with OpenSSL. Both entry points split file
 * text with lines_of and decode the base64 lines. verify_minisign then matches the key id and
 * verifies the Ed25519 signature, either over the bytes or, in the "ED" form, over their
 * BLAKE2b-512 digest. Last, it checks the global signature over the signature followed by the
 * trusted comment text. The key returned by parse_minisign_public_key is the one verify_minisign
 * takes.
 */
#include "platform/crypto/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/text/base64.hpp"

namespace korvelan::crypto {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a file's text, a carriage return before each line feed dropped; a last empty line
// (after the final line feed) is not a line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // For example "a\r\nb\n" gives "a" and "b", while "a\n\nb" gives "a", "" and "b", so a blank
  // line counts toward the line totals.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view signature, std::string_view message) {
  // Builds a key from the raw 32 bytes. Any OpenSSL failure, including an unusable key, reads as
  // not verified.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no digest type, hence the null digest, and the message is checked one-shot by
  // EVP_DigestVerify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<std::string> blake2b512(std::string_view bytes) {
  // The 64 raw digest bytes are what the "ED" form signs. A reported length other than 64 counts
  // as unavailable.
  std::string out(64, '\0');
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_blake2b512(),
                 nullptr) != 1 ||
      len != out.size())
    return fail("BLAKE2b-512 is not available");
  return out;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  // Exactly two lines are required. A final line feed is allowed, because lines_of drops the empty
  // last line.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return fail("invalid public key: expected an untrusted comment line and a key line");
  auto raw = text::base64_decode(lines[1]);
  if (!raw) return fail("invalid public key: " + raw.error());
  // 42 bytes: 2 algorithm bytes, 8 key-id bytes, 32 key bytes.
  if (raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return fail("invalid public key: not an Ed25519 minisign key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                                    std::string_view bytes) {
  auto lines = lines_of(signature_file);
  // The untrusted comment is only checked for its prefix, and its text is not verified.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("invalid signature: expected four lines (untrusted comment, signature, trusted comment, global signature)");
  auto sig = text::base64_decode(lines[1]);
  // 74 bytes: 2 algorithm bytes, 8 key-id bytes, 64 signature bytes.
  if (!sig || sig->size() != 74) return fail("invalid signature: malformed signature line");
  auto global = text::base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("invalid signature: malformed global signature line");

  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  // The key file is always "Ed"; the signature's own tag decides whether the bytes or their digest
  // were signed.
  if (alg != "Ed" && alg != "ED") return fail("invalid signature: unsupported algorithm");
  // A key-id mismatch is refused before any signature is checked.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return fail("signature was made with another key than the one configured");
  const std::string_view signature = std::string_view(*sig).substr(10, 64);

  std::string digest;
  std::string_view message = bytes;
  if (alg == "ED") {
    auto d = blake2b512(bytes);
    TRY(d);
    digest = std::move(*d);
    message = digest;
  }
  if (!ed25519_verify(key.key, signature, message)) return fail("signature verification failed");

  // Only the text after the prefix is signed and returned, exactly as read except for the dropped
  // carriage return.
  const std::string_view trusted = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 raw signature bytes followed by that text.
  std::string signed_comment(signature);
  signed_comment.append(trusted);
  if (!ed25519_verify(key.key, *global, signed_comment)) return fail("signature verification failed: trusted comment");
  return std::string(trusted);
}

}  // namespace korvelan::crypto
