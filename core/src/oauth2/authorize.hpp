#pragma once
// The browser side of the authorization-code grant: PKCE values (S256) and the authorization URL.
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace korvelan::oauth2 {

struct PkceValues {
  std::string code_verifier;   // 32 random bytes, base64url: 43 characters
  std::string code_challenge;  // base64url of SHA-256 of the verifier text: 43 characters
  std::string state;           // 16 random bytes, base64url: 22 characters
};

// Fresh values from the system's cryptographic random source.
PkceValues make_pkce_values();

// base64url (no padding) of the SHA-256 of the verifier's text.
std::string code_challenge_s256(std::string_view code_verifier);

// The configured authorization URL (trimmed of white space, parsed as an absolute URL, http or
// https only) with response_type, client_id, redirect_uri, scope, state, code_challenge and
// code_challenge_method=S256 appended to its query, form-encoded, and serialised again.
// Errors: "invalid authorize URL: {parser message}", "invalid authorize URL: unsupported scheme {}".
Result<std::string> build_authorize_url(std::string_view auth_url, std::string_view client_id,
                                        std::string_view redirect_uri, std::string_view scope,
                                        std::string_view state, std::string_view code_challenge);

}  // namespace korvelan::oauth2
