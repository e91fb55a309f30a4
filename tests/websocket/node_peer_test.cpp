// The client against the npm ws server (tests/peers/ws_server.mjs), plain and over TLS with a
// test CA made by the openssl command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/files.hpp"
#include "support/ws_server.hpp"
#include "websocket/ws_support.hpp"

namespace korvelan::ws_test {
namespace {

using websocket::OpenRequest;
using websocket::WsOutgoing;
namespace fs = std::filesystem;

using test_support::WsServer;

// A test CA with certificates for localhost, for another host name and for a client.
struct Pki {
  fs::path dir;
  std::string ca;
  std::string client_cert;
  std::string client_key;
};

const Pki& pki() {
  static const Pki made = [] {
    Pki p;
    p.dir = fs::temp_directory_path() / ("korvelan-ws-pki-" + std::to_string(::getpid()));
    fs::create_directories(p.dir);
    const std::string script = R"(set -e
cd ")" + p.dir.string() + R"("
EC="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $EC -keyout ca.key -out ca.pem -days 2 -subj "/CN=Korvelan Test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
for name in localhost other client; do
  openssl req $EC -keyout $name.key -out $name.csr -subj "/CN=korvelan-$name" 2>/dev/null
done
printf "subjectAltName=DNS:localhost,IP:127.0.0.1\n" > localhost.ext
printf "subjectAltName=DNS:other.test\n" > other.ext
printf "extendedKeyUsage=clientAuth\n" > client.ext
for name in localhost other client; do
  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $name.pem -days 2 \
    -extfile $name.ext 2>/dev/null
done
)";
    std::ofstream(p.dir / "make.sh") << script;
    if (std::system(("bash " + (p.dir / "make.sh").string()).c_str()) != 0) ADD_FAILURE() << "openssl failed";
    p.ca = test_support::read_file(p.dir / "ca.pem");
    p.client_cert = test_support::read_file(p.dir / "client.pem");
    p.client_key = test_support::read_file(p.dir / "client.key");
    return p;
  }();
  // Removed when the test program ends.
  static const struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{made.dir};
  return made;
}

std::vector<std::string> tls_args(const std::string& name, bool ask_client = false) {
  const auto& p = pki();
  std::vector<std::string> a = {"--tls", (p.dir / (name + ".pem")).string(), (p.dir / (name + ".key")).string()};
  if (ask_client) {
    a.push_back("--ca");
    a.push_back((p.dir / "ca.pem").string());
  }
  return a;
}

TEST(WsNodePeer, MessagesBothWaysInOrder) {
  WsServer server;
  ASSERT_GT(server.port(), 0);
  EventLog log;
  Client client;
  auto conn = client.open(server.url(), log);
  ASSERT_TRUE(conn) << conn.error();
  auto& c = **conn;
  const std::string big(10 * 1024 * 1024, 'z');
  ASSERT_TRUE(c.sender.send(WsOutgoing::text("hello \xc3\xa9")));
  ASSERT_TRUE(c.sender.send(WsOutgoing::binary(std::string("\x00\xff\x10", 3))));
  ASSERT_TRUE(c.sender.send(WsOutgoing::text("empty-binary")));
  ASSERT_TRUE(c.sender.send(WsOutgoing::text("fragments:ab,cd,ef")));
  ASSERT_TRUE(c.sender.send(WsOutgoing::binary(big)));
  ASSERT_TRUE(c.sender.send(WsOutgoing::text("binary:10485760")));
  ASSERT_TRUE(c.sender.send(WsOutgoing::text("ping:hey")));
  ASSERT_TRUE(c.sender.send(WsOutgoing::text("burst:50")));
  ASSERT_TRUE(log.wait_count(1 + 6 + 50, 30s));
  const auto events = log.events();
  ASSERT_EQ(events.size(), 57u);
  EXPECT_EQ(events[0]["kind"], "open");
  EXPECT_EQ(events[1]["data"], "hello \xc3\xa9");
  EXPECT_EQ(events[1]["msg_type"], "text");
  EXPECT_EQ(events[2]["data"], "AP8Q");
  EXPECT_EQ(events[2]["msg_type"], "binary");
  EXPECT_EQ(events[3]["msg_type"], "binary");
  EXPECT_EQ(events[3]["data"], "");
  EXPECT_EQ(events[4]["data"], "abcdef");
  EXPECT_EQ(events[5]["data"], text::base64_encode(big));
  std::string expected(10485760, '\0');
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(i % 251);
  EXPECT_EQ(events[6]["data"], text::base64_encode(expected));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(events[7 + i]["data"], "m" + std::to_string(i));
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["kind"], "message");
    EXPECT_EQ(events[i]["direction"], "in");
  }
  EXPECT_TRUE(server.wait_json([](const Json& j) { return j.contains("pong") && j["pong"] == "hey"; }));
  EXPECT_TRUE(server.wait_json([](const Json& j) { return j.value("size", 0) == 10 * 1024 * 1024; }));
}

