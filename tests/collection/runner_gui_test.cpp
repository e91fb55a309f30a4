// The collection runner in the real window, against the local server of run_server.mjs: a person
// runs a folder, sees a row per request as its "collection-run" events arrive, cancels while the
// second request is on the wire, and reads the summary; the rows' colours show in a screenshot.
#include <gtest/gtest.h>

#include <array>

#include <nlohmann/json.hpp>

#include "collection/run_server_window.hpp"
#include "support/gui.hpp"

namespace ts = korvelan::test_support;
using json = nlohmann::json;

// The folder's pre-script raises `seen` before each request. The first request's own test expects
// 2 but sees 1, so exactly one test in that row fails. `seen` reaches 3 because the slow request's
// pre-script ran before the cancel; the third request never starts.
TEST(GuiRunner, RunsAFolderShowsEachResultAndCancels) {
  ts::gui_with_run_server([&](korvelan::shell::Window& win, const std::string& base) {
    auto* w = &win;
    // The base URL is spliced into the script text. `gui_step` returns the script's result as JSON
    // text, waiting up to 60000 ms.
    auto out = json::parse(ts::gui_step(w->view, "const base = '" + base + "';" + R"(
      const ws = Number($('#workspace-picker').value);
      const folder = await inv('create_folder', { name: 'Suite', parentFolderId: null, workspaceId: ws });
      await inv('save_folder_detail', { id: folder.id, doc: '', vars: [],
        preScript: "kz.env.set('seen', String(Number(kz.env.get('seen') || 0) + 1));",
        postScript: "kz.test('status 200', () => kz.expect(kz.response.status).toBe(200));" });
      const add = (name, path, postScript = null) => inv('save_request', { name, method: 'GET', url: base + path,
        headers: [], params: [], folderId: folder.id, workspaceId: ws, postScript });
      await add('first', '/echo', "kz.test('seen twice', () => kz.expect(kz.env.get('seen')).toBe('2'));");
      await add('second', '/echo');
      await add('slow', '/slow?ms=3000');
      await add('third', '/echo');

      $('.section-link[data-view="runner"]').click();
      await waitFor(() => $('#runner-target option[value="' + folder.id + '"]'), 'the folder in the target list');
      $('#runner-target').value = String(folder.id);
      $('#runner-run').click();
      const row = (i) => $('#runner-rows tr[data-index="' + i + '"]');
      await waitFor(() => row(0) && row(0).dataset.phase === 'result', 'the first result');
      await waitFor(() => row(1) && row(1).dataset.phase === 'result', 'the second result');
      await waitFor(() => row(2) && row(2).className === 'running', 'the slow request to start');
      const whileRunning = { cancelShown: !$('#runner-cancel').hidden, runHidden: $('#runner-run').hidden,
                             counts: $('#runner-counts').textContent, status: row(2).children[2].textContent };
      $('#runner-cancel').click();
      await waitFor(() => $('#view-runner').dataset.state === 'done', 'the end of the run');
      await sleep(100);
      // The cells but the time, which is checked apart; the tests cell as one text per test.
      const rows = Array.from($('#runner-rows').children).map((tr) => ({
        cells: Array.from(tr.children).filter((td, i) => i !== 3)
          .map((td) => td.children.length ? Array.from(td.children).map((d) => d.textContent) : td.textContent),
        state: tr.className }));
      const times = Array.from($('#runner-rows').children).map((tr) => tr.children[3].textContent);
      const edge = (i) => { const r = row(i).children[0].getBoundingClientRect(); return [Math.round(r.left + 1), Math.round(r.top + r.height / 2)]; };
      const hits = await inv('run_request', { request: { method: 'GET', url: base + '/hits', headers: [], params: [] }, workspaceId: ws });
      return { whileRunning, rows, times, message: $('#runner-message').textContent, counts: $('#runner-counts').textContent,
               summary: Array.from($('#runner-summary').querySelectorAll('tr')).map((tr) => [tr.children[0].textContent, tr.children[1].textContent]),
               progress: [$('#runner-progress').value, $('#runner-progress').max], hits: hits.body,
               failedEdge: edge(0), okEdge: edge(1), dpr: window.devicePixelRatio, runShown: !$('#runner-run').hidden };
    )", 60000));
    ASSERT_TRUE(out.is_object()) << out.dump();
    // While the slow request is on the wire, Cancel replaces Run, the counts cover the two
    // finished requests, and the status cell shows an ellipsis.
    EXPECT_EQ(out["whileRunning"], json::parse(R"({"cancelShown":true,"runHidden":true,)"
                                               R"("counts":"2/4 requests, 2 tests passed, 1 failed","status":"…"})"))
        << out.dump();
    // The cancelled request gets a dash for status, the error "Request cancelled" and the failed
    // state. The never-started fourth request has no row at all.
    EXPECT_EQ(out["rows"], json::parse(R"([
      {"cells":["1","first","200 OK",["✗ seen twice: Error: Expected \"2\", got \"1\"","✓ status 200"],""],"state":"failed"},
      {"cells":["2","second","200 OK",["✓ status 200"],""],"state":"ok"},
      {"cells":["3","slow","–","","Request cancelled"],"state":"failed"}])"))
        << out.dump(1);
    // The cancel ended the slow request in flight: it has no times.
    ASSERT_EQ(out["times"].size(), 3u) << out.dump();
    // The first two rows carry a time in milliseconds.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(out["times"][i].get<std::string>().ends_with(" ms")) << out.dump();
    EXPECT_EQ(out["times"][2], "");
    // The message and counts both count the cancelled request as done, giving 3 of 4.
    EXPECT_EQ(out["message"], "Cancelled after 3 of 4 requests");
    EXPECT_EQ(out["counts"], "3/4 requests, 2 tests passed, 1 failed");
    // The summary shows the environment after the run, with `seen` at 3.
    EXPECT_EQ(out["summary"], json::parse(R"([["seen","3"]])"));
    EXPECT_EQ(out["progress"], json::parse("[3,4]"));
    EXPECT_EQ(out["hits"], "3");  // the last request never went out
    EXPECT_EQ(out["runShown"], true);

    // The screenshot: a red edge on the row with a failed test, a green one on the passing row.
    ts::GuiShot shot(w->window);
    ASSERT_TRUE(shot.ok());
    // The screenshot is kept in the build tree so the colours can be inspected by eye.
    shot.save(KORVELAN_BINARY_DIR "/tests/collection/runner.png");
    const double dpr = out["dpr"].get<double>();
    // Expected RGB values for the failed row's edge and the passing row's edge.
    const std::array<std::pair<const char*, std::array<int, 3>>, 2> want{{{"failedEdge", {0xff, 0x8a, 0x80}},
                                                                          {"okEdge", {0x8f, 0xd1, 0x8f}}}};
    for (const auto& [key, colour] : want) {
      // Each point lies 1 CSS pixel inside the first cell's left edge, at its vertical middle. It
      // is scaled by `devicePixelRatio` to reach screenshot pixels.
      const int px = static_cast<int>(out[key][0].get<int>() * dpr), py = static_cast<int>(out[key][1].get<int>() * dpr);
      // The point must lie inside the screenshot before its colour is compared.
      ASSERT_TRUE(shot.contains(px, py)) << key;
      EXPECT_TRUE(shot.near(px, py, colour)) << key << " at " << px << "," << py;
    }
  });
}
