// The sidebar tree in the real window: a person creates a folder and a request in it, fills and
// saves the request (Ctrl+S) and the folder's doc, quits, starts the program again and finds both.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/gui.hpp"

namespace ts = korvelan::test_support;
using json = nlohmann::json;

namespace {

// Every step body runs after this prelude, so it can use these helpers and starts only once the
// page is ready and the tree loaded. waitFor polls up to 400 times, 25 ms apart (about 10 s), and
// throws with its label, so a hang becomes an error naming what never appeared. set fires both
// change and input so listeners on either react. item finds a tree row by its data-kind and
// data-name. rename waits for the rename field, fills it and presses Enter on it.
const std::string kHelpers = R"(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const waitFor = async (fn, what) => {
    for (let i = 0; i < 400; i++) { const v = fn(); if (v) return v; await sleep(25); }
    throw new Error('timed out waiting for ' + what);
  };
  const $ = (sel) => document.querySelector(sel);
  const set = (sel, value) => { const n = $(sel); n.value = value; n.dispatchEvent(new Event('change')); n.dispatchEvent(new Event('input')); };
  const item = (kind, name) => $('#tree-list .tree-item[data-kind="' + kind + '"][data-name="' + name + '"]');
  const rename = async (name) => {
    const input = await waitFor(() => $('#tree-rename'), 'the rename field');
    input.value = name;
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  };
  await waitFor(() => document.body.dataset.ready === '1' && $('#tree').dataset.loaded === '1', 'the tree');
)";

// Parses the script's answer with exceptions off. Text that is not JSON, such as an error message,
// comes back as a JSON string, so the callers' is_object checks fail and print it through dump.
json step(WebKitWebView* view, const std::string& body) {
  const std::string out = ts::gui_run_js(view, kHelpers + body, 30000);
  json v = json::parse(out, nullptr, false);
  return v.is_discarded() ? json(out) : v;
}

// Starts the program, takes its main window and waits for the page's ready flag before running the
// body. An ASSERT failing inside the lambda only leaves the lambda, so result keeps its null value
// and the caller's checks fail on it.
void run_phase(const std::string& body, json& result) {
  ts::gui_run_program([&](korvelan::shell::Shell& s) {
    auto* w = s.window("main");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(ts::gui_wait_until(
        [&] { return ts::gui_run_js(w->view, "return document.body.dataset.ready === '1';") == "true"; }));
    result = step(w->view, body);
  });
}

}  // namespace

TEST(GuiTree, CreateSaveAndReopenAfterARestart) {
  ts::GuiHome home;
  // The first run in a child process, so that the second is a fresh start of the program.
  const pid_t child = ::fork();
  // fork returns -1 when no child could be made.
  ASSERT_GE(child, 0);
  // Child branch: it runs the first program instance and reports only through its exit code.
  if (child == 0) {
    json r;
    run_phase(R"(
      $('#tree-new-folder').click();
      await rename('Users');
      await waitFor(() => item('folder', 'Users'), 'the folder');
      $('#tree-new-request').click();
      await rename('Login');
      const req = await waitFor(() => item('request', 'Login'), 'the request');
      const depth = req.dataset.depth;
      set('#req-method', 'POST');
      set('#req-url', 'https://api.test/login');
      set('#req-body-type', 'json');
      set('#req-body', '{"user":"me"}');
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true }));
      await waitFor(() => $('#tree').dataset.saved === '1', 'the save');
      item('folder', 'Users').click();
      await waitFor(() => !$('#view-folder').hidden && $('#view-folder').dataset.loaded === '1', 'the folder view');
      set('#folder-doc', 'Everything about users');
      $('#folder-save').click();
      await waitFor(() => $('#view-folder').dataset.saved === '1', 'the folder save');
      return { depth, error: $('#toasts').textContent };)",
              r);
    // A depth of 1 shows the request landed one level down, inside the new folder. An empty toast
    // area means no error was shown during the steps.
    const bool good = r.is_object() && r["depth"] == "1" && r["error"] == "";
    if (!good) std::fprintf(stderr, "first run: %s\n", r.dump().c_str());
    // std::_Exit ends the child at once, without atexit handlers or static destructors. Code 3
    // tells the parent this phase failed, and the details are already on stderr.
    std::_Exit(good ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFEXITED is false when the child was ended by a signal rather than by exiting.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the first run failed";

  json r;
  // Second instance, in the parent: it must find the folder, its doc and the request only through
  // what the first instance stored.
  run_phase(R"(
    const folder = await waitFor(() => item('folder', 'Users'), 'the stored folder');
    folder.click();
    await waitFor(() => !$('#view-folder').hidden && $('#view-folder').dataset.loaded === '1', 'the folder view');
    const doc = $('#folder-doc').value;
    const req = await waitFor(() => item('request', 'Login'), 'the stored request');
    req.click();
    await waitFor(() => !$('#view-request').hidden, 'the request panel');
    return { doc, method: $('#req-method').value, url: $('#req-url').value, bodyType: $('#req-body-type').value,
             body: $('#req-body').value, items: $('#tree').dataset.count };)",
            r);
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["doc"], "Everything about users");
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["url"], "https://api.test/login");
  EXPECT_EQ(r["bodyType"], "json");
  EXPECT_EQ(r["body"], "{\"user\":\"me\"}");
  // Dataset values are strings; two items are the one folder plus the one request.
  EXPECT_EQ(r["items"], "2");
}