TEST(WsNodePeer, CloseFromEitherSide) {
  {
    SCOPED_TRACE("server closes");
    WsServer server;
    EventLog log;
    Client client;
    auto conn = client.open(server.url(), log);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE((*conn)->sender.send(WsOutgoing::text("close:4001:bye now")));
    auto close = log.wait_kind("close");
    ASSERT_TRUE(close);
    EXPECT_EQ((*close)["code"], 4001);
    EXPECT_EQ((*close)["reason"], "bye now");
    // The server finishes its closing handshake at once: our answer was not held back.
    EXPECT_TRUE(server.wait_key("closed", 2s));
    EXPECT_FALSE((*conn)->sender.send(WsOutgoing::text("late")));
    EXPECT_EQ(log.kinds(), (std::vector<std::string>{"open", "close"}));
  }
  {
    SCOPED_TRACE("client closes");
    WsServer server;
    EventLog log;
    Client client;
    auto conn = client.open(server.url(), log);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE((*conn)->sender.send(WsOutgoing::text("first")));
    ASSERT_TRUE((*conn)->sender.send(WsOutgoing::close(4000, "done")));
    (*conn)->cancel->fire();
    auto closed = server.wait_key("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["closed"], 4000);
    EXPECT_EQ((*closed)["reason"], "done");
    EXPECT_TRUE(server.wait_json([](const Json& j) { return j.value("head", "") == "first"; }));
  }
}

TEST(WsNodePeer, Subprotocols) {
  WsServer server;
  Client client;
  {
    EventLog log;
    OpenRequest req;
    req.url = server.url("ws", "127.0.0.1", "/?pick=superchat");
    req.subprotocols = {"chat", "superchat"};
    auto conn = client.open(req, log);
    ASSERT_TRUE(conn) << conn.error();
    auto offered = server.wait_key("protocols");
    ASSERT_TRUE(offered);
    EXPECT_EQ((*offered)["protocols"], Json::array({"chat", "superchat"}));
  }
  {
    EventLog log;
    OpenRequest req;
    req.url = server.url("ws", "127.0.0.1", "/?pick=none");
    req.subprotocols = {"chat"};
    auto conn = client.open(req, log);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), "WebSocket handshake failed: WebSocket protocol error: SubProtocol error: Server sent no subprotocol");
  }
}

TEST(WsNodePeer, TlsVerificationAndExtraCa) {
  struct Case {
    std::string name;
    std::string cert;  // the server's certificate
    bool verify;
    bool with_ca;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"trusted through the extra CA", "localhost", true, true, true},
      {"unknown CA", "localhost", true, false, false},
      {"unknown CA, verification off", "localhost", false, false, true},
      {"other host name", "other", true, true, false},
      {"other host name, verification off", "other", false, false, true},
  };
  Client client;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WsServer server(tls_args(tc.cert));
    ASSERT_GT(server.port(), 0);
    EventLog log;
    OpenRequest req;
    req.url = server.url("wss", "localhost");
    req.tls.verify = tc.verify;
    if (tc.with_ca) req.tls.extra_ca_pem = pki().ca;
    auto conn = client.open(req, log);
    if (tc.opens) {
      ASSERT_TRUE(conn) << conn.error();
      ASSERT_TRUE((*conn)->sender.send(WsOutgoing::text("over tls")));
      auto msg = log.wait_kind("message");
      ASSERT_TRUE(msg);
      EXPECT_EQ((*msg)["data"], "over tls");
    } else {
      ASSERT_FALSE(conn);
      EXPECT_TRUE(conn.error().starts_with("WebSocket handshake failed: TLS error: ")) << conn.error();
      EXPECT_TRUE(log.events().empty());
    }
  }
}

TEST(WsNodePeer, ClientIdentityIsPresented) {
  WsServer server(tls_args("localhost", true));
  EventLog log;
  Client client;
  OpenRequest req;
  req.url = server.url("wss", "localhost");
  req.tls.extra_ca_pem = pki().ca;
  req.tls.identity = websocket::ClientIdentity{pki().client_cert, pki().client_key, ""};
  auto conn = client.open(req, log);
  ASSERT_TRUE(conn) << conn.error();
  auto cn = server.wait_key("client_cn");
  ASSERT_TRUE(cn);
  EXPECT_EQ((*cn)["client_cn"], "korvelan-client");

  OpenRequest broken = req;
  broken.tls.identity = websocket::ClientIdentity{"not a certificate", "", ""};
  auto bad = client.open(broken, log);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("TLS connector: ")) << bad.error();
}

}  // namespace
}  // namespace korvelan::ws_test
