#pragma once
// Fixed values of the sealing primitives that every client of the service must share.
#include <string_view>

namespace korvelan::crypto::settings {

// HKDF-SHA256 salt of the key-encryption key (21 ASCII characters).
inline constexpr std::string_view kWrapSalt = "korvelan-wrap-salt-v1";
// HKDF info label, followed by the sender's and the recipient's public keys (35 ASCII characters).
inline constexpr std::string_view kWrapLabel = "korvelan workspace data key wrap v1";
// The one text every AES-GCM (or key agreement) failure carries.
inline constexpr std::string_view kCipherFailure = "aead error";

// Context labels of the local-secret cipher, one per use, mixed into the machine-bound key so that
// a value sealed for one use never opens as another.
inline constexpr std::string_view kRefreshTokenLabel = "refresh";
inline constexpr std::string_view kGitCredentialsLabel = "git-https-credentials";
inline constexpr std::string_view kClientCertPassphraseLabel = "client-cert-passphrase";
// The access and refresh tokens of requests' OAuth2 authentication (table oauth_tokens).
inline constexpr std::string_view kOauthTokenLabel = "oauth2-request-token";

static_assert(kRefreshTokenLabel.size() == 7);
static_assert(kGitCredentialsLabel.size() == 21);
static_assert(kWrapSalt.size() == 21);
static_assert(kWrapLabel.size() == 35);

}  // namespace korvelan::crypto::settings
