// The client-certificate list on a real database file, the loader of its files, and the choice
// of the entry a request uses.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/client_certs/client_certs.hpp"
#include "core/src/http/client_cert.hpp"
#include "db/schema.hpp"
#include "platform/crypto/local_secret.hpp"
#include "platform/crypto/settings.hpp"
#include "services/client_certs.hpp"
#include "support/files.hpp"

namespace cc = korvelan::commands::client_certs;
namespace http = korvelan::http;
namespace svc = korvelan::services;
using cc::ClientCertInput;

namespace {

// Gives each test a fresh directory with a real database file and schema, wrapped in the DbMutex
// that the command functions lock.
class Certs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = korvelan::test_support::per_test_dir("korvelan-certs-");
    // A directory left by an earlier run with the same name is cleared first, so row ids always
    // start at 1.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto conn = korvelan::db::open_database(dir_ / "korvelan.db");
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(korvelan::db::init_schema(*conn));
    db_ = std::make_unique<cc::DbMutex>(std::move(*conn));
  }
  void TearDown() override {
    // The database handle is released before its directory is deleted.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Reads the raw stored column, that is, the sealed form; the service listing returns it
  // decrypted.
  std::optional<std::string> stored_passphrase(std::int64_t id) {
    auto g = db_->lock();
    return (*g)
        ->query_row<std::optional<std::string>>("SELECT passphrase FROM client_certificates WHERE id = ?1", {id},
                                                [](const korvelan::db::Row& r) { return r.get<std::optional<std::string>>(0); })
        .value();
  }
  void exec(const std::string& sql) { ASSERT_TRUE((*db_->lock())->execute_batch(sql)); }
  std::string file(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name) << content;
    return (dir_ / name).string();
  }
  std::filesystem::path dir_;
  std::unique_ptr<cc::DbMutex> db_;
};

// ClientCertInput fields in order are id, host, port, format, cert path, key path, CA path and
// passphrase; id 0 inserts a new row and any other id updates that row.
ClientCertInput pkcs12(std::string host, std::optional<std::string> pass = {}, std::int64_t id = 0) {
  return {id, std::move(host), std::nullopt, "pkcs12", "/c.p12", std::nullopt, std::nullopt, std::move(pass)};
}

}  // namespace

TEST_F(Certs, ValidationComesBeforeAnyWrite) {
  struct Case {
    ClientCertInput in;
    std::string error;
  };
  const Case cases[] = {
      {{0, "   ", {}, "pem", "/c", "/k", {}, {}}, "host is required"},
      {{0, "h", {}, "PEM", "/c", "/k", {}, {}}, "invalid format 'PEM'"},
      {{0, "", {}, "PEM", {}, {}, {}, {}}, "host is required"},
      {{0, "h", {}, "pem", {}, {}, {}, {}}, "a cert or a CA path is required"},
      {{0, "h", {}, "pkcs12", {}, "/k", {}, {}}, "a cert or a CA path is required"},
      {{0, "h", {}, "pem", "/c", {}, {}, {}}, "a PEM client certificate requires a key path"},
  };
  // Case 3 has both an empty host and a bad format and reports the host, so the host is checked
  // first; the format check is case-sensitive, since "PEM" fails.
  for (const auto& c : cases) EXPECT_EQ(cc::upsert_client_cert_row(*db_, c.in).error(), c.error);
  // Accepted: a PEM entry with only a CA, an empty path, a PKCS#12 entry without passphrase.
  EXPECT_EQ(cc::upsert_client_cert_row(*db_, {0, " API.Example.com ", 8443, "pem", {}, {}, "/ca.pem", {}}).value(), 1);
  EXPECT_EQ(cc::upsert_client_cert_row(*db_, {0, "h", {}, "pem", "", "", {}, {}}).value(), 2);
  EXPECT_EQ(cc::upsert_client_cert_row(*db_, pkcs12("h")).value(), 3);
  auto rows = svc::list_client_cert_rows(**db_->lock()).value();
  ASSERT_EQ(rows.size(), 3u);
  // The listed record shows has_passphrase in place of the passphrase itself.
  EXPECT_EQ(cc::to_json(cc::to_record(rows[0])).dump(),
            R"({"id":1,"host":"api.example.com","port":8443,"format":"pem","cert_path":null,"key_path":null,)"
            R"("ca_path":"/ca.pem","has_passphrase":false})");
  // An update of an id that has no row reads its passphrase first and fails like the database.
  EXPECT_EQ(cc::upsert_client_cert_row(*db_, pkcs12("h", {}, 77)).error(), "Query returned no rows");
}

