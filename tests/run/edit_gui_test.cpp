// Editing and sending in the real window as a person does it: edits are stored as they are made
// and before a switch or a send, fast typing followed at once by Send loses nothing, each request
// keeps its own response, the body kind puts its Content-Type among the headers, and a single send
// applies the folder variables and scripts the way a collection run does.
#include <gtest/gtest.h>

#include "run/run_support.hpp"
#include "support/gui.hpp"

#include <thread>

namespace {

using namespace korvelan::test_run;

// Page-side helpers of these tests: console errors are recorded from the first step on; typeInto
// types a text key by key (keydown, the character at the caret, input, keyup) with a pause.
const std::string kEditHelpers = std::string(ts::kGuiErrorRecorder) + R"~(
  const typeInto = async (sel, text, ms = 0) => {
    const n = $(sel);
    n.focus();
    for (const ch of text) {
      n.dispatchEvent(new KeyboardEvent('keydown', { key: ch, bubbles: true }));
      n.setRangeText(ch, n.selectionStart, n.selectionEnd, 'end');
      n.dispatchEvent(new InputEvent('input', { bubbles: true, data: ch, inputType: 'insertText' }));
      n.dispatchEvent(new KeyboardEvent('keyup', { key: ch, bubbles: true }));
      if (ms) await sleep(ms);
    }
  };
  const edit = (node, value) => { node.value = value; node.dispatchEvent(new Event('input', { bubbles: true })); };
  const item = (kind, name) => Array.from(document.querySelectorAll(`.tree-item[data-kind="${kind}"]`)).find((n) => n.dataset.name === name);
  const sentCount = () => Number($('#view-request').dataset.sent || 0);
  const sendAndWait = async () => { const n = sentCount(); click('#req-send'); await waitFor(() => sentCount() > n, 'the answer'); };
  const echo = () => JSON.parse($('#resp-body').value);
  // A new request in the tree (in the selected folder), its rename closed.
  const newRequest = async () => {
    const before = document.querySelectorAll('.tree-item[data-kind="request"]').length;
    click('#tree-new-request');
    const input = await waitFor(() => $('#tree-rename'), 'the rename field');
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await waitFor(() => !$('#tree-rename') && document.querySelectorAll('.tree-item[data-kind="request"]').length > before, 'the new request');
    return Number($('#view-request').dataset.loadedId);
  };
  const newFolder = async (name) => {
    click('#tree-new-folder');
    const input = await waitFor(() => $('#tree-rename'), 'the rename field');
    input.value = name;
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await waitFor(() => !$('#tree-rename') && item('folder', name), 'the folder ' + name);
    return Number(item('folder', name).dataset.id);
  };
  const stored = async (id) => (await inv('list_requests', { workspaceId: Number($('#workspace-picker').value) })).find((r) => r.id === id);
)~";

std::string step(korvelan::shell::Window& w, const std::string& body, int timeout_ms = 60000) {
  return ts::gui_step(w.view, kEditHelpers + body, timeout_ms);
}

json run(korvelan::shell::Window& w, const std::string& body) {
  const std::string out = step(w, body);
  json j = json::parse(out, nullptr, false);
  if (j.is_discarded()) return json(out);
  return j;
}

