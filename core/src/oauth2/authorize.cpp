/*
 * Prepares the browser leg of an authorization-code login. make_pkce_values draws a random
 * verifier and state and derives the challenge from the verifier's encoded text.
 * build_authorize_url then adds those values and the client's settings to the query of the
 * configured authorization URL.
 */
#include "core/src/oauth2/authorize.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "platform/text/base64.hpp"
#include "platform/text/ids.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/url.hpp"

namespace korvelan::oauth2 {

std::string code_challenge_s256(std::string_view code_verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the verifier as the text that is sent later, not its random bytes. The 32-byte
  // digest encodes to 43 unpadded base64url characters.
  SHA256(reinterpret_cast<const unsigned char*>(code_verifier.data()), code_verifier.size(), digest);
  return text::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

PkceValues make_pkce_values() {
  PkceValues v;
  v.code_verifier = text::base64url_encode(text::random_bytes(32));
  v.code_challenge = code_challenge_s256(v.code_verifier);
  v.state = text::base64url_encode(text::random_bytes(16));
  return v;
}

Result<std::string> build_authorize_url(std::string_view auth_url, std::string_view client_id,
                                        std::string_view redirect_uri, std::string_view scope,
                                        std::string_view state, std::string_view code_challenge) {
  auto parsed = url::parse(text::trim(auth_url));
  TRY_CTX("invalid authorize URL", parsed);
  // The URL goes to the desktop's handler for its scheme: only a web page may be opened.
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    return fail(fmt::format("invalid authorize URL: unsupported scheme {}", parsed->scheme()));
  const std::vector<std::pair<std::string, std::string>> pairs{
      {"response_type", "code"},
      {"client_id", std::string(client_id)},
      {"redirect_uri", std::string(redirect_uri)},
      {"scope", std::string(scope)},
      {"state", std::string(state)},
      {"code_challenge", std::string(code_challenge)},
      {"code_challenge_method", "S256"},
  };
  // The pairs go after any query the configured URL already has, in the order listed above.
  parsed->append_query_pairs(pairs);
  return parsed->href();
}

}  // namespace korvelan::oauth2