// A long tree keeps only the rows in view in the page: the rows drawn follow the scrolling, a new
// request at the end is scrolled to for its rename, and a row dropped far from where it was
// lands there.
TEST(GuiTree, LongTreeDrawsTheRowsInView) {
  ts::GuiHome home;
  json r;
  // Saves 400 requests straight through the command bridge, 50 at a time in parallel. ids then
  // holds their names in stored position order, the order the tree shows. inView allows a 1 px
  // margin at both edges. frame waits two animation frames so the tree can redraw after a scroll.
  // The drop aims 2 px above the target's bottom edge so the dragged row goes after it. The loop
  // then polls the stored order up to 200 times, 25 ms apart, until the first request has moved.
  run_phase(R"(
    const inv = (cmd, args) => window.__KORVELAN__.invoke(cmd, args);
    const frame = () => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
    const tree = $('#tree');
    const ws = Number($('#workspace-picker').value);
    for (let i = 0; i < 400; i += 50)
      await Promise.all(Array.from({ length: 50 }, (_, k) => inv('save_request', {
        name: 'Request ' + (i + k), method: 'GET', url: 'http://127.0.0.1:9/' + (i + k), headers: [], params: [],
        folderId: null, workspaceId: ws, bodyType: 'none' })));
    const ids = (await inv('list_requests', { workspaceId: ws })).sort((a, b) => a.position - b.position).map((x) => x.name);
    const out = { count: 0, drawn: 0 };
    // The new request goes last: the tree scrolls to it for the rename.
    $('#tree-new-request').click();
    await rename('Last one');
    const last = await waitFor(() => item('request', 'Last one'), 'the renamed last request');
    const box = tree.getBoundingClientRect();
    const inView = (n) => { const b = n.getBoundingClientRect(); return b.top >= box.top - 1 && b.bottom <= box.bottom + 1; };
    out.lastInView = inView(last);
    out.count = tree.dataset.count;
    out.drawn = document.querySelectorAll('#tree-list .tree-item').length;
    // The top again, then the middle: the rows there are drawn where they show.
    tree.scrollTop = 0;
    await frame();
    out.topDrawn = !!item('request', ids[0]) && inView(item('request', ids[0]));
    out.lastGone = !item('request', 'Last one');
    tree.scrollTop = (tree.scrollHeight - tree.clientHeight) / 2;
    await frame();
    const middle = Array.from(document.querySelectorAll('#tree-list .tree-item')).filter(inView).map((n) => n.dataset.name);
    out.middle = middle.length > 3 && middle.every((n) => Math.abs(ids.indexOf(n) - 200) < 60);
    out.middleOrder = middle.every((n, i) => i === 0 || ids.indexOf(n) === ids.indexOf(middle[i - 1]) + 1);
    // The first request, dragged while it was in view, dropped after a row in the middle.
    tree.scrollTop = 0;
    await frame();
    const dt = new DataTransfer();
    item('request', ids[0]).dispatchEvent(new DragEvent('dragstart', { bubbles: true, dataTransfer: dt }));
    tree.scrollTop = (tree.scrollHeight - tree.clientHeight) / 2;
    await frame();
    const target = Array.from(document.querySelectorAll('#tree-list .tree-item')).find(inView);
    const tb = target.getBoundingClientRect();
    target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt, clientX: tb.left + 5, clientY: tb.bottom - 2 }));
    const targetName = target.dataset.name;
    let order = [];
    for (let k = 0; k < 200; k++) {
      order = (await inv('list_requests', { workspaceId: ws })).sort((a, b) => a.position - b.position).map((x) => x.name);
      if (order[0] !== ids[0]) break;
      await sleep(25);
    }
    out.dropped = order.indexOf(ids[0]) === order.indexOf(targetName) + 1 && order.length === 401;
    return out;)",
            r);
  ASSERT_TRUE(r.is_object()) << r.dump();
  // 401 is the 400 saved requests plus the one created through the button.
  EXPECT_EQ(r["count"], "401");
  EXPECT_TRUE(r["lastInView"]) << r.dump();
  // Far fewer row elements than the 401 items shows that rows out of view are not in the page.
  EXPECT_LT(r["drawn"].get<int>(), 120) << "every row is in the page";
  EXPECT_TRUE(r["topDrawn"]) << r.dump();
  // After scrolling back to the top, the last row must have been taken out of the page.
  EXPECT_TRUE(r["lastGone"]) << r.dump();
  // Half way down the 401 rows sits near index 200. Every visible row must lie within 60 places of
  // it, and more than 3 must be visible.
  EXPECT_TRUE(r["middle"]) << r.dump();
  EXPECT_TRUE(r["middleOrder"]) << r.dump();
  // The drag started at the top, before the scroll to the middle. The first request must now sit
  // right after the drop target, and the count stays 401, so the drop moved it and did not copy
  // it.
  EXPECT_TRUE(r["dropped"]) << r.dump();
}
