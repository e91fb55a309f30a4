// Client certificates end to end: entries stored through the client-certificate commands, then
// run_request through the headless driver against an HTTPS server that demands a client
// certificate (the HTTPS server of the collection tests' run_server.mjs). Which entry a URL picks shows in the outcome: an entry with the
// client identity gets through, an entry with only the CA is verified but refused by the server,
// and no entry at all falls back to the shared client, which does not trust the test CA.
#include <cstdlib>

#include "run/run_support.hpp"

namespace {

using namespace korvelan::test_run;

// make_certs.sh's files and the demanding server, once per test process.
struct MtlsPeer {
  fs::path certs;
  std::unique_ptr<ts::Child> node;
  std::uint16_t port = 0;
  std::string file(const std::string& name) const { return (certs / name).string(); }
  std::string url(const std::string& host, const std::string& path = "/whoami") const {
    return "https://" + host + ":" + std::to_string(port) + path;
  }
};

MtlsPeer& mtls() {
  static MtlsPeer p = [] {
    MtlsPeer out;
    out.certs = fs::temp_directory_path() / ("korvelan-mtls-certs-" + std::to_string(::getpid()));
    fs::create_directories(out.certs);
    ts::remove_at_exit(out.certs);
    const std::string cmd = "bash " KORVELAN_SOURCE_DIR "/tests/http/make_certs.sh '" + out.certs.string() + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "make_certs.sh failed";
    const nlohmann::json started = ts::start_node_peer(out.node, "collection/run_server.mjs", {out.certs.string()});
    if (!started.is_null()) out.port = started["https"];
    return out;
  }();
  return p;
}

// One stored entry, as upsert_client_cert takes it.
struct Entry {
  enum Kind { identity, ca_only, pkcs12, missing_cert } kind;
  std::string host;
  std::optional<int> port;  // absent = any port; an offset from the server's port otherwise
  std::string passphrase = "secret";
};

json entry_args(const Entry& e) {
  const MtlsPeer& p = mtls();
  json a{{"id", 0}, {"host", e.host}};
  if (e.port) a["port"] = p.port + *e.port;
  a["caPath"] = p.file("ca1.pem");
  switch (e.kind) {
    case Entry::identity:
      a["format"] = "pem";
      a["certPath"] = p.file("client.pem");
      a["keyPath"] = p.file("client.key");
      break;
    case Entry::ca_only:
      a["format"] = "pem";
      break;
    case Entry::pkcs12:
      a["format"] = "pkcs12";
      a["certPath"] = p.file("client.p12");
      a["passphrase"] = e.passphrase;
      break;
    case Entry::missing_cert:
      a["format"] = "pem";
      a["certPath"] = p.file("no-such-client.pem");
      a["keyPath"] = p.file("client.key");
      break;
  }
  return a;
}

// Replaces every stored entry with `entries`; returns the next free call id.
int store_only(Driver& d, int id, const std::vector<Entry>& entries) {
  auto listed = d.call(id++, "list_client_certs", json::object());
  EXPECT_EQ(listed["ok"], true) << listed.dump();
  for (const auto& row : listed["value"]) {
    auto r = d.call(id++, "delete_client_cert", json{{"id", row["id"]}});
    EXPECT_EQ(r["ok"], true) << r.dump();
  }
  for (const auto& e : entries) {
    auto r = d.call(id++, "upsert_client_cert", entry_args(e));
    EXPECT_EQ(r["ok"], true) << r.dump();
  }
  return id;
}

// What one send came to: "cn=<name>" when the server saw a client certificate, the error text
// otherwise.
std::string outcome(const json& reply) {
  if (reply["ok"] == true) return "cn=" + reply["value"]["body"].get<std::string>();
  return reply.value("error", std::string("<no answer>"));
}

bool refused_for_no_identity(const std::string& text) { return text.find("alert certificate required") != std::string::npos; }
bool unverified(const std::string& text) { return text.rfind("Certificate verification failed: ", 0) == 0; }

TEST(RunRequestClientCert, TheEntryThatFitsHostAndPortIsUsed) {
  Driver d("korvelan-run-cert-");
  using E = Entry;
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string url_host;
    enum { ok, no_identity, no_entry } expect;
  };
  const std::vector<Case> cases = {
      {"host and port", {{E::identity, "127.0.0.1", 0}}, "127.0.0.1", Case::ok},
      {"host, any port", {{E::identity, "127.0.0.1", std::nullopt}}, "127.0.0.1", Case::ok},
      {"host, other port", {{E::identity, "127.0.0.1", 1}}, "127.0.0.1", Case::no_entry},
      {"other host", {{E::identity, "localhost", std::nullopt}}, "127.0.0.1", Case::no_entry},
      {"host by name", {{E::identity, "localhost", 0}}, "localhost", Case::ok},
      {"host stored trimmed and lower-cased", {{E::identity, " LocalHost ", 0}}, "localhost", Case::ok},
      // Entries of one host come in id order: the first that fits is used.
      {"first fitting entry of the host", {{E::ca_only, "127.0.0.1", std::nullopt}, {E::identity, "127.0.0.1", 0}},
       "127.0.0.1", Case::no_identity},
      {"the port decides between two named entries",
       {{E::ca_only, "127.0.0.1", 1}, {E::identity, "127.0.0.1", 0}},
       "127.0.0.1",
       Case::ok},
      {"PKCS#12 with its stored passphrase", {{E::pkcs12, "127.0.0.1", 0}}, "127.0.0.1", Case::ok},
      {"no entries", {}, "127.0.0.1", Case::no_entry},
  };
  int id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    id = store_only(d, id, c.entries);
    const std::string got = outcome(d.call(id++, "run_request", run_args(get(mtls().url(c.url_host)))));
    switch (c.expect) {
      case Case::ok: EXPECT_EQ(got, "cn=korvelan-client"); break;
      case Case::no_identity: EXPECT_TRUE(refused_for_no_identity(got)) << got; break;
      case Case::no_entry: EXPECT_TRUE(unverified(got)) << got; break;
    }
  }
}