TEST(GuiEdit, EditsAreStoredAsTheyAreMadeAndBeforeASwitchOrASend) {
  const std::string url = peer().http_url("/echo?a=1");
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    // Edits of several tabs, then at once a click on a folder and back: nothing is lost.
    auto shown = run(w, R"~(
      await waitFor(() => $('#tree').dataset.loaded === '1', 'the tree');
      const id = await newRequest();
      await newFolder('Other');
      await typeInto('#req-url', ')~" + url + R"~(');
      set('#req-auth-type', 'bearer');
      edit($('#req-auth-fields [data-field="token"]'), 'tok-123');
      click('#req-tab-headers');
      $('#req-headers .add-row').click();
      const row = document.querySelectorAll('#req-headers tr');
      edit(row[row.length - 1].querySelector('.kv-key'), 'X-Kept');
      edit(row[row.length - 1].querySelector('.kv-value'), 'yes');
      edit($('#req-timeout'), '4321');
      const during = $('#req-save-state').textContent;
      item('folder', 'Other').click();
      await waitFor(() => document.body.dataset.view === 'folder', 'the folder view');
      item('request', 'New request').click();
      await waitFor(() => document.body.dataset.view === 'request', 'the request view');
      const r = await stored(id);
      return { during, state: $('#req-save-state').textContent, url: $('#req-url').value, auth: $('#req-auth-type').value,
               token: $('#req-auth-fields [data-field="token"]').value, timeout: $('#req-timeout').value,
               header: Array.from(document.querySelectorAll('#req-headers .kv-key')).some((n) => n.value === 'X-Kept'),
               stored: { url: r.url, auth: r.auth, timeout: r.timeout_ms, headers: r.headers } };)~");
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_EQ(shown["during"], "Unsaved changes");
    EXPECT_EQ(shown["state"], "Saved");
    EXPECT_EQ(shown["url"], url);
    EXPECT_EQ(shown["auth"], "bearer");
    EXPECT_EQ(shown["token"], "tok-123");
    EXPECT_EQ(shown["timeout"], "4321");
    EXPECT_EQ(shown["header"], true);
    EXPECT_EQ(shown["stored"]["url"], url);
    EXPECT_EQ(shown["stored"]["auth"]["token"], "tok-123");
    EXPECT_EQ(shown["stored"]["timeout"], 4321);
    EXPECT_NE(shown["stored"]["headers"].dump().find("X-Kept"), std::string::npos) << shown.dump();

    // An edit followed at once by Send is stored too, and the tree shows the new method.
    auto sent = run(w, R"~(
      set('#req-method', 'POST');
      edit($('#req-url'), $('#req-url').value + '&b=2');
      await sendAndWait();
      await waitFor(() => $('#req-save-state').textContent === 'Saved', 'the save');
      const id = Number($('#view-request').dataset.loadedId);
      const r = await stored(id);
      await waitFor(() => item('request', 'New request').querySelector('.tree-method').textContent === 'POST', 'the tree method');
      return { url: r.url, method: r.method, echoed: echo().url };)~");
    ASSERT_TRUE(sent.is_object()) << sent.dump();
    EXPECT_EQ(sent["url"], url + "&b=2");
    EXPECT_EQ(sent["method"], "POST");
    EXPECT_EQ(sent["echoed"], "/echo?a=1&b=2");
    ts::gui_expect_no_console_errors(w.view);
  });
}

TEST(GuiEdit, FortyCharactersTypedFastThenSendAreAllSentShownAndStored) {
  const std::string url = peer().http_url("/echo?fast=");
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    auto shown = run(w, R"~(
      await waitFor(() => $('#tree').dataset.loaded === '1', 'the tree');
      const id = await newRequest();
      edit($('#req-url'), ')~" + url + R"~(');
      const typed = 'abcdefghijklmnopqrstuvwxyz0123456789ABCD';
      await typeInto('#req-url', typed, 10);
      click('#req-send');
      await waitFor(() => sentCount() > 0, 'the answer');
      await waitFor(() => $('#req-save-state').textContent === 'Saved', 'the save');
      const r = await stored(id);
      return { len: typed.length, echoed: echo().url, field: $('#req-url').value, stored: r.url };)~");
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    const std::string typed = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    EXPECT_EQ(shown["len"], 40);
    EXPECT_EQ(shown["echoed"], "/echo?fast=" + typed);
    EXPECT_EQ(shown["field"], url + typed);
    EXPECT_EQ(shown["stored"], url + typed);
    ts::gui_expect_no_console_errors(w.view);
  });
}

