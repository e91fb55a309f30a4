// Bug reports, the telemetry beacon, the update check and the updater against the loopback
// stand-in of the beacon service and the update site (tests/peers/diag_server.mjs); the bug
// report and the beacon through the headless driver, as the program sends them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "commands/bug_report/bug_report.hpp"
#include "commands/updater/update_check.hpp"
#include "commands/updater/updater.hpp"
#include "platform/crypto/local_secret.hpp"
#include "platform/http/http.hpp"
#include "support/child.hpp"
#include "support/driver.hpp"
#include "support/files.hpp"
#include "support/node_peer.hpp"
#include "diag/signer.hpp"
#include "telemetry/beacon.hpp"
#include "telemetry/system_facts.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvelan;
using Json = nlohmann::json;
using test_support::TestSigner;

constexpr auto kWait = std::chrono::seconds(30);

class Peer {
 public:
  Peer() {
    auto ports = test_support::start_node_peer(node_, "peers/diag_server.mjs");
    http_ = ports.value("http", 0);
    drop_ = ports.value("drop", 0);
    client_ = *http::Client::create({});
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(http_) + path; }
  std::string drop_url() const { return "http://127.0.0.1:" + std::to_string(drop_); }

  Json log() {
    http::Request req;
    req.url = url("/_log");
    auto r = http::fetch_blocking(*client_, std::move(req), 64u << 20);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? Json::parse(r->body) : Json::object();
  }
  Json records_at(const std::string& suffix) {
    Json out = Json::array();
    const Json all = log();
    for (const auto& r : all["records"])
      if (r["path"].get<std::string>().ends_with(suffix)) out.push_back(r);
    return out;
  }
  void put(const std::string& name, const std::string& bytes) {
    http::Request req;
    req.method = "POST";
    req.url = url("/_put/" + name);
    req.body = bytes;
    auto r = http::fetch_blocking(*client_, std::move(req), 1024);
    ASSERT_TRUE(r && r->head.status == 204);
  }

 private:
  std::unique_ptr<test_support::Child> node_;
  int http_ = 0;
  int drop_ = 0;
  std::shared_ptr<http::Client> client_;
};

Peer& peer() {
  static Peer p;
  return p;
}

fs::path run_dir(const std::string& name) {
  auto dir = test_support::per_test_dir("korvelan-diag-" + name + "-");
  fs::remove_all(dir);
  fs::create_directories(dir);
  test_support::remove_at_exit(dir);
  return dir;
}

// The reply lines of a driver run by id.
std::map<int, Json> replies(const std::string& out) {
  std::map<int, Json> by_id;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("id")) by_id[j["id"].get<int>()] = j;
  }
  return by_id;
}

std::string line(int id, const std::string& cmd, const Json& args) {
  return Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
}