TEST_F(Certs, PassphraseIsSealedKeptAndNeverListed) {
  const auto id = cc::upsert_client_cert_row(*db_, pkcs12("h", "s3cret pass")).value();
  const auto sealed = stored_passphrase(id).value();
  // The stored form carries a "v1:" prefix and never the clear text.
  EXPECT_TRUE(sealed.starts_with("v1:")) << sealed;
  EXPECT_EQ(sealed.find("s3cret"), std::string::npos);
  EXPECT_EQ(korvelan::crypto::decrypt_local_secret(sealed, korvelan::crypto::settings::kClientCertPassphraseLabel).value(),
            "s3cret pass");
  // Sealed under its own label: the other uses of the cipher cannot open it.
  EXPECT_FALSE(korvelan::crypto::decrypt_local_secret(sealed, korvelan::crypto::settings::kGitCredentialsLabel));

  // Updates without a passphrase, or with "", keep the stored value byte for byte.
  ASSERT_EQ(cc::upsert_client_cert_row(*db_, pkcs12("h2", {}, id)).value(), id);
  ASSERT_EQ(cc::upsert_client_cert_row(*db_, pkcs12("h2", "", id)).value(), id);
  EXPECT_EQ(stored_passphrase(id), sealed);
  auto rows = svc::list_client_cert_rows(**db_->lock()).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].passphrase, "s3cret pass");  // readers get it in the clear
  const auto listed = cc::to_json(cc::to_record(rows[0]));
  EXPECT_TRUE(listed["has_passphrase"].get<bool>());
  // The listing exposes neither the clear passphrase nor its sealed form.
  EXPECT_EQ(listed.dump().find("s3cret"), std::string::npos);
  EXPECT_EQ(listed.dump().find("v1:"), std::string::npos);

  ASSERT_TRUE(cc::upsert_client_cert_row(*db_, pkcs12("h2", "new", id)));
  // A non-empty new passphrase is sealed again and replaces the stored value.
  EXPECT_NE(stored_passphrase(id), sealed);
  EXPECT_EQ(svc::list_client_cert_rows(**db_->lock()).value()[0].passphrase, "new");

  // A value stored before sealing is read as it is; one that no longer opens lists as present.
  exec("INSERT INTO client_certificates (host, port, format, cert_path, passphrase) VALUES ('legacy', 70000, 'pkcs12', '/x', 'plain');"
       "INSERT INTO client_certificates (host, format, cert_path, passphrase) VALUES ('moved', 'pkcs12', '/x', 'v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA');");
  // Rows sort by host, so "h2", "legacy" and "moved" land at indexes 0, 1 and 2.
  rows = svc::list_client_cert_rows(**db_->lock()).value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].host, "legacy");
  EXPECT_EQ(rows[1].passphrase, "plain");
  EXPECT_EQ(rows[1].port, std::nullopt);  // 70000 is no port
  EXPECT_EQ(rows[2].passphrase, std::nullopt);
  // The decrypt failure is kept in passphrase_error while passphrase stays empty.
  EXPECT_EQ(rows[2].passphrase_error, "decrypt: aead error");
  EXPECT_TRUE(cc::to_json(cc::to_record(rows[2]))["has_passphrase"].get<bool>());

  ASSERT_TRUE(cc::delete_client_cert(*db_, id));
  // Deleting an id with no row still succeeds; only the row for id is gone, leaving two.
  ASSERT_TRUE(cc::delete_client_cert(*db_, 999));
  EXPECT_EQ(svc::list_client_cert_rows(**db_->lock()).value().size(), 2u);
}

TEST_F(Certs, EntriesAreListedByHostThenId) {
  // Inserting b, a, b, a gives ids 1 to 4; sorting by host then id gives a#2, a#4, b#1, b#3.
  for (const char* h : {"b.com", "a.com", "b.com", "a.com"}) ASSERT_TRUE(cc::upsert_client_cert_row(*db_, pkcs12(h)));
  std::vector<std::string> order;
  const auto rows = svc::list_client_cert_rows(**db_->lock()).value();
  for (const auto& r : rows) order.push_back(r.host + "#" + std::to_string(r.id));
  EXPECT_EQ(order, (std::vector<std::string>{"a.com#2", "a.com#4", "b.com#1", "b.com#3"}));
}