TEST(GuiEdit, EachRequestKeepsItsOwnResponse) {
  const std::string url = peer().http_url("/echo?which=first");
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    auto shown = run(w, R"~(
      await waitFor(() => $('#tree').dataset.loaded === '1', 'the tree');
      const first = await newRequest();
      edit($('#req-url'), ')~" + url + R"~(');
      click('#req-tab-scripts');
      edit($('#req-post-script'), "kz.test('first only', () => kz.expect(1).toBe(1));");
      await sendAndWait();
      const firstStatus = $('#resp-status').textContent;
      const second = await newRequest();
      const fresh = { status: $('#resp-status').textContent, body: $('#resp-body').value,
                      tests: $('#resp-tests').textContent };
      Array.from(document.querySelectorAll('.tree-item[data-kind="request"]')).find((n) => Number(n.dataset.id) === first).click();
      await waitFor(() => Number($('#view-request').dataset.loadedId) === first, 'the first request');
      return { firstStatus, fresh, back: { status: $('#resp-status').textContent, url: echo().url, tests: $('#resp-tests').textContent } };)~");
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_EQ(shown["firstStatus"], "200 OK");
    EXPECT_EQ(shown["fresh"]["status"], "");
    EXPECT_EQ(shown["fresh"]["body"], "No response yet");
    EXPECT_EQ(shown["fresh"]["tests"].get<std::string>().find("first only"), std::string::npos) << shown.dump();
    EXPECT_EQ(shown["back"]["status"], "200 OK");
    EXPECT_EQ(shown["back"]["url"], "/echo?which=first");
    EXPECT_NE(shown["back"]["tests"].get<std::string>().find("first only"), std::string::npos) << shown.dump();
    ts::gui_expect_no_console_errors(w.view);
  });
}

TEST(GuiEdit, BodyKindPutsItsContentTypeAmongTheHeaders) {
  const std::string url = peer().http_url("/echo");
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    auto shown = run(w, R"~(
      await waitFor(() => $('#tree').dataset.loaded === '1', 'the tree');
      await newRequest();
      set('#req-method', 'POST');
      edit($('#req-url'), ')~" + url + R"~(');
      const headerRows = () => Array.from(document.querySelectorAll('#req-headers tr'))
        .map((tr) => [tr.querySelector('.kv-key').value, tr.querySelector('.kv-value').value, tr.querySelector('.kv-on').checked]);
      const sentType = () => (echo().headers.find((h) => h[0] === 'content-type') || [null, null])[1];
      const out = {};
      set('#req-body-type', 'json');
      edit($('#req-body'), '{"a": 1}');
      out.jsonRows = headerRows();
      await sendAndWait();
      out.json = { type: sentType(), body: echo().body };
      set('#req-body-type', 'urlencoded');
      const ue = $('#req-urlencoded');
      ue.querySelector('.add-row').click();
      ue.querySelector('.add-row').click();
      const ur = ue.querySelectorAll('tr');
      edit(ur[0].querySelector('.kv-key'), 'q');
      edit(ur[0].querySelector('.kv-value'), 'a b&c');
      edit(ur[1].querySelector('.kv-key'), 'n');
      edit(ur[1].querySelector('.kv-value'), '1');
      await sendAndWait();
      out.urlencoded = { rows: headerRows(), type: sentType(), body: echo().body };
      set('#req-body-type', 'form-data');
      const f = $('#req-form');
      f.querySelector('.add-row').click();
      edit(f.querySelector('.kv-key'), 'field');
      edit(f.querySelector('.kv-value'), 'value1');
      await sendAndWait();
      out.form = { rows: headerRows(), type: sentType(), body: echo().body };
      // A Content-Type the user turned off is not sent.
      set('#req-body-type', 'text');
      edit($('#req-body'), 'plain words');
      const on = Array.from(document.querySelectorAll('#req-headers tr')).find((tr) => tr.querySelector('.kv-key').value === 'Content-Type').querySelector('.kv-on');
      on.checked = false;
      on.dispatchEvent(new Event('change', { bubbles: true }));
      await sendAndWait();
      out.off = { type: sentType(), body: echo().body };
      set('#req-body-type', 'none');
      out.noneRows = headerRows();
      return out;)~");
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_EQ(shown["jsonRows"], json::parse(R"~([["Content-Type","application/json",true]])~"));
    EXPECT_EQ(shown["json"]["type"], "application/json");
    EXPECT_EQ(shown["json"]["body"], "{\"a\": 1}");
    EXPECT_EQ(shown["urlencoded"]["rows"], json::parse(R"~([["Content-Type","application/x-www-form-urlencoded",true]])~"));
    EXPECT_EQ(shown["urlencoded"]["type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(shown["urlencoded"]["body"], "q=a+b%26c&n=1");
    // A multipart form takes its Content-Type with the boundary from the HTTP client.
    EXPECT_EQ(shown["form"]["rows"], json::array());
    EXPECT_EQ(shown["form"]["type"].get<std::string>().rfind("multipart/form-data; boundary=", 0), 0u) << shown.dump();
    EXPECT_NE(shown["form"]["body"].get<std::string>().find("name=\"field\"\r\n\r\nvalue1"), std::string::npos) << shown.dump();
    EXPECT_TRUE(shown["off"]["type"].is_null()) << shown.dump();
    EXPECT_EQ(shown["off"]["body"], "plain words");
    // Back to no body: the row holding a kind's value goes.
    EXPECT_EQ(shown["noneRows"], json::array());
    ts::gui_expect_no_console_errors(w.view);
  });
}