std::string part(const Json& record, const std::string& name) {
  for (const auto& p : record["parts"])
    if (p["name"] == name) return p["value"];
  ADD_FAILURE() << "no part " << name;
  return "";
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(BugReport, EightPartsInOrderWithTheRedactedLogAndNoSecret) {
  const auto dir = run_dir("report");
  // An earlier session's log with what must never leave the machine.
  const fs::path log_dir = test_support::driver_app_dir(dir) / "logs";
  fs::create_directories(log_dir);
  std::ofstream(log_dir / "korvelan.log")
      << "[INFO] sending with Authorization: Bearer tok-4f9a8b7c6d\n"
      << "[INFO] proxy https://alice:hunter2pass@proxy.example.com/x\n"
      << "[INFO] token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlLXZhbHVl seen\n"
      << "[INFO] cookie: session=c00kie-value\n"
      << "[INFO] opened /home/alice/work/api.json for bob@example.org\n";

  const std::string input =
      line(1, "create_environment", {{"name", "Dev"}}) +
      line(2, "save_env_vars",
           {{"envId", 1}, {"vars", Json::array({{{"key", "api_key"}, {"value", "s3cr3t-var-value"}, {"is_secret", true}}})}}) +
      line(3, "submit_bug_report", {{"description", "It broke\nwhen I clicked Send"}, {"email", "me@example.com"}});
  auto run = test_support::run_driver(dir, input, "KORVELAN_BEACON_URL='" + peer().url("/r1") + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  auto r = replies(run.out);
  ASSERT_EQ(r[2]["ok"], true) << r[2].dump();
  ASSERT_EQ(r[3]["ok"], true) << r[3].dump();
  EXPECT_TRUE(r[3]["value"].is_null());

  auto got = peer().records_at("/r1/api/bug-report");
  ASSERT_EQ(got.size(), 1u);
  const Json& rec = got[0];
  EXPECT_EQ(rec["method"], "POST");
  std::string content_type;
  for (const auto& h : rec["headers"])
    if (h[0].get<std::string>() == "Content-Type") content_type = h[1];
  EXPECT_EQ(content_type.rfind("multipart/form-data; boundary=", 0), 0u) << content_type;

  std::vector<std::string> names;
  for (const auto& p : rec["parts"]) {
    names.push_back(p["name"]);
    EXPECT_TRUE(p["filename"].is_null()) << p.dump();
    EXPECT_TRUE(p["contentType"].is_null()) << p.dump();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"app_version", "os", "os_version", "machine_id", "hardware_info", "logs",
                                             "description", "email"}));
  EXPECT_EQ(part(rec, "app_version"), "0.11.1");
  EXPECT_EQ(part(rec, "os"), "linux");
  EXPECT_EQ(part(rec, "os_version"), telemetry::os_long_version());
  const std::string fingerprint = crypto::machine_fingerprint();
  EXPECT_EQ(part(rec, "machine_id"), telemetry::telemetry_id(fingerprint));
  EXPECT_EQ(part(rec, "hardware_info"), telemetry::hardware_info_json(telemetry::read_hardware_info()));
  EXPECT_EQ(part(rec, "description"), "It broke\nwhen I clicked Send");
  EXPECT_EQ(part(rec, "email"), "me@example.com");

  const std::string logs = part(rec, "logs");
  EXPECT_NE(logs.find("submit_bug_report initiated send_logs=true"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Authorization: [REDACTED]"), std::string::npos) << logs;
  EXPECT_NE(logs.find("opened <redacted>work/api.json for <redacted>"), std::string::npos) << logs;
  for (const std::string& secret : std::vector<std::string>{"tok-4f9a8b7c6d", "hunter2pass", "eyJhbGciOiJIUzI1NiJ9", "c00kie-value",
                                   "/home/alice", "bob@example.org", "s3cr3t-var-value", fingerprint})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in\n" << logs;
}

TEST(BugReport, DeclinedLogAndAbsentAddressAreSentEmpty) {
  const auto dir = run_dir("nolog");
  const std::string input = line(1, "submit_bug_report", {{"description", ""}, {"sendLogs", false}}) +
                            line(2, "submit_bug_report", {{"email", "x"}}) +
                            line(3, "submit_bug_report", {{"description", "d"}, {"sendLogs", "no"}});
  auto run = test_support::run_driver(dir, input, "KORVELAN_BEACON_URL='" + peer().url("/r2") + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  auto r = replies(run.out);
  EXPECT_EQ(r[1]["ok"], true) << r[1].dump();
  EXPECT_EQ(r[2]["ok"], false);  // no description
  EXPECT_EQ(r[3]["ok"], false);  // sendLogs of the wrong type
  EXPECT_NE(run.err.find("submit_bug_report initiated send_logs=false"), std::string::npos) << run.err;

  auto got = peer().records_at("/r2/api/bug-report");
  ASSERT_EQ(got.size(), 1u);  // the refused calls sent nothing
  EXPECT_EQ(got[0]["parts"].size(), 8u);
  EXPECT_EQ(part(got[0], "logs"), "");
  EXPECT_EQ(part(got[0], "email"), "");
  EXPECT_EQ(part(got[0], "description"), "");
}

TEST(BugReport, OnlyA2xxAnswerIsDelivered) {
  struct Case {
    int status;
    std::string error;  // "" = success
  } cases[] = {
      {200, ""},
      {201, ""},
      {204, ""},
      {404, "HTTP status client error (404 Not Found) for url ({})"},
      {503, "HTTP status server error (503 Service Unavailable) for url ({})"},
      {302, "HTTP status (302 Found) for url ({})"},  // a redirect without a target is no delivery
  };
  for (const auto& c : cases) {
    const std::string base = peer().url("/status/" + std::to_string(c.status));
    std::promise<Result<void>> done;
    commands::bug_report::post_bug_report(
        base, commands::bug_report::bug_report_form("Linux", "id", "{}", "", "d", ""),
        [&done](Result<void> r) { done.set_value(std::move(r)); });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    auto r = f.get();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.status << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.status;
      std::string expected = c.error;
      expected.replace(expected.find("{}"), 2, base + "/api/bug-report");
      EXPECT_EQ(r.error(), expected);
    }
  }
}

TEST(BugReport, UnreachableBeaconIsOneErrorLineAndOneAttempt) {
  const auto dir = run_dir("unreachable");
  const int before = peer().log()["drops"];
  auto run = test_support::run_driver(dir, line(1, "submit_bug_report", {{"description", "d"}}),
                                      "KORVELAN_BEACON_URL='" + peer().drop_url() + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  auto r = replies(run.out);
  ASSERT_EQ(r[1]["ok"], false) << r[1].dump();
  const std::string expected = "error sending request for url (" + peer().drop_url() + "/api/bug-report): ";
  EXPECT_EQ(r[1]["error"].get<std::string>().rfind(expected, 0), 0u) << r[1].dump();
  EXPECT_EQ(count(run.err, "submit_bug_report failed: "), 1u) << run.err;
  EXPECT_EQ(count(run.err, "[ERROR]"), 1u) << run.err;
  EXPECT_EQ(peer().log()["drops"].get<int>() - before, 1);
}

// The beacon goes out once per start, and only when the stored opt-in was exactly "true" at that
// start. Each run ends with a report to a path that waits until the peer has seen a given number
// of beacons (at most 2 s), so a beacon of the run has arrived before the run ends.
TEST(TelemetryBeacon, OncePerStartOnlyAfterOptInWithTheHashedId) {
  const auto dir = run_dir("beacon");
  auto env = [](int beacons) { return "KORVELAN_BEACON_URL='" + peer().url("/hold/" + std::to_string(beacons) + "/b") + "'"; };
  auto report = [](int id) { return line(id, "submit_bug_report", {{"description", "d"}, {"sendLogs", false}}); };
  auto beacons = [] { return peer().records_at("/b/api/telemetry").size(); };

  // No key yet, then a value that is not exactly "true": no beacon.
  auto run = test_support::run_driver(dir, line(1, "set_ui_state", {{"key", "telemetry_opt_in"}, {"value", "TRUE"}}) + report(2), env(1));
  ASSERT_EQ(run.status, 0) << run.err;
  run = test_support::run_driver(dir, line(1, "set_ui_state", {{"key", "telemetry_opt_in"}, {"value", "true"}}) + report(2), env(1));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(beacons(), 0u);

  // Opted in: one beacon per start.
  run = test_support::run_driver(dir, report(1), env(1));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(beacons(), 1u);
  run = test_support::run_driver(dir, report(1), env(2));
  ASSERT_EQ(run.status, 0) << run.err;
  auto got = peer().records_at("/b/api/telemetry");
  ASSERT_EQ(got.size(), 2u);

  const Json& b = got[0];
  EXPECT_EQ(b["method"], "POST");
  const std::string fingerprint = crypto::machine_fingerprint();
  EXPECT_EQ(b["body"], telemetry::beacon_body("0.11.1", telemetry::telemetry_id(fingerprint), telemetry::os_display_name()));
  EXPECT_EQ(b["body"].get<std::string>().find(fingerprint), std::string::npos);
  bool json_type = false;
  for (const auto& h : b["headers"]) json_type |= h[0] == "Content-Type" && h[1] == "application/json";
  EXPECT_TRUE(json_type) << b.dump();
  // The beacon's answer leaves no trace in the log.
  EXPECT_EQ(run.err.find("telemetry"), std::string::npos) << run.err;
}

TEST(UpdateCheck, AnswersOfTheUpdateSite) {
  auto client = *http::Client::create({});
  const std::map<std::string, std::string> bodies = {
      {"newer", R"({"version":"0.12.0","notes":"Faster sends.\nFixes.","pub_date":"2026-12-01"})"},
      {"equal", R"({"version":"0.11.1","notes":"same"})"},
      {"older", R"({"version":"0.9.0","notes":1})"},
      {"obj", "{}"}, {"arr", "[1]"}, {"str", "\"0.12.0\""}, {"num", R"({"version":12})"},
      {"blank", R"({"version":""})"}, {"empty", ""}, {"bad", "{\"version\":"},
  };
  for (const auto& [name, body] : bodies) peer().put("uc-" + name, body);

  struct Case {
    std::string path;
    std::optional<Json> value;  // none: an error
    std::string error;
  } cases[] = {
      {"/json/uc-newer/0.11.1", Json{{"version", "0.12.0"}, {"notes", "Faster sends.\nFixes."}}, ""},
      // The program does not compare versions: an equal or older one is still reported.
      {"/json/uc-equal/0.11.1", Json{{"version", "0.11.1"}, {"notes", "same"}}, ""},
      {"/json/uc-older/0.11.1", Json{{"version", "0.9.0"}, {"notes", ""}}, ""},
      {"/json/uc-obj/0.11.1", Json(nullptr), ""},
      {"/json/uc-arr/0.11.1", Json(nullptr), ""},
      {"/json/uc-str/0.11.1", Json(nullptr), ""},
      {"/json/uc-num/0.11.1", Json(nullptr), ""},
      {"/json/uc-blank/0.11.1", Json(nullptr), ""},
      {"/status/204/x", Json(nullptr), ""},
      {"/status/304/x", std::nullopt, "update check failed: HTTP 304 Not Modified"},
      {"/status/404/x", std::nullopt, "update check failed: HTTP 404 Not Found"},
      {"/status/503/x", std::nullopt, "update check failed: HTTP 503 Service Unavailable"},
      {"/status/599/x", std::nullopt, "update check failed: HTTP 599 <unknown status code>"},
      {"/json/uc-empty/0.11.1", std::nullopt, "error decoding response body"},
      {"/json/uc-bad/0.11.1", std::nullopt, "error decoding response body"},
  };
  for (const auto& c : cases) {
    std::promise<Result<std::optional<commands::updater::UpdateInfo>>> done;
    commands::updater::check_update_at(*client, peer().url(c.path), [&done](auto r) { done.set_value(std::move(r)); });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    auto r = f.get();
    if (c.value) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(*r ? Json(commands::updater::to_json(**r)) : Json(nullptr), *c.value) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.path << ": " << r.error();
    }
  }
  auto unreachable = std::promise<Result<std::optional<commands::updater::UpdateInfo>>>();
  commands::updater::check_update_at(*client, peer().drop_url() + "/u", [&](auto r) { unreachable.set_value(std::move(r)); });
  auto u = unreachable.get_future().get();
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().rfind("error sending request for url (" + peer().drop_url() + "/u): ", 0), 0u) << u.error();
  EXPECT_EQ(commands::updater::update_check_url(), "https://korvelan.app/api/update/linux/x86_64/0.11.1");
}

namespace {

// A scratch copy of a program file, the updater aimed at it, and the events of its downloads.
class UpdaterRun {
 public:
  UpdaterRun(const std::string& manifest, const std::string& pubkey) {
    dir_ = run_dir("updater");
    program_ = dir_ / "korvelan";
    std::ofstream(program_, std::ios::binary) << "the running program";
    ::chmod(program_.c_str(), 0755);
    updater_ = std::make_unique<commands::updater::Updater>(commands::updater::UpdaterConfig{
        peer().url("/json/" + manifest + "/{{target}}/{{arch}}/{{current_version}}"), pubkey, "0.11.1", program_});
  }

  Result<std::optional<commands::updater::UpdateOffer>> check() {
    std::promise<Result<std::optional<commands::updater::UpdateOffer>>> done;
    updater_->check([&done](auto r) { done.set_value(std::move(r)); });
    return wait(done);
  }
  Result<void> download(bool and_install = false) {
    std::promise<Result<void>> done;
    auto progress = [this](const nlohmann::ordered_json& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(Json::parse(e.dump()));
    };
    auto finish = [&done](Result<void> r) { done.set_value(std::move(r)); };
    if (and_install) updater_->download_and_install(progress, finish);
    else updater_->download(progress, finish);
    return wait(done);
  }
  commands::updater::Updater& updater() { return *updater_; }
  std::string program() const { return test_support::read_file(program_); }
  std::size_t files_in_dir() const { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }
  Json events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  template <class R>
  R wait(std::promise<R>& p) {
    auto f = p.get_future();
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    return f.get();
  }
  fs::path dir_;
  fs::path program_;
  std::unique_ptr<commands::updater::Updater> updater_;
  std::mutex mutex_;
  Json events_ = Json::array();
};

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return Json{{"version", version}, {"notes", "Release notes of " + version}, {"pub_date", "2026-12-01T00:00:00Z"},
              {"url", url}, {"signature", signature}}
      .dump();
}

}  // namespace

