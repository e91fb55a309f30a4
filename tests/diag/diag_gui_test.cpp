// "Help & updates" in the real window: a person reads the log preview, sends a report to the
// loopback beacon, sees a failed send's own text, opts in to usage data and checks for updates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/http/http.hpp"
#include "support/child.hpp"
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

}  // namespace

TEST(GuiDiag, ReportUsageDataAndUpdateCheck) {
  std::unique_ptr<ts::Child> node;
  const json ports = ts::start_node_peer(node, "peers/diag_server.mjs");
  ASSERT_TRUE(ports.is_object());
  const std::string base = "http://127.0.0.1:" + std::to_string(ports["http"].get<int>());
  const std::string drop = "http://127.0.0.1:" + std::to_string(ports["drop"].get<int>());
  ::setenv("KORVELAN_BEACON_URL", (base + "/gui").c_str(), 1);

  ts::GuiHome home;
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
    auto client = *korvelan::http::Client::create({});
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

    // The update check answers with a notice, "up to date" or the check's own error text.
    auto update = run(w, R"~(
      click('#update-check');
      await waitFor(() => $('#update-status').dataset.state, 'the check to finish');
      return [$('#update-status').dataset.state, $('#update-status').textContent, $('#update-notice').hidden];)~");
    ASSERT_TRUE(update.is_array()) << update.dump();
    EXPECT_NE(update[1], "Checking…");
    EXPECT_EQ(update[2], update[0] != "offer") << update.dump();

    EXPECT_EQ(ts::gui_step(w.view, kHelpers + "return window.__errors;"), "[]");
  });
  ::unsetenv("KORVELAN_BEACON_URL");
}