TEST(GuiEdit, SingleSendAppliesFolderVariablesAndScriptsAsARunDoes) {
  const std::string url = peer().http_url("/echo?limit={{limit}}&base={{base}}");
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    auto shown = run(w, R"~(
      await waitFor(() => $('#tree').dataset.loaded === '1', 'the tree');
      const top = await newFolder('Top');
      const leaf = await newFolder('Leaf');
      const got = await inv('list_folders', { workspaceId: Number($('#workspace-picker').value) });
      const leafRow = got.find((f) => f.id === leaf);
      await inv('save_folder_detail', { id: top, doc: '', vars: [{ key: 'limit', value: '1', is_secret: false }, { key: 'base', value: 'top', is_secret: false }],
        preScript: "kz.env.set('trail', 'top');", postScript: "kz.test('top post', () => kz.expect(1).toBe(1));" });
      await inv('save_folder_detail', { id: leaf, doc: '', vars: [{ key: 'limit', value: '5', is_secret: false }],
        preScript: "kz.env.set('trail', kz.env.get('trail') + '-leaf');", postScript: "kz.test('leaf post', () => kz.expect(1).toBe(1));" });
      item('folder', 'Leaf').click();
      await waitFor(() => document.body.dataset.view === 'folder', 'the folder view');
      await newRequest();
      edit($('#req-url'), ')~" + url + R"~(');
      click('#req-tab-headers');
      $('#req-headers .add-row').click();
      edit($('#req-headers .kv-key'), 'X-Trail');
      edit($('#req-headers .kv-value'), '{{trail}}');
      click('#req-tab-scripts');
      edit($('#req-post-script'), "kz.test('request post', () => kz.expect(kz.response.status).toBe(200));");
      await sendAndWait();
      const e = echo();
      const tests = Array.from(document.querySelectorAll('#resp-tests li.test')).map((n) => n.textContent);
      // The runner, given the same request, agrees.
      return { parent: leafRow.parent_folder_id === top, url: e.url, trail: (e.headers.find((h) => h[0] === 'x-trail') || [])[1],
               tests, error: $('#req-error').hidden ? '' : $('#req-error').textContent };)~");
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_EQ(shown["parent"], true);
    EXPECT_EQ(shown["error"], "");
    EXPECT_EQ(shown["url"], "/echo?limit=5&base=top");
    EXPECT_EQ(shown["trail"], "top-leaf");
    ASSERT_EQ(shown["tests"].size(), 3u) << shown.dump();
    EXPECT_NE(shown["tests"][0].get<std::string>().find("request post"), std::string::npos);
    EXPECT_NE(shown["tests"][1].get<std::string>().find("leaf post"), std::string::npos);
    EXPECT_NE(shown["tests"][2].get<std::string>().find("top post"), std::string::npos);
    ts::gui_expect_no_console_errors(w.view);
  });
}


