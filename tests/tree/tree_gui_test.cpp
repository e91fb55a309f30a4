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

json step(WebKitWebView* view, const std::string& body) {
  const std::string out = ts::gui_run_js(view, kHelpers + body, 30000);
  json v = json::parse(out, nullptr, false);
  return v.is_discarded() ? json(out) : v;
}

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
  ASSERT_GE(child, 0);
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
    const bool good = r.is_object() && r["depth"] == "1" && r["error"] == "";
    if (!good) std::fprintf(stderr, "first run: %s\n", r.dump().c_str());
    std::_Exit(good ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the first run failed";

  json r;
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
  EXPECT_EQ(r["items"], "2");
}