TEST_F(Certs, FilesAreReadForRequests) {
  const auto cert = file("c.pem", "CERT"), key = file("k.pem", "KEY"), ca = file("ca.pem", "CA"), p12 = file("c.p12", "P12");
  const auto missing = (dir_ / "missing.pem").string();
  ASSERT_TRUE(cc::upsert_client_cert_row(*db_, {0, "a.com", 443, "pem", cert, key, ca, {}}));
  ASSERT_TRUE(cc::upsert_client_cert_row(*db_, {0, "b.com", {}, "pkcs12", p12, {}, {}, "pw"}));
  ASSERT_TRUE(cc::upsert_client_cert_row(*db_, {0, "c.com", {}, "pem", {}, {}, ca, {}}));
  ASSERT_TRUE(cc::upsert_client_cert_row(*db_, {0, "d.com", {}, "pem", missing, key, {}, {}}));
  ASSERT_TRUE(cc::upsert_client_cert_row(*db_, {0, "e.com", {}, "pem", cert, missing, {}, {}}));
  ASSERT_TRUE(cc::upsert_client_cert_row(*db_, {0, "f.com", {}, "pkcs12", p12, {}, missing, {}}));
  // Inserted directly, bypassing validation, to produce a PEM entry with no key path.
  exec("INSERT INTO client_certificates (host, format, cert_path) VALUES ('g.com', 'pem', '" + cert + "');");
  auto loaded = svc::read_client_cert_files(**db_->lock());
  // Only a, b and c load; d, e and f each lose one missing file, and g has no key path, so each of
  // those four leaves a warning and no entry.
  ASSERT_EQ(loaded.entries.size(), 3u);
  EXPECT_EQ(loaded.entries[0], (http::ClientCertMaterial{"a.com", 443, http::ClientIdentity{"CERT", "KEY", {}, true}, "CA"}));
  EXPECT_EQ(loaded.entries[1], (http::ClientCertMaterial{"b.com", {}, http::ClientIdentity{"P12", {}, "pw", false}, {}}));
  // A CA-only entry loads with no client identity.
  EXPECT_EQ(loaded.entries[2], (http::ClientCertMaterial{"c.com", {}, {}, "CA"}));
  EXPECT_EQ(loaded.warnings, (std::vector<std::string>{
                                 "client cert '" + missing + "': No such file or directory (os error 2)",
                                 "client key '" + missing + "': No such file or directory (os error 2)",
                                 "CA '" + missing + "': No such file or directory (os error 2)",
                                 "PEM cert for host 'g.com' has no key path",
                             }));
}

TEST(CertSelection, HostPortOfUrls) {
  struct Case {
    std::string url;
    std::optional<std::pair<std::string, std::optional<std::uint16_t>>> want;
  };
  // Hosts come back lowercased and normalised (a hex IPv4 part, a Unicode name in punycode, IPv6
  // in brackets); known schemes get their default port, an unknown one none, and a URL without a
  // host gives no result.
  const Case cases[] = {
      {"https://API.Example.com/x", {{"api.example.com", 443}}},
      {"https://api.example.com:443/x", {{"api.example.com", 443}}},
      {"http://h:8080", {{"h", 8080}}},
      {"ws://h/", {{"h", 80}}},
      {"wss://h/", {{"h", 443}}},
      {"ftp://h/", {{"h", 21}}},
      {"gopher://h/", {{"h", std::nullopt}}},
      {"https://[::1]:9443/", {{"[::1]", 9443}}},
      {"http://0x7f.1/", {{"127.0.0.1", 80}}},
      {"https://b\xc3\xbc" "cher.de/", {{"xn--bcher-kva.de", 443}}},
      {"mailto:a@b", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = http::url_host_port(c.url);
    if (!c.want) {
      EXPECT_FALSE(got) << c.url;
      continue;
    }
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(got->host, c.want->first) << c.url;
    EXPECT_EQ(got->port, c.want->second) << c.url;
  }
}

TEST(CertSelection, ExactHostBeforeAnyHost) {
  // The tag is stored in the CA field, so the chosen entry can be recognised by reading ca back.
  auto entry = [](std::string host, std::optional<std::uint16_t> port, std::string tag) {
    return http::ClientCertMaterial{std::move(host), port, {}, std::move(tag)};
  };
  const std::vector<http::ClientCertMaterial> entries = {
      entry("api.example.com", {}, "exact"), entry("", 8443, "any8443"), entry("h", 9443, "h9443"),
      entry("API.example.com", {}, "caps"),  entry("[::1]", {}, "v6"),   entry("", 443, "any443"),
  };
  struct Case {
    std::string url;
    std::optional<std::string> tag;
  };
  // Trace: an entry for the exact host wins whatever its port; otherwise an any-host entry must
  // name the request's port, so other.com:444 gets nothing and h on port 443 skips h9443 for
  // any443.
  const Case cases[] = {
      {"https://api.example.com:8443/", "exact"},  // exact wins even without its port
      {"https://other.com:8443/", "any8443"},
      {"https://other.com:444/", std::nullopt},
      {"https://h/", "any443"},  // h's entry names 9443; the request port is 443
      {"https://h:9443/", "h9443"},
      {"https://API.EXAMPLE.COM/", "exact"},
      {"https://[::1]/", "v6"},
      {"gopher://other/", std::nullopt},  // no port: only port-less entries
  };
  for (const auto& c : cases) {
    auto hp = http::url_host_port(c.url).value();
    auto* e = http::select_client_cert(entries, hp.host, hp.port);
    EXPECT_EQ(e ? std::optional<std::string>(*e->ca) : std::nullopt, c.tag) << c.url;
  }
  // An entry with no host and no port matches a request that has no port.
  EXPECT_EQ(http::select_client_cert({entry("", std::nullopt, "any")}, "x", std::nullopt)->ca, "any");
}