TEST(GuiEdit, DeletingAsksInADialogThatStaysUntilAnswered) {
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    auto shown = run(w, R"~(
      await waitFor(() => $('#tree').dataset.loaded === '1', 'the tree');
      const id = await newRequest();
      const li = () => document.querySelector(`.tree-item[data-kind="request"][data-id="${id}"]`);
      const del = li().querySelector('[data-action="delete"]');
      const at = del.getBoundingClientRect();
      del.click();
      await waitFor(() => $('#confirm'), 'the dialog');
      await sleep(2500);
      const open = !!$('#confirm');
      // A second click where the delete button was lands on the dialog's backdrop, not on a delete.
      const hit = document.elementFromPoint(at.left + at.width / 2, at.top + at.height / 2);
      const hitIsBackdrop = hit === $('#confirm');
      const text = $('#confirm-text').textContent;
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      await sleep(200);
      const kept = !!li() && !!(await stored(id));
      li().querySelector('[data-action="delete"]').click();
      (await waitFor(() => $('#confirm-ok'), 'the dialog')).click();
      await waitFor(() => !li(), 'the deleted item');
      return { open, hitIsBackdrop, text, kept, gone: !(await stored(id)) };)~");
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_EQ(shown["open"], true);
    EXPECT_EQ(shown["hitIsBackdrop"], true);
    EXPECT_EQ(shown["text"], "Delete the request \"New request\"?");
    EXPECT_EQ(shown["kept"], true);
    EXPECT_EQ(shown["gone"], true);
    ts::gui_expect_no_console_errors(w.view);
  });
}

TEST(GuiEdit, HistoryEntryOpensWithItsQueryAndSavesUnderItsAddress) {
  const std::string base = peer().http_url("/echo");
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    auto shown = run(w, R"~(
      await waitFor(() => $('#tree').dataset.loaded === '1', 'the tree');
      await newRequest();
      edit($('#req-url'), ')~" + base + R"~(');
      click('#req-tab-params');
      $('.pane[data-pane="Params"] .add-row').click();
      edit($('.pane[data-pane="Params"] .kv-key'), 'page');
      edit($('.pane[data-pane="Params"] .kv-value'), '2 of 3');
      await sendAndWait();
      const ws = Number($('#workspace-picker').value);
      for (let i = 0; i < 200 && !(await inv('list_history', { workspaceId: ws, limit: 5 })).length; i++) await sleep(25);
      $('.section-link[data-view="history"]').click();
      const entry = await waitFor(() => $('#history-list .history-item'), 'the history entry');
      entry.click();
      await waitFor(() => document.body.dataset.view === 'request', 'the request view');
      const opened = { url: $('#req-url').value, selected: document.querySelectorAll('.tree-item.selected, .tree-item.open').length };
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true }));
      await waitFor(() => $('#req-save-state').textContent === 'Saved' && $('#view-request').dataset.loadedId !== '', 'the save');
      const rows = await inv('list_requests', { workspaceId: ws });
      return { opened, names: rows.map((r) => r.name), urls: rows.map((r) => r.url) };)~");
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_EQ(shown["opened"]["url"], base + "?page=2+of+3");
    EXPECT_EQ(shown["opened"]["selected"], 0);
    ASSERT_EQ(shown["names"].size(), 2u) << shown.dump();
    const std::string host = base.substr(7, base.size() - 7 - 5);
    EXPECT_EQ(shown["names"][1], "GET " + host + "/echo") << shown.dump();
    EXPECT_EQ(shown["urls"][1], base + "?page=2+of+3");
    ts::gui_expect_no_console_errors(w.view);
  });
}

