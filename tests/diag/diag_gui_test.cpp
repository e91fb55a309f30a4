// "Help & updates" in the real window: a person reads the log preview, sends a report to the
// loopback beacon, sees a failed send's own text, opts in to usage data, and checks for updates
// against a loopback update site: the notice with its notes, the download's progress, the
// install into a scratch program file, and a download whose signature does not match refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>

#include <nlohmann/json.hpp>

#include "commands/updater/updater.hpp"
#include "diag/signer.hpp"
#include "platform/http/http.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/gui.hpp"
#include "support/node_peer.hpp"

namespace ts = korvelan::test_support;
using json = nlohmann::json;

namespace {

const std::string kHelpers = std::string(ts::kGuiErrorRecorder) + R"~(
  const check = (sel, on) => { const n = $(sel); n.checked = on; n.dispatchEvent(new Event('change', { bubbles: true })); };
  const edit = (sel, value) => { const n = $(sel); n.value = value; n.dispatchEvent(new Event('input', { bubbles: true })); };
  const sent = async () => {
    click('#report-send');
    await waitFor(() => !$('#report-send').disabled && $('#report-status').textContent !== 'Sending…', 'the report to finish');
    return [$('#report-status').dataset.state, $('#report-status').textContent];
  };
)~";

json run(korvelan::shell::Window& w, const std::string& body) {
  const std::string out = ts::gui_step(w.view, kHelpers + body, 60000);
  json j = json::parse(out, nullptr, false);
  return j.is_discarded() ? json(out) : j;
}

// Stores `bytes` on the loopback site under `name` (served at /file/NAME and /json/NAME/...).
void put(korvelan::http::Client& client, const std::string& base, const std::string& name, const std::string& bytes) {
  korvelan::http::Request req;
  req.method = "POST";
  req.url = base + "/_put/" + name;
  req.body = bytes;
  auto r = korvelan::http::fetch_blocking(client, std::move(req), 1024);
  ASSERT_TRUE(r && r->head.status == 204);
}

std::string offer(const std::string& version, const std::string& url, const std::string& signature) {
  return json{{"version", version}, {"notes", "What is new in " + version}, {"pub_date", "2026-12-01T00:00:00Z"},
              {"url", url}, {"signature", signature}}
      .dump();
}

// Checks for updates, then installs the offer; what the notice and the progress bar showed, and
// every text the status line took on the way.
constexpr const char* kCheckAndInstall = R"~(
  click('#update-check');
  await waitFor(() => $('#update-status').dataset.state === 'offer', 'the offer');
  const shown = {version: $('#update-version').textContent, notes: $('#update-notes').textContent,
                 hidden: $('#update-notice').hidden, status: $('#update-status').textContent};
  const texts = [];
  const seen = new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) texts.push(n.textContent);
  });
  seen.observe($('#update-status'), {childList: true});
  delete $('#update-status').dataset.state;
  click('#update-install');
  await waitFor(() => $('#update-status').dataset.state, 'the install to end');
  for (const r of seen.takeRecords()) for (const n of r.addedNodes) texts.push(n.textContent);
  seen.disconnect();
  const bar = $('#update-progress');
  return {shown, texts, state: $('#update-status').dataset.state, last: $('#update-status').textContent,
          bar: {hidden: bar.hidden, max: bar.max, value: bar.value}, again: !$('#update-install').disabled};)~";

// The new program file the site offers: random bytes, several progress steps long.
const std::string kProgram = [] {
  std::mt19937 gen(11);
  std::string out(300 * 1024 + 5, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}();

}  // namespace

