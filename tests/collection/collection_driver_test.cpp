// Collection runs through the headless driver against a local server: folder scripts in order,
// layered variables, the run cookie jar, a client certificate, OAuth2 before anything is sent,
// the progress events, the final result, cancellation in the middle of a run, and the commands'
// argument errors.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child.hpp"
#include "support/node_peer.hpp"
#include "support/driver.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using korvelan::test_support::Child;

namespace {

class CollectionDriver : public korvelan::test_support::DriverBatchTest {
 protected:
  CollectionDriver() : DriverBatchTest("korvelan-collection-driver-") {}
  void SetUp() override {
    fs::create_directories(dir_ / "certs");
    const std::string certs = "bash " KORVELAN_SOURCE_DIR "/tests/http/make_certs.sh '" + (dir_ / "certs").string() + "'";
    ASSERT_EQ(std::system(certs.c_str()), 0);
    // One pass of the driver creates the database.
    run_batch(R"({"id":0,"cmd":"list_client_certs","args":{}})"
              "\n");
    const auto ports = korvelan::test_support::start_node_peer(server_, "collection/run_server.mjs", {(dir_ / "certs").string()});
    ASSERT_FALSE(ports.is_null());
    http_ = ports["http"];
    https_ = ports["https"];
  }
  void TearDown() override {
    driver_.reset();
    server_.reset();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(http_); }

  static std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  std::int64_t folder(const std::string& name, std::optional<std::int64_t> parent, const std::string& pre,
                      const std::string& post) {
    return sql("INSERT INTO folders (name, parent_folder_id, position, pre_script, post_script, workspace_id) VALUES (" +
               q(name) + ", " + (parent ? std::to_string(*parent) : "NULL") + ", 0, " + q(pre) + ", " + q(post) + ", 1)");
  }
  void folder_var(std::int64_t folder, const std::string& key, const std::string& value, int position) {
    sql("INSERT INTO folder_vars (folder_id, key, value, position) VALUES (" + std::to_string(folder) + ", " + q(key) +
        ", " + q(value) + ", " + std::to_string(position) + ")");
  }
  std::int64_t request(const std::string& name, const std::string& method, const std::string& url,
                       std::optional<std::int64_t> folder, const std::string& pre, const std::string& post,
                       const std::string& auth = "", int ssl_verify = 1) {
    return sql("INSERT INTO requests (name, method, url, folder_id, pre_script, post_script, auth, ssl_verify, "
               "workspace_id) VALUES (" +
               q(name) + ", " + q(method) + ", " + q(url) + ", " + (folder ? std::to_string(*folder) : "NULL") + ", " +
               q(pre) + ", " + q(post) + ", " + (auth.empty() ? std::string("NULL") : q(auth)) + ", " +
               std::to_string(ssl_verify) + ", 1)");
  }
  void header(std::int64_t request, const std::string& key, const std::string& value, int enabled, int position) {
    sql("INSERT INTO request_headers (request_id, key, value, enabled, position) VALUES (" + std::to_string(request) +
        ", " + q(key) + ", " + q(value) + ", " + std::to_string(enabled) + ", " + std::to_string(position) + ")");
  }

  void start_driver() {
    driver_ = std::make_unique<Child>(
        std::vector<std::string>{"env", "XDG_DATA_HOME=" + (dir_ / "data").string(), KORVELAN_BINARY_DIR "/korvelan-driver"},
        true);
  }
  void send(const Json& line) { ASSERT_TRUE(driver_->write(line.dump() + "\n")); }
  // The protocol lines the driver wrote so far, parsed; a line still being written (no line end
  // yet) is left for a later look.
  std::vector<Json> lines() const {
    std::string text = driver_->output();
    const auto end = text.rfind('\n');
    text.resize(end == std::string::npos ? 0 : end + 1);
    std::vector<Json> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(Json::parse(l));
    return out;
  }
  Json reply(int id) const {
    for (auto& l : lines())
      if (l.contains("id") && l["id"] == id) return l;
    return nullptr;
  }
  std::vector<Json> run_events() const {
    std::vector<Json> out;
    for (auto& l : lines())
      if (l.contains("event") && l["event"] == "collection-run") out.push_back(l["payload"]);
    return out;
  }

