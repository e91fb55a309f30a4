// Scripts in the real window: the request panel's pre-request script runs in the engine before
// anything is sent and its failure shows under the URL bar and in the Tests pane; what the scripts
// of a send change is stored; the folder view edits the folder's scripts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "collection/run_server_window.hpp"
#include "support/gui.hpp"

namespace ts = korvelan::test_support;
using json = nlohmann::json;

TEST(GuiScripts, FailingPreScriptStopsTheSend) {
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& win) {
    auto* w = &win;
    auto out = json::parse(ts::gui_step(w->view, R"(
      $('#req-tab-scripts').click();
      $('#req-url').value = 'http://127.0.0.1:9/never';
      $('#req-pre-script').value = "kz.env.set('seen', kz.request.url); throw new Error('stop ' + kz.request.method);";
      $('#req-send').click();
      for (let i = 0; i < 400 && $('#req-error').hidden; i++) await sleep(25);
      return { error: $('#req-error').textContent, hidden: $('#req-error').hidden,
               tests: $('#resp-tests').textContent, testsShown: !$('#resp-tests').hidden,
               sending: !$('#req-cancel').hidden };
    )", 30000));
    const std::string error = out["error"];
    EXPECT_EQ(error.rfind("Pre-script: ", 0), 0u) << out.dump();
    EXPECT_NE(error.find("stop GET"), std::string::npos) << out.dump();
    EXPECT_FALSE(out["hidden"].get<bool>());
    EXPECT_NE(out["tests"].get<std::string>().find("stop GET"), std::string::npos) << out.dump();
    EXPECT_TRUE(out["testsShown"].get<bool>());
    EXPECT_FALSE(out["sending"].get<bool>());
  });
}

// The folder view carries the same script editors as the request panel; what is saved there is
// what the folder shows when it is opened again.
TEST(GuiScripts, FolderScriptEditorsSaveAndReopen) {
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& win) {
    auto* w = &win;
    auto out = json::parse(ts::gui_step(w->view, R"(
      $('#tree-new-folder').click();
      const rename = await waitFor(() => $('#tree-rename'), 'the name field');
      rename.value = 'Auth';
      rename.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
      const item = () => $('.tree-item[data-kind="folder"][data-name="Auth"]');
      await waitFor(item, 'the folder in the tree');
      item().click();
      const view = $('#view-folder');
      await waitFor(() => !view.hidden && view.dataset.loaded === '1', 'the folder view');
      const headings = Array.from(view.querySelectorAll('.scripts h3')).map((h) => h.textContent);
      $('#folder-pre-script').value = "kz.env.set('token', 'abc');\n";
      $('#folder-post-script').value = "kz.test('ok', () => kz.expect(kz.response.status).toBe(200));";
      $('#folder-save').click();
      await waitFor(() => view.dataset.saved === '1', 'the save');
      // Elsewhere and back: the editors show what was stored, not what was typed.
      $('.section-link[data-view="request"]').click();
      $('#folder-pre-script').value = '';
      $('#folder-post-script').value = '';
      delete view.dataset.loaded;
      item().click();
      await waitFor(() => !view.hidden && view.dataset.loaded === '1', 'the folder view again');
      const stored = await inv('get_folder_detail', { id: Number(view.dataset.folder) });
      return { headings, pre: $('#folder-pre-script').value, post: $('#folder-post-script').value,
               stored: [stored.pre_script, stored.post_script], error: $('#folder-error').hidden ? '' : $('#folder-error').textContent };
    )", 40000));
    ASSERT_TRUE(out.is_object()) << out.dump();
    EXPECT_EQ(out["error"], "");
    EXPECT_EQ(out["headings"], json::parse(R"(["Pre-request","Post-response"])"));
    EXPECT_EQ(out["pre"], "kz.env.set('token', 'abc');\n");
    EXPECT_EQ(out["post"], "kz.test('ok', () => kz.expect(kz.response.status).toBe(200));");
    EXPECT_EQ(out["stored"], json::array({out["pre"], out["post"]}));
  });
}