TEST(Updater, OffersOnlyANewerVersionFromTheFilledInEndpoint) {
  const TestSigner signer;
  peer().put("m-equal", manifest("0.11.1", peer().url("/file/x"), "c2ln"));
  peer().put("m-older", manifest("0.10.9", peer().url("/file/x"), "c2ln"));
  peer().put("m-newer", manifest("0.12.0-beta.1", peer().url("/file/x"), "c2ln"));
  peer().put("m-bad", manifest("next", peer().url("/file/x"), "c2ln"));
  for (const std::string name : {"m-equal", "m-older"}) {
    UpdaterRun run(name, signer.public_key_setting());
    auto r = run.check();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r) << name;
    // Nothing was offered, so nothing can be downloaded.
    EXPECT_EQ(run.download().error(), "no update is offered: check for one first");
  }
  UpdaterRun none("none", signer.public_key_setting());
  EXPECT_EQ(none.check().error(), "update check failed: HTTP 404 Not Found");
  EXPECT_EQ(UpdaterRun("m-bad", "").check().error(), "update check failed: invalid version \"next\"");

  UpdaterRun run("m-newer", signer.public_key_setting());
  auto r = run.check();
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error());
  EXPECT_EQ(Json(commands::updater::to_json(**r)),
            (Json{{"version", "0.12.0-beta.1"}, {"currentVersion", "0.11.1"}, {"notes", "Release notes of 0.12.0-beta.1"},
                  {"date", "2026-12-01T00:00:00Z"}}));
  EXPECT_EQ(peer().records_at("/json/m-newer/linux/x86_64/0.11.1").size(), 1u);
}

