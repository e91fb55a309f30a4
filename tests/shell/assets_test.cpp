// Serving the embedded UI: fallback rules, MIME types, the policy with hashes and nonce.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "platform/shell/assets.hpp"


namespace shell = korvelan::shell;

namespace {

// Reads a source-tree file as raw bytes. A file that cannot be opened yields an empty string,
// which the tests guard against with ASSERT_FALSE(empty()).
std::string read_source(const std::string& rel) {
  std::ifstream in(std::string(KORVELAN_SOURCE_DIR) + "/" + rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds a CSP hash source: SHA-256 of the text, base64-encoded by EVP_EncodeBlock into 44
// characters for 32 bytes, then wrapped as 'sha256-…'. That gives 8 + 44 + 1 = 53 characters, the
// length checked below.
std::string sha256_source(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  // 64 bytes leave room for the 44 characters and the NUL that EVP_EncodeBlock writes.
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, d, sizeof d);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// The fixed front of the policy, through connect-src's own sources; base_policy appends origins
// after it.
const std::string kBase =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https: "
    "http:; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost";

}  // namespace

// Origins are appended to connect-src in the order given, and frame-ancestors 'none' comes last,
// after the six directives in kBase.
TEST(Assets, BasePolicyHasTheSevenDirectivesInOrder) {
  const std::vector<std::string> origins = {"https://api.korvelan.app", "https://beacon.korvelan.app",
                                            "https://korvelan.app"};
  const std::string p = shell::base_policy(origins);
  EXPECT_EQ(p.rfind(kBase, 0), 0u) << p;
  EXPECT_TRUE(p.ends_with("; frame-ancestors 'none'")) << p;
  EXPECT_NE(p.find("connect-src 'self' ipc: http://ipc.localhost https://api.korvelan.app https://beacon.korvelan.app "
                   "https://korvelan.app;"),
            std::string::npos)
      << p;
}

// Page routes, the empty path, a missing script and an encoded slash all answer the index page.
// Each of the seven responses must carry a nonce different from all the others.
TEST(Assets, PageRoutesAndMissingScriptsAnswerTheIndexPageWithAFreshNonce) {
  const shell::AssetSource source;
  const std::string index = read_source("ui/index.html");
  ASSERT_FALSE(index.empty());
  std::set<std::string> nonces;
  for (const char* path : {"/", "", "/index.html", "/settings", "/settings/", "/assets/x.js", "/a%2Fb"}) {
    SCOPED_TRACE(path);
    auto r = shell::serve(source, path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->path, "/index.html");
    EXPECT_EQ(r->mime, "text/html");
    ASSERT_FALSE(r->nonce.empty());
    nonces.insert(r->nonce);
    // The full policy: hashes of the injected bridge and of the page's inline script, then the nonce.
    const std::string nonce_src = "'nonce-" + r->nonce + "'";
    // script-src starts with 'self' and then the hashes, before the nonce.
    EXPECT_EQ(r->csp.rfind("default-src 'self'; script-src 'self' 'sha256-", 0), 0u) << r->csp;
    // The same nonce closes script-src and also follows 'unsafe-inline' in style-src.
    EXPECT_NE(r->csp.find(nonce_src + "; style-src 'self' 'unsafe-inline' " + nonce_src + "; img-src"), std::string::npos)
        << r->csp;
    EXPECT_TRUE(r->csp.ends_with("; frame-ancestors 'none'"));
    // The body is the page with the nonce in every script and style tag.
    EXPECT_EQ(r->body, shell::add_nonce(index, r->nonce));
  }
  EXPECT_EQ(nonces.size(), 7u) << "every response carries its own nonce";
}

// For the index page, the bridge's hash comes first and then the hash of the page's inline script.
// The regex takes the first <script> element whose body has no '<'.
TEST(Assets, ScriptHashesCoverTheBridgeAndThePagesInlineScript) {
  const shell::AssetSource source;
  const auto hashes = source.script_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0], sha256_source(read_source("platform/shell/bridge.js")));
  const std::string index = read_source("ui/index.html");
  const std::smatch m = [&] {
    std::smatch found;
    std::regex_search(index, found, std::regex("<script>([^<]*)</script>"));
    return found;
  }();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(hashes[1], sha256_source(m[1].str()));
  for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u);
  // A path without an entry has the global hashes only.
  EXPECT_EQ(source.script_hashes("/nope.html").size(), 1u);
}