TEST(RunRequestClientCert, WithoutAFittingEntryTheServerRefusesTheSharedClients) {
  Driver d("korvelan-run-cert-none-");
  int id = store_only(d, 1, {{Entry::identity, "localhost", std::nullopt}});
  // Verification off: the shared client that skips it reaches the server, which wants an identity.
  json request = get(mtls().url("127.0.0.1"));
  request["sslVerify"] = false;
  const std::string got = outcome(d.call(id++, "run_request", run_args(request)));
  EXPECT_TRUE(refused_for_no_identity(got)) << got;
  EXPECT_EQ(got.find("korvelan-client"), std::string::npos);
  // The same request to the name the entry holds carries the identity, also with verification off.
  request["url"] = mtls().url("localhost");
  EXPECT_EQ(outcome(d.call(id++, "run_request", run_args(request))), "cn=korvelan-client");
}

TEST(RunRequestClientCert, BadEntriesFailOrAreLeftOutWithAWarning) {
  Driver d("korvelan-run-cert-bad-");
  // A wrong passphrase: the dedicated client cannot be built and the call says why.
  int id = store_only(d, 1, {{Entry::pkcs12, "127.0.0.1", 0, "wrong"}});
  const std::string wrong = outcome(d.call(id++, "run_request", run_args(get(mtls().url("127.0.0.1")))));
  EXPECT_EQ(wrong.rfind("Invalid PKCS#12 client certificate (check the passphrase; legacy-encrypted .p12 files are "
                        "rejected by OpenSSL 3): ",
                        0),
            0u)
      << wrong;

  // An unreadable certificate file: the entry is left out (the next entry of the host is used
  // instead) and the warning is logged.
  id = store_only(d, id, {{Entry::missing_cert, "127.0.0.1", 0}, {Entry::ca_only, "127.0.0.1", std::nullopt}});
  const std::string left_out = outcome(d.call(id++, "run_request", run_args(get(mtls().url("127.0.0.1")))));
  EXPECT_TRUE(refused_for_no_identity(left_out)) << left_out;
  const std::string log = d.log_text();
  EXPECT_NE(log.find("run_request: client cert warning: client cert '" + mtls().file("no-such-client.pem") + "': "),
            std::string::npos)
      << log;
}

}  // namespace
