// Clients built for a stored client certificate: the error texts of broken files, and real
// servers that require a client identity (openssl s_server -Verify, checked by a client CA).
#include <gtest/gtest.h>

#include <thread>

#include "http/client_build.hpp"
#include "peers.hpp"

namespace korvelan::test_http {
namespace {

using namespace std::chrono_literals;
using http::ClientIdentity;

ClientIdentity pem(const std::string& cert, std::optional<std::string> key) {
  return ClientIdentity{cert_file(cert), key ? std::optional(cert_file(*key)) : std::nullopt, std::nullopt, true};
}
ClientIdentity p12(const std::string& file, std::optional<std::string> pass) {
  return ClientIdentity{cert_file(file), std::nullopt, std::move(pass), false};
}

TEST(BuildHttpClient, EachBrokenInputHasItsText) {
  const std::string pem_prefix = "Invalid PEM client certificate or key (key must be PKCS#8 PEM): ";
  const std::string p12_prefix =
      "Invalid PKCS#12 client certificate (check the passphrase; legacy-encrypted .p12 files are rejected by "
      "OpenSSL 3): ";
  const std::string ca_prefix = "Invalid custom CA certificate: ";
  struct Case {
    const char* what;
    std::optional<ClientIdentity> identity;
    std::optional<std::string> ca;
    std::string text;  // exact, or the prefix when `prefix`
    bool prefix;
  };
  const std::vector<Case> cases = {
      {"PEM without key", ClientIdentity{cert_file("client.pem"), std::nullopt, std::nullopt, true}, std::nullopt,
       "PEM client identity requires a private key", false},
      {"PKCS#1 key", pem("client.pem", "client_rsa1.key"), std::nullopt, pem_prefix, true},
      {"encrypted PKCS#8 key", pem("client.pem", "client_enc.key"), std::nullopt, pem_prefix, true},
      {"key of another certificate", pem("server.pem", "client.key"), std::nullopt, pem_prefix, true},
      {"no certificate", ClientIdentity{"", cert_file("client.key"), std::nullopt, true}, std::nullopt, pem_prefix,
       true},
      {"wrong passphrase", p12("client.p12", "nope"), std::nullopt, p12_prefix, true},
      {"legacy archive", p12("legacy.p12", "secret"), std::nullopt, p12_prefix, true},
      {"not an archive", p12("client.pem", "secret"), std::nullopt, p12_prefix, true},
      {"NUL in passphrase", p12("client.p12", std::string("sec\0ret", 7)), std::nullopt, p12_prefix, true},
      {"CA with only a key", std::nullopt, cert_file("ca_key_only.pem"), "Custom CA contains no PEM certificate", false},
      {"CA of plain text", std::nullopt, std::string("hello"), "Custom CA contains no PEM certificate", false},
      {"CA with a broken certificate", std::nullopt,
       std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), ca_prefix, true},
      {"CA with bad base64", std::nullopt, std::string("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"),
       ca_prefix, true},
      // The identity is checked first, so a bad identity wins over a bad CA.
      {"both bad", ClientIdentity{cert_file("client.pem"), std::nullopt, std::nullopt, true},
       cert_file("ca_key_only.pem"), "PEM client identity requires a private key", false},
  };
  for (const auto& c : cases) {
    auto built = http::build_http_client(true, c.identity, c.ca);
    ASSERT_FALSE(built.has_value()) << c.what;
    if (c.prefix) {
      EXPECT_TRUE(built.error().starts_with(c.text)) << c.what << ": " << built.error();
      EXPECT_GT(built.error().size(), c.text.size()) << c.what << ": the cause is missing";
    } else {
      EXPECT_EQ(built.error(), c.text) << c.what;
    }
  }
}

TEST(BuildHttpClient, GoodInputsBuild) {
  EXPECT_TRUE(http::build_http_client(true, pem("client.pem", "client.key"), std::nullopt));
  EXPECT_TRUE(http::build_http_client(false, p12("client.p12", "secret"), std::nullopt));
  // A key block beside the certificates is skipped.
  EXPECT_TRUE(http::build_http_client(true, std::nullopt, cert_file("ca_with_key.pem")));
  EXPECT_TRUE(http::build_http_client(true, std::nullopt, std::nullopt));
}

// openssl s_server that ends every handshake without a client certificate signed by the client CA.
struct IdentityServer {
  std::uint16_t port = test_support::free_port();
  test_support::Child child{{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                             (cert_dir() / "server.pem").string(), "-key", (cert_dir() / "server.key").string(),
                             "-CAfile", (cert_dir() / "ca3.pem").string(), "-Verify", "1", "-verify_return_error",
                             "-www", "-quiet"},
                            true};
  std::string url() const { return "https://a.test:" + std::to_string(port) + "/"; }
};

http::ClientOptions base_for(const IdentityServer& s) {
  http::ClientOptions o;
  o.system_ca_file = cert_dir() / "ca1.pem";
  o.resolve = loopback_names(s.port);
  o.proxy_env = http::ProxyEnv{};
  return o;
}

Outcome get_when_up(http::Client& client, const std::string& url) {
  Outcome got;
  for (int i = 0; i < 60; ++i) {
    got = run(client, get(url));
    if (got.ok() || got.error().kind != http::ErrorKind::connect) break;
    std::this_thread::sleep_for(50ms);
  }
  return got;
}

TEST(BuildHttpClient, ServersRequiringAnIdentityAcceptPemAndPkcs12) {
  IdentityServer server;
  // Without an identity the handshake is refused.
  auto bare = http::build_http_client(true, std::nullopt, std::nullopt, base_for(server));
  ASSERT_TRUE(bare);
  auto refused = get_when_up(**bare, server.url());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().kind == http::ErrorKind::tls || refused.error().kind == http::ErrorKind::other ||
              refused.error().kind == http::ErrorKind::body)
      << refused.error().message;

  for (const auto& identity : {pem("client.pem", "client.key"), p12("client.p12", "secret")}) {
    auto client = http::build_http_client(true, identity, std::nullopt, base_for(server));
    ASSERT_TRUE(client) << client.error();
    auto o = get_when_up(**client, server.url());
    ASSERT_TRUE(o.ok()) << (identity.is_pem ? "pem: " : "p12: ") << o.error().message;
    EXPECT_EQ(o.head->status, 200);
    // s_server -www reports the session, with the client certificate it verified.
    EXPECT_NE(o.body.find("korvelan-client"), std::string::npos) << o.body.substr(0, 400);
  }
}

TEST(BuildHttpClient, ExtraCaAndTheSystemRootsTogether) {
  auto& p = peers();
  http::ClientOptions base;
  base.system_ca_file = cert_dir() / "ca2.pem";  // stands in for the system roots
  base.resolve = loopback_names(p.https);
  for (auto& r : loopback_names(p.other)) base.resolve.push_back(r);
  base.proxy_env = http::ProxyEnv{};
  auto dedicated = http::build_http_client(true, std::nullopt, cert_file("ca_with_key.pem"), base);
  ASSERT_TRUE(dedicated) << dedicated.error();
  EXPECT_TRUE(run(**dedicated, get(p.https_url("a.test", "/text"))).ok());
  EXPECT_TRUE(run(**dedicated, get("https://a.test:" + std::to_string(p.other) + "/text")).ok());
  auto shared = http::build_http_client(true, std::nullopt, std::nullopt, base);
  EXPECT_FALSE(run(**shared, get(p.https_url("a.test", "/text"))).ok());
}

}  // namespace
}  // namespace korvelan::test_http