// After Send, the variables the scripts set are stored in the selected environment (a secret
// keeps its flag) and their cookie changes reach the workspace jar: the pre-script's before the
// request goes out, so the server sees them.
TEST(GuiScripts, SendStoresVariablesAndCookieChanges) {
  ts::gui_with_run_server([&](korvelan::shell::Window& win, const std::string& base) {
    auto* w = &win;
    auto out = json::parse(ts::gui_step(w->view, "const base = '" + base + "';" + R"(
      const ws = Number($('#workspace-picker').value);
      const env = await inv('create_environment', { name: 'Dev', workspaceId: ws });
      await inv('save_env_vars', { envId: env.id, vars: [
        { key: 'base', value: base, is_secret: false }, { key: 'tok', value: 's3', is_secret: true }] });
      for (const [domain, path] of [['127.0.0.1', '/'], ['other.example', '/'], ['other.example', '/x']])
        await inv('upsert_cookie', { input: { workspaceId: ws, domain, path, name: 'old', value: '1', secure: false, httpOnly: false } });
      $('#workspace-picker').dispatchEvent(new Event('change'));
      await waitFor(() => $('#env-picker option[value="' + env.id + '"]'), 'the environment in the picker');
      $('#env-picker').value = String(env.id);
      $('#env-picker').dispatchEvent(new Event('change'));
      await sleep(200);
      $('#req-url').value = '{{base}}/echo';
      $('#req-pre-script').value = "kz.env.set('fromPre', 'p1'); kz.cookies.set('pre', 'yes'); kz.cookies.delete('old');";
      $('#req-post-script').value = `
        const sent = kz.response.json().headers.filter((h) => h[0] === 'cookie').map((h) => h[1]).join(';');
        kz.env.set('sentCookies', sent);
        kz.env.set('tok', 'rotated');
        kz.cookies.set('post', 'v', 'api.example.com', '/v1');
        kz.test('pre cookie sent', () => kz.expect(sent).toContain('pre=yes'));
        kz.test('old cookie gone', () => kz.expect(sent).not.toContain('old='));`;
      $('#req-send').click();
      await waitFor(() => $('#view-request').dataset.sent === '1', 'the send');
      const vars = (await inv('list_env_vars', { envId: env.id })).map((v) => [v.key, v.value, v.is_secret]);
      const cookies = (await inv('list_cookies', { workspaceId: ws })).map((c) => [c.domain, c.path, c.name, c.value]);
      cookies.sort();
      return { vars, cookies, status: $('#resp-status').textContent, tests: $('#resp-tests .test-summary')?.textContent,
               errors: Array.from(document.querySelectorAll('#resp-tests .script-error')).map((e) => e.textContent) };
    )", 40000));
    ASSERT_TRUE(out.is_object()) << out.dump();
    EXPECT_EQ(out["status"], "200 OK");
    EXPECT_EQ(out["errors"], json::array());
    EXPECT_EQ(out["tests"], "2 of 2 tests passed") << out.dump();
    EXPECT_EQ(out["vars"], json::parse(R"([["base",")" + base + R"(",false],["tok","rotated",true],)"
                                       R"(["fromPre","p1",false],["sentCookies","pre=yes",false]])"))
        << out.dump();
    // A delete without a domain takes only the cookies of that name the request's host is sent.
    EXPECT_EQ(out["cookies"], json::parse(R"([["127.0.0.1","/","pre","yes"],["api.example.com","/v1","post","v"],)"
                                          R"(["other.example","/","old","1"],["other.example","/x","old","1"]])"))
        << out.dump();
  });
}

// The pre-script of a Send sees the cookies the workspace jar sends to the request's URL: here the
// one a first Send's response stored.
TEST(GuiScripts, PreScriptSeesTheJarCookiesOfTheUrl) {
  ts::gui_with_run_server([&](korvelan::shell::Window& win, const std::string& base) {
    auto* w = &win;
    auto out = json::parse(ts::gui_step(w->view, "const base = '" + base + "';" + R"(
      const view = $('#view-request');
      $('#req-url').value = base + '/login';
      $('#req-send').click();
      await waitFor(() => view.dataset.sent === '1', 'the first send');
      $('#req-url').value = base + '/echo';
      $('#req-pre-script').value = "kz.env.set('preSid', String(kz.cookies.get('sid')));";
      $('#req-post-script').value = "kz.test('cookie', () => kz.expect(kz.env.get('preSid')).toBe('abc'));";
      $('#req-send').click();
      await waitFor(() => view.dataset.sent === '2', 'the second send');
      return { status: $('#resp-status').textContent, tests: $('#resp-tests').textContent };
    )", 40000));
    ASSERT_TRUE(out.is_object()) << out.dump();
    EXPECT_EQ(out["status"], "200 OK");
    EXPECT_NE(out["tests"].get<std::string>().find("1 of 1 tests passed"), std::string::npos) << out.dump();
  });
}