  std::unique_ptr<Child> server_;
  std::unique_ptr<Child> driver_;
  std::uint16_t http_ = 0, https_ = 0;
};

TEST_F(CollectionDriver, RunsFolderScriptsVariablesCookiesCertificatesAndEvents) {
  const std::string trail = "kz.env.set('trail', (kz.env.get('trail') || '') + '{}');";
  auto mark = [&](const char* m) { return std::string(trail).replace(trail.find("{}"), 2, m); };
  const auto top = folder("Top", std::nullopt, mark("T"), mark("t"));
  const auto mid = folder("Mid", top, mark("M"), "  \n ");
  const auto leaf = folder("Leaf", mid, mark("L"), mark("l"));
  folder_var(top, "v", "top", 0);
  folder_var(leaf, "v", "leaf-early", 0);
  folder_var(leaf, "v", "leaf", 1);
  folder_var(leaf, "region", "south", 2);
  folder_var(leaf, "", "ignored", 3);

  const auto login = request(
      "login", "POST", "{{base}}/login", std::nullopt,
      "kz.env.set('region', 'north'); kz.env.set('keep', 'same');",
      "kz.test('status', () => kz.expect(kz.response.status).toBe(200));\n"
      "kz.env.set('token', kz.response.json().token);");
  const auto echo = request("echo", "GET", "{{base}}/echo?r={{region}}&v={{v}}", leaf, "",
                            "kz.test('saw token', () => kz.expect(kz.request.headers['X-Token']).toBe('t-1'));\n"
                            "kz.test('fails', () => kz.expect(1).toBe(2));");
  header(echo, "X-Token", "{{token}}", 1, 0);
  header(echo, "X-Off", "x", 0, 1);
  const auto after = request("after", "GET", "{{base}}/echo?r={{region}}", std::nullopt, "", "");
  header(after, "COOKIE", "own=1", 1, 0);
  const auto mtls = request("mtls", "GET", "https://127.0.0.1:" + std::to_string(https_) + "/whoami", std::nullopt, "", "");
  const auto oauth = request(
      "oauth", "GET", "{{base}}/echo", std::nullopt, "", "",
      R"({"type":"oauth2","grant_type":"client_credentials","auth_url":"","redirect_uri":"","token_url":"{{base}}/token","client_id":"c","client_secret":"s","scope":"","header_prefix":"Bearer"})");
  const auto hits = request("hits", "GET", "{{base}}/hits", std::nullopt, "", "");

  const auto certs = dir_ / "certs";
  start_driver();
  send({{"id", 1},
        {"cmd", "upsert_client_cert"},
        {"args",
         {{"id", 0}, {"host", "127.0.0.1"}, {"port", nullptr}, {"format", "pem"}, {"certPath", (certs / "client.pem").string()},
          {"keyPath", (certs / "client.key").string()}, {"caPath", (certs / "ca1.pem").string()}, {"passphrase", nullptr}}}});
  // An entry whose file is missing is left out with a warning; the run goes on.
  send({{"id", 2},
        {"cmd", "upsert_client_cert"},
        {"args",
         {{"id", 0}, {"host", "other.test"}, {"port", nullptr}, {"format", "pem"}, {"certPath", (certs / "missing.pem").string()},
          {"keyPath", (certs / "client.key").string()}, {"caPath", nullptr}, {"passphrase", nullptr}}}});
  ASSERT_TRUE(driver_->wait_for_line("\"id\":2,"));
  send({{"id", 3},
        {"cmd", "run_collection"},
        {"args",
         {{"workspaceId", 1},
          {"requestIds", {login, echo, 999999, after, echo, mtls, oauth, hits}},
          {"envVars", {{"base", base()}, {"keep", "same"}}},
          {"runToken", 42}}}});
  ASSERT_TRUE(driver_->wait_for_line("\"id\":3,", std::chrono::seconds(60))) << driver_->output();
  const Json r = reply(3);
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  const Json& v = r["value"];
  ASSERT_EQ(v["results"].size(), 7u) << v.dump(2);
  EXPECT_EQ(v["request_ids"], Json({login, echo, after, echo, mtls, oauth, hits}));
  const auto& res = v["results"];

  // The first request: its post-script's test and the token it set.
  EXPECT_EQ(res[0]["name"], "login");
  EXPECT_EQ(res[0]["error"], nullptr);
  EXPECT_EQ(res[0]["test_results"], Json::parse(R"([{"name":"status","passed":true,"error":null}])"));
  EXPECT_EQ(res[0]["response"]["status_text"], "OK");

  // The request in Leaf: folder variables win (the deeper folder, the later row), the header and
  // the cookie of the first request reach the wire, a disabled header does not.
  auto echoed = Json::parse(res[1]["response"]["body"].get<std::string>());
  EXPECT_EQ(echoed["url"], "/echo?r=south&v=leaf");
  std::map<std::string, std::string> sent;
  for (auto& h : echoed["headers"]) sent[h[0]] = h[1];
  EXPECT_EQ(sent["x-token"], "t-1");
  EXPECT_EQ(sent["cookie"], "sid=abc");
  EXPECT_EQ(sent.count("x-off"), 0u);
  // Only post-scripts give tests, in order, a failing matcher with its message; the scripts see
  // the request's headers interpolated.
  ASSERT_EQ(res[1]["test_results"].size(), 2u);
  EXPECT_EQ(res[1]["test_results"][0]["passed"], true);
  EXPECT_EQ(res[1]["test_results"][1]["error"], "Error: Expected 2, got 1");
  EXPECT_EQ(res[1]["error"], nullptr);

  // A request at the root after it: the run variable set by a script (north), not the folder's.
  const auto after_echo = Json::parse(res[2]["response"]["body"].get<std::string>());
  EXPECT_EQ(after_echo["url"], "/echo?r=north");
  // The run jar's cookies join the request's own Cookie header: one header goes out.
  std::vector<std::string> after_cookies;
  for (auto& h : after_echo["headers"])
    if (h[0] == "cookie") after_cookies.push_back(h[1]);
  EXPECT_EQ(after_cookies, std::vector<std::string>{"own=1; sid=abc"});

  // The client certificate of the entry for 127.0.0.1, with its CA trusted for that client.
  EXPECT_EQ(res[4]["error"], nullptr) << res[4].dump();
  EXPECT_EQ(res[4]["response"]["body"], "korvelan-client");

  // OAuth2: without a token nothing is sent for that request.
  EXPECT_EQ(res[5]["response"], nullptr);
  EXPECT_EQ(res[5]["error"], "OAuth2 access token required - obtain a token first (Get New Access Token)");
  // Six requests reached the server before /hits: login, echo, after, echo, mtls and the failed
  // client-credentials token request of the oauth one (up front); the oauth request itself is not sent.
  EXPECT_EQ(res[6]["response"]["body"], "6");

  // Folder pre-scripts top-down, post-scripts bottom-up (Mid's blank post-script is skipped),
  // twice for the request listed twice; a value set back to its start value is no change.
  EXPECT_EQ(nlohmann::json::parse(v["env_changes"].dump()),
            nlohmann::json::parse(R"({"region":"north","token":"t-1","trail":"TMLltTMLlt"})"))
      << v["env_changes"].dump();
  // The jar: the server's cookie, not the one it set for a domain it cannot speak for.
  EXPECT_EQ(v["cookies"], Json::parse(R"([{"name":"sid","value":"abc","domain":"127.0.0.1","path":"/"}])"));

  // One start and one result per request, in order, with equal index and requestId.
  const auto events = run_events();
  ASSERT_EQ(events.size(), 14u);
  const std::vector<std::int64_t> order{login, echo, after, echo, mtls, oauth, hits};
  for (std::size_t i = 0; i < 7; ++i) {
    const auto& s = events[2 * i];
    const auto& e = events[2 * i + 1];
    EXPECT_EQ(s.dump(), Json({{"token", 42}, {"index", i}, {"requestId", order[i]}, {"phase", "start"},
                              {"name", res[i]["name"]}, {"result", nullptr}})
                            .dump());
    EXPECT_EQ(e["phase"], "result");
    EXPECT_EQ(e["index"], i);
    EXPECT_EQ(e["requestId"], order[i]);
    EXPECT_EQ(e["result"], res[i]);
  }
}

// The cancel reaches the request in flight: a server that takes a minute to answer does not keep
// the run alive.
TEST_F(CollectionDriver, CancelInTheMiddleKeepsTheRequestsRunSoFar) {
  const auto fast = request("fast", "GET", "{{base}}/echo", std::nullopt, "", "");
  const auto slow = request("slow", "GET", "{{base}}/slow?ms=60000", std::nullopt, "",
                            "kz.test('ran to its end', () => kz.expect(kz.response.status).toBe(200));");
  const auto last = request("last", "GET", "{{base}}/echo", std::nullopt, "", "");
  start_driver();
  // A cancel for a token that is not running is not remembered.
  send({{"id", 1}, {"cmd", "cancel_collection_run"}, {"args", {{"runToken", 7}}}});
  ASSERT_TRUE(driver_->wait_for_line("\"id\":1,"));
  EXPECT_EQ(reply(1).dump(), R"({"id":1,"ok":true,"value":null})");
  send({{"id", 2},
        {"cmd", "run_collection"},
        {"args", {{"workspaceId", 1}, {"requestIds", {fast, slow, last}}, {"envVars", {{"base", base()}}}, {"runToken", 7}}}});
  ASSERT_TRUE(driver_->wait_for_line(R"("index":1,"requestId":)" + std::to_string(slow) + R"(,"phase":"start")"));
  const auto cancelled_at = std::chrono::steady_clock::now();
  send({{"id", 3}, {"cmd", "cancel_collection_run"}, {"args", {{"runToken", 7}}}});
  ASSERT_TRUE(driver_->wait_for_line("\"id\":2,", std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(10));
  const Json v = reply(2)["value"];
  ASSERT_EQ(v["results"].size(), 2u) << v.dump();
  EXPECT_EQ(v["results"][1]["error"], "Request cancelled");
  EXPECT_TRUE(v["results"][1]["test_results"].empty()) << v.dump();
  EXPECT_EQ(v["request_ids"], Json({fast, slow, last}));
  EXPECT_EQ(run_events().size(), 4u);
}

TEST_F(CollectionDriver, ArgumentErrorsAndEmptyRuns) {
  const std::string out = run_batch(
      R"({"id":1,"cmd":"run_collection","args":{"workspaceId":1,"requestIds":[],"envVars":{},"runToken":1}})" "\n"
      R"({"id":2,"cmd":"run_collection","args":{"workspaceId":1,"requestIds":[424242],"envVars":{},"runToken":2}})" "\n"
      R"({"id":3,"cmd":"run_collection","args":{"workspaceId":1,"requestIds":[],"envVars":{},"runToken":-1}})" "\n"
      R"({"id":4,"cmd":"run_collection","args":{"workspaceId":1,"requestIds":[],"envVars":{},"runToken":1.5}})" "\n"
      R"({"id":5,"cmd":"run_collection","args":{"workspaceId":1,"requestIds":[],"runToken":1}})" "\n"
      R"({"id":6,"cmd":"run_collection","args":{"workspaceId":1,"requestIds":["a"],"envVars":{},"runToken":1}})" "\n");
  const std::string empty = R"({"results":[],"env_changes":{},"cookies":[],"request_ids":[]})";
  EXPECT_NE(out.find(R"({"id":1,"ok":true,"value":)" + empty + "}"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"id":2,"ok":true,"value":)" + empty + "}"), std::string::npos) << out;
  for (int id : {3, 4, 6})
    EXPECT_NE(out.find("{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"invalid args `"), std::string::npos)
        << out;
  EXPECT_NE(out.find(R"({"id":5,"ok":false,"error":"invalid args `envVars` for command `run_collection`: )"
                     R"(command run_collection missing required key envVars"})"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("collection-run"), std::string::npos) << out;
}

}  // namespace
