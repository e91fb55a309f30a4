#pragma once
// Verification of detached minisign signatures (Ed25519) over a file's bytes.
//
// A public-key file is two lines: an untrusted comment and the base64 of "Ed", the 8-byte key id
// and the 32-byte Ed25519 public key. A signature file is four lines: an untrusted comment, the
// base64 of the algorithm ("Ed": the signature covers the bytes themselves; "ED": it covers
// their BLAKE2b-512 digest), the key id and the 64-byte signature, then "trusted comment: "
// with its text, and the base64 of the 64-byte global signature over the signature followed by
// the trusted comment's text. Both signatures must verify.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace korvelan::crypto {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key of a public-key file's text.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);

// Checks `signature_file` (the text of a signature file) for `bytes` under `key`. On success the
// trusted comment's text; on failure why the signature is refused.
Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                                    std::string_view bytes);

}  // namespace korvelan::crypto