TEST(GuiDiag, ReportUsageDataAndUpdateCheck) {
  std::unique_ptr<ts::Child> node;
  const json ports = ts::start_node_peer(node, "peers/diag_server.mjs");
  ASSERT_TRUE(ports.is_object());
  const std::string base = "http://127.0.0.1:" + std::to_string(ports["http"].get<int>());
  const std::string drop = "http://127.0.0.1:" + std::to_string(ports["drop"].get<int>());
  ::setenv("KORVELAN_BEACON_URL", (base + "/gui").c_str(), 1);

  ts::GuiHome home;
  // The update site offers 0.12.0, signed with a key pair of the test's own; the updater replaces a
  // scratch program file.
  const ts::TestSigner signer;
  auto client = *korvelan::http::Client::create({});
  put(*client, base, "prog", kProgram);
  put(*client, base, "offer", offer("0.12.0", base + "/file/prog", signer.signature_setting(kProgram)));
  const std::filesystem::path program = home.root / "bin/korvelan";
  std::filesystem::create_directories(program.parent_path());
  std::ofstream(program, std::ios::binary) << "the running program";
  ASSERT_TRUE(korvelan::commands::updater::configure_program_updater(
      {.endpoint = base + "/json/offer/{{target}}/{{arch}}/{{current_version}}",
       .pubkey = signer.public_key_setting(),
       .current_version = "0.11.1",
       .program = program}));
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    auto report = run(w, R"~(
      click('.section-link[data-view="diagnostics"]');
      await waitFor(() => !$('#view-diagnostics').hidden && $('#view-diagnostics').dataset.loaded, 'the view');
      const preview = $('#report-log-preview').textContent;
      check('#report-send-logs', false);
      const hiddenWithoutLogs = $('#report-log-preview').hidden;
      check('#report-send-logs', true);
      await waitFor(() => !$('#report-log-preview').hidden, 'the preview again');
      edit('#report-description', 'Send does nothing');
      edit('#report-email', 'me@example.com');
      const first = await sent();
      const cleared = $('#report-description').value;
      return {preview, hiddenWithoutLogs, first, cleared};)~");
    ASSERT_TRUE(report.is_object()) << report.dump();
    EXPECT_NE(report["preview"].get<std::string>().find("starting"), std::string::npos) << report.dump();
    EXPECT_EQ(report["hiddenWithoutLogs"], true);
    EXPECT_EQ(report["first"], json::parse(R"(["sent", "Sent. Thank you."])"));
    EXPECT_EQ(report["cleared"], "");

    // The beacon got what the person typed, and the log with it.
    korvelan::http::Request req;
    req.url = base + "/_log";
    auto log = korvelan::http::fetch_blocking(*client, std::move(req), 64u << 20);
    ASSERT_TRUE(log);
    const json records = json::parse(log->body)["records"];
    ASSERT_EQ(records.size(), 1u) << records.dump();
    std::map<std::string, std::string> parts;
    for (const auto& p : records[0]["parts"]) parts[p["name"]] = p["value"];
    EXPECT_EQ(parts["description"], "Send does nothing");
    EXPECT_EQ(parts["email"], "me@example.com");
    EXPECT_NE(parts["logs"].find("submit_bug_report initiated send_logs=true"), std::string::npos);

    // A beacon that drops the connection: the command's own text, and the form keeps its text.
    ::setenv("KORVELAN_BEACON_URL", drop.c_str(), 1);
    auto failed = run(w, R"~(
      edit('#report-description', 'again');
      const r = await sent();
      return [r[0], r[1], $('#report-description').value];)~");
    ASSERT_TRUE(failed.is_array()) << failed.dump();
    EXPECT_EQ(failed[0], "error");
    EXPECT_EQ(failed[1].get<std::string>().rfind("error sending request for url (" + drop + "/api/bug-report)", 0), 0u)
        << failed.dump();
    EXPECT_EQ(failed[2], "again");

    // Usage data: the box stores the opt-in the next start reads.
    auto usage = run(w, R"~(
      const before = $('#telemetry-opt-in').checked;
      check('#telemetry-opt-in', true);
      await waitFor(() => $('#telemetry-status').textContent === 'Saved', 'the opt-in saved');
      return [before, await inv('get_ui_state', { key: 'telemetry_opt_in' })];)~");
    EXPECT_EQ(usage, json::parse(R"([false, "true"])"));

    // A newer version: its notice and notes, the download's progress, and the install.
    auto installed = run(w, kCheckAndInstall);
    ASSERT_TRUE(installed.is_object()) << installed.dump();
    EXPECT_EQ(installed["shown"], (json{{"version", "0.12.0"}, {"notes", "What is new in 0.12.0"}, {"hidden", false},
                                       {"status", "You have version 0.11.1."}}));
    EXPECT_EQ(installed["state"], "installed") << installed.dump();
    EXPECT_EQ(installed["last"], "Version 0.12.0 is installed. Restart Korvelan to use it.");
    EXPECT_EQ(installed["bar"], (json{{"hidden", false}, {"max", kProgram.size()}, {"value", kProgram.size()}}));
    int downloading = 0;
    for (const auto& t : installed["texts"]) downloading += t.get<std::string>().starts_with("Downloading… ") &&
                                                            t.get<std::string>().ends_with(" KB");
    EXPECT_GE(downloading, 2) << installed["texts"].dump();
    EXPECT_NE(std::find(installed["texts"].begin(), installed["texts"].end(), "Download verified"),
              installed["texts"].end())
        << installed["texts"].dump();
    EXPECT_EQ(ts::read_file(program), kProgram);

    // The next offer is signed for other bytes: refused, the program file as it was.
    put(*client, base, "offer", offer("0.13.0", base + "/file/prog", signer.signature_setting(kProgram + "x")));
    auto refused = run(w, kCheckAndInstall);
    ASSERT_TRUE(refused.is_object()) << refused.dump();
    EXPECT_EQ(refused["shown"]["version"], "0.13.0");
    EXPECT_EQ(refused["state"], "error");
    EXPECT_EQ(refused["last"], "update refused: signature verification failed");
    EXPECT_EQ(refused["again"], true) << "Install can be tried again";
    EXPECT_EQ(ts::read_file(program), kProgram);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(program.parent_path()),
                            std::filesystem::directory_iterator()),
              1)
        << "nothing is left beside the program file";

    EXPECT_EQ(ts::gui_step(w.view, kHelpers + "return window.__errors;"), "[]");
  });
  ::unsetenv("KORVELAN_BEACON_URL");
}