TEST(GuiEdit, ResponseCookiesAndRepeatedHeadersShowOneLineEach) {
  const std::string url = peer().http_url("/set-cookie");
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    auto shown = run(w, R"~(
      await waitFor(() => $('#tree').dataset.loaded === '1', 'the tree');
      await newRequest();
      edit($('#req-url'), ')~" + url + R"~(');
      await sendAndWait();
      click('#resp-tab-cookies');
      const cookies = Array.from(document.querySelectorAll('#resp-cookies tr.cookie-set')).map((tr) => [tr.dataset.name, tr.children[1].textContent]);
      const setCookieRows = Array.from(document.querySelectorAll('#resp-headers tr')).filter((tr) => tr.children[0].textContent === 'set-cookie').length;
      return { cookies, setCookieRows };)~");
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_EQ(shown["setCookieRows"], 6);
    ASSERT_EQ(shown["cookies"].size(), 6u) << shown.dump();
    EXPECT_EQ(shown["cookies"][0], json::parse(R"~(["sid","abc"])~"));
    EXPECT_EQ(shown["cookies"][5], json::parse(R"~(["attrs","v"])~"));
    ts::gui_expect_no_console_errors(w.view);
  });
}

TEST(GuiEdit, EventStreamShowsFirstByteAndTotalTimeAndItsGrowingSize) {
  const std::string url = peer().http_url("/sse?key=gui-time");
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    std::thread release([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(3500));
      peer().release("gui-time");
    });
    auto shown = run(w, R"~(
      await waitFor(() => $('#tree').dataset.loaded === '1', 'the tree');
      await newRequest();
      edit($('#req-url'), ')~" + url + R"~(');
      const n = sentCount();
      click('#req-send');
      await waitFor(() => document.querySelectorAll('#resp-events li').length > 0, 'the first event');
      await sleep(300);
      const during = $('#resp-size').textContent;
      await waitFor(() => sentCount() > n, 'the end of the stream');
      return { during, time: $('#resp-time').textContent, size: $('#resp-size').textContent };)~");
    release.join();
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_NE(shown["during"].get<std::string>().find("so far"), std::string::npos) << shown.dump();
    const std::string time = shown["time"];
    const auto total_at = time.find("total ");
    ASSERT_NE(total_at, std::string::npos) << time;
    EXPECT_EQ(time.rfind("first byte ", 0), 0u) << time;
    EXPECT_GE(std::stoi(time.substr(total_at + 6)), 1500) << time;
    EXPECT_LT(std::stoi(time.substr(11)), 1500) << time;
    ts::gui_expect_no_console_errors(w.view);
  });
}