// Other assets come back byte-exact with no policy and no nonce; %2E decodes to '.', so the
// encoded name serves app.js.
TEST(Assets, RealAssetsDecompressByteExactWithTheirType) {
  const shell::AssetSource source;
  struct Case {
    const char* url;
    const char* file;
    const char* mime;
  } cases[] = {
      {"/assets/app.js", "ui/assets/app.js", "text/javascript"},
      {"/assets/app.css", "ui/assets/app.css", "text/css"},
      {"/favicon.svg", "ui/favicon.svg", "image/svg+xml"},
      {"/assets/app%2Ejs", "ui/assets/app.js", "text/javascript"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = shell::serve(source, c.url);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, read_source(c.file));
    EXPECT_EQ(r->mime, c.mime);
    EXPECT_TRUE(r->csp.empty());
    EXPECT_TRUE(r->nonce.empty());
  }
  // Every entry of the table decompresses to its recorded size.
  for (const auto& e : source.entries()) {
    auto bytes = source.get(e.path);
    ASSERT_TRUE(bytes) << e.path;
    EXPECT_EQ(bytes->size(), e.size) << e.path;
  }
  // get has no fallback: an unknown path is an error, whereas serve answers the index page.
  EXPECT_FALSE(source.get("/missing"));
}

// The junk bytes must be refused, not turned into an empty or partial body, with either second
// argument.
TEST(Assets, CorruptStreamIsAnErrorNotGarbage) {
  const std::uint8_t junk[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  EXPECT_FALSE(shell::brotli_decompress(junk, 100));
  EXPECT_FALSE(shell::brotli_decompress(junk, 0));
}

// Only tags named exactly script or style, in any case, get the nonce right after the tag name.
// Longer names, other tags and an unfinished "<script" are left as they are.
TEST(Assets, NonceGoesIntoScriptAndStyleTagsOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<script>x</script>", "<script nonce=\"N\">x</script>"},
      {"<SCRIPT src=a.js></SCRIPT>", "<SCRIPT nonce=\"N\" src=a.js></SCRIPT>"},
      {"<style>a{}</style>", "<style nonce=\"N\">a{}</style>"},
      {"<scripts><styles>", "<scripts><styles>"},
      {"<link rel=stylesheet href=a.css>", "<link rel=stylesheet href=a.css>"},
      {"<script", "<script"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::add_nonce(c.in, "N"), c.out) << c.in;
}

// Malformed escapes (a trailing %, non-hex digits, a cut-off escape) stay literal, and lower-case
// hex is decoded. Extension lookup ignores case, and a dot in a directory name alone gives the
// octet-stream default.
TEST(Assets, PercentDecodingAndTypes) {
  EXPECT_EQ(shell::percent_decode("a%20b%2fc"), "a b/c");
  EXPECT_EQ(shell::percent_decode("100%"), "100%");
  EXPECT_EQ(shell::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(shell::mime_for("/fonts/a.woff2"), "font/woff2");
  EXPECT_EQ(shell::mime_for("/a.PNG"), "image/png");
  EXPECT_EQ(shell::mime_for("/dir.d/file"), "application/octet-stream");
}

// An empty entry table with an empty second argument makes serve fail rather than answer an empty
// page.
TEST(Assets, EmptyTableFailsInsteadOfServingNothing) {
  const shell::AssetSource empty(std::span<const shell::AssetEntry>{}, "");
  EXPECT_FALSE(shell::serve(empty, "/"));
}

// 32 × 32 pixels at 4 bytes each is 4096 bytes.
TEST(Assets, WindowIconIsThirtyTwoSquareRgba) {
  EXPECT_EQ(shell::generated::kWindowIcon.size(), 32u * 32u * 4u);
}