TEST(Updater, GoodSignatureInstallsWithProgressAndEveryBadDownloadIsRefused) {
  const TestSigner signer;
  const TestSigner stranger;
  const std::string bytes = random_bytes(300 * 1024 + 17);
  peer().put("prog", bytes);
  peer().put("u-good", manifest("0.12.0", peer().url("/file/prog"), signer.signature_setting(bytes)));
  peer().put("u-legacy", manifest("0.12.0", peer().url("/file/prog"), signer.signature_setting(bytes, false)));
  peer().put("u-stranger", manifest("0.12.0", peer().url("/file/prog"), stranger.signature_setting(bytes)));
  peer().put("u-other", manifest("0.12.0", peer().url("/file/prog"), signer.signature_setting(bytes + "x")));
  peer().put("u-garbage", manifest("0.12.0", peer().url("/file/prog"), "bm90IGEgc2lnbmF0dXJl"));
  peer().put("u-truncated", manifest("0.12.0", peer().url("/truncated/prog"), signer.signature_setting(bytes)));
  peer().put("u-missing", manifest("0.12.0", peer().url("/file/nothing"), signer.signature_setting(bytes)));

  {
    UpdaterRun run("u-good", signer.public_key_setting());
    ASSERT_TRUE(run.check());
    auto d = run.download();
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(run.program(), "the running program");  // a download alone replaces nothing
    const Json events = run.events();
    ASSERT_GE(events.size(), 3u) << events.dump();
    EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"contentLength", bytes.size()}}));
    EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
    std::size_t sum = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress");
      sum += events[i]["chunkLength"].get<std::size_t>();
      EXPECT_EQ(events[i]["downloaded"], sum);
    }
    EXPECT_EQ(sum, bytes.size());
    auto installed = run.updater().install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(run.program(), bytes);
    EXPECT_EQ(run.files_in_dir(), 1u);
    EXPECT_EQ(run.updater().install().error(), "no verified update to install: download it first");
  }
  {
    UpdaterRun run("u-legacy", signer.public_key_setting());
    ASSERT_TRUE(run.check());
    auto d = run.download(true);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(run.program(), bytes);
  }

  struct Case {
    std::string manifest, pubkey, error;
  } cases[] = {
      {"u-stranger", signer.public_key_setting(), "update refused: signature verification failed"},
      {"u-other", signer.public_key_setting(), "update refused: signature verification failed"},
      {"u-garbage", signer.public_key_setting(), "update refused: invalid signature"},
      {"u-truncated", signer.public_key_setting(), "update download failed: "},
      {"u-missing", signer.public_key_setting(), "update download failed: HTTP 404 Not Found"},
      {"u-good", "", "update refused: this build has no update signing key"},
      {"u-good", stranger.public_key_setting(), "update refused: signature verification failed"},
  };
  for (const auto& c : cases) {
    for (bool and_install : {false, true}) {
      UpdaterRun run(c.manifest, c.pubkey);
      ASSERT_TRUE(run.check()) << c.manifest;
      auto d = run.download(and_install);
      ASSERT_FALSE(d) << c.manifest;
      EXPECT_EQ(d.error().rfind(c.error, 0), 0u) << c.manifest << ": " << d.error();
      EXPECT_EQ(run.updater().install().error(), "no verified update to install: download it first") << c.manifest;
      EXPECT_EQ(run.program(), "the running program") << c.manifest;
      EXPECT_EQ(run.files_in_dir(), 1u) << c.manifest;
      const Json events = run.events();
      EXPECT_TRUE((events.empty() || events.back() != Json{{"event", "Finished"}})) << c.manifest;
    }
  }
}

TEST(Updater, ProgramFileThatCannotBeReplacedStaysAsItWas) {
  const TestSigner signer;
  const std::string bytes = random_bytes(1000);
  peer().put("small", bytes);
  peer().put("u-small", manifest("1.0.0", peer().url("/file/small"), signer.signature_setting(bytes)));
  // /proc takes no new file, not even from root.
  commands::updater::Updater updater(commands::updater::UpdaterConfig{
      peer().url("/json/u-small/{{target}}/{{arch}}/{{current_version}}"), signer.public_key_setting(), "0.11.1",
      "/proc/version"});
  std::promise<Result<std::optional<commands::updater::UpdateOffer>>> checked;
  updater.check([&](auto r) { checked.set_value(std::move(r)); });
  auto c = checked.get_future().get();
  ASSERT_TRUE(c && *c);
  std::promise<Result<void>> done;
  updater.download_and_install([](const auto&) {}, [&](Result<void> d) { done.set_value(std::move(d)); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("cannot install the update: cannot write beside /proc/version: ", 0), 0u) << r.error();
}