TEST(GuiEdit, SmallerFaultsOfTheWindow) {
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    auto shown = run(w, R"~(
      await waitFor(() => $('#tree').dataset.loaded === '1', 'the tree');
      await newRequest();
      const out = {};
      out.authLabels = Array.from($('#req-auth-type').options).map((o) => o.textContent);
      set('#req-auth-type', 'oauth2');
      const fields = () => Array.from(document.querySelectorAll('#req-auth-fields [data-field]')).map((n) => n.dataset.field);
      out.codeFields = fields();
      set('#req-auth-grant', 'client_credentials');
      out.clientFields = fields();
      const menu = (node) => { const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true }); node.dispatchEvent(ev); return ev.defaultPrevented; };
      out.menuOnPage = menu($('#sidebar'));
      out.menuInField = menu($('#req-url'));
      out.dupGlyph = !!$('.tree-item [data-action="duplicate"] .dup-glyph');
      out.band = !!$('#band');
      await waitFor(() => $('#system').dataset.loaded === '1', 'the system facts');
      out.facts = Array.from(document.querySelectorAll('#system dt')).map((n) => n.textContent.toLowerCase());
      click('.section-link[data-view="certificates"]');
      await waitFor(() => $('#view-certificates').dataset.loaded, 'the certificate view');
      click('#certs-add');
      set('#certs-form [name=host]', 'api.test');
      set('#certs-form [name=certPath]', 'relative/cert.pem');
      set('#certs-form [name=keyPath]', '/abs/key.pem');
      $('#certs-form button[type=submit]').click();
      out.certError = await waitFor(() => $('#certs-error').textContent, 'the refusal');
      out.browse = document.querySelectorAll('#certs-form .browse').length;
      return out;)~");
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_EQ(shown["authLabels"], json::parse(R"~(["No auth","Bearer token","API key","Basic auth","OAuth 2.0"])~"));
    EXPECT_NE(shown["codeFields"].dump().find("auth_url"), std::string::npos);
    EXPECT_EQ(shown["clientFields"].dump().find("auth_url"), std::string::npos) << shown.dump();
    EXPECT_EQ(shown["clientFields"].dump().find("redirect_uri"), std::string::npos) << shown.dump();
    EXPECT_NE(shown["clientFields"].dump().find("token_url"), std::string::npos);
    EXPECT_EQ(shown["menuOnPage"], true);
    EXPECT_EQ(shown["menuInField"], false);
    EXPECT_EQ(shown["dupGlyph"], true);
    EXPECT_EQ(shown["band"], false);
    int os_rows = 0;
    for (const auto& f : shown["facts"]) os_rows += f == "os" ? 1 : 0;
    EXPECT_EQ(os_rows, 1) << shown.dump();
    EXPECT_EQ(shown["certError"], "Certificate file: give the absolute path (starting with /)");
    EXPECT_EQ(shown["browse"], 3);
    ts::gui_expect_no_console_errors(w.view);
  });
}


TEST(GuiEdit, ParamsTableAndUrlQueryFollowEachOther) {
  const std::string base = peer().http_url("/echo");
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    auto shown = run(w, R"~(
      await waitFor(() => $('#tree').dataset.loaded === '1', 'the tree');
      const id = await newRequest();
      const rows = () => Array.from(document.querySelectorAll('.pane[data-pane="Params"] tr'))
        .map((tr) => [tr.querySelector('.kv-key').value, tr.querySelector('.kv-value').value, tr.querySelector('.kv-on').checked]);
      await typeInto('#req-url', ')~" + base + R"~(?a=1&b=x+y');
      const fromUrl = rows();
      click('#req-tab-params');
      const tr = document.querySelectorAll('.pane[data-pane="Params"] tr');
      edit(tr[1].querySelector('.kv-value'), 'z&w');
      const afterEdit = $('#req-url').value;
      const on = tr[0].querySelector('.kv-on');
      on.checked = false;
      on.dispatchEvent(new Event('change', { bubbles: true }));
      const afterOff = $('#req-url').value;
      await sendAndWait();
      await waitFor(() => $('#req-save-state').textContent === 'Saved', 'the save');
      const r = await stored(id);
      return { fromUrl, afterEdit, afterOff, rows: rows(), echoed: echo().url, storedUrl: r.url, storedParams: r.params };)~");
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_EQ(shown["fromUrl"], json::parse(R"~([["a","1",true],["b","x y",true]])~"));
    EXPECT_EQ(shown["afterEdit"], base + "?a=1&b=z%26w");
    EXPECT_EQ(shown["afterOff"], base + "?b=z%26w");
    EXPECT_EQ(shown["rows"], json::parse(R"~([["a","1",false],["b","z&w",true]])~"));
    EXPECT_EQ(shown["echoed"], "/echo?b=z%26w");
    EXPECT_EQ(shown["storedUrl"], base + "?b=z%26w");
    EXPECT_NE(shown["storedParams"].dump().find("\"a\""), std::string::npos) << shown.dump();
    ts::gui_expect_no_console_errors(w.view);
  });
}

}  // namespace
