// Workspaces and environments managed in the real window, end to end: an environment with a
// secret variable is made, picked and used by a send, the secret stays masked; workspaces are
// created, renamed, duplicated, reordered and deleted with the picker following; and a restart
// keeps the edits, the chosen environment and the expanded folders.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "run/run_support.hpp"
#include "support/gui.hpp"

namespace {

using namespace korvelan::test_run;

// Script text placed before every step's body: the error recorder's text first, then the helpers
// the steps share. edit and change set a field's value and fire a bubbling input or change event,
// so the page's own listeners react as they would to typing. closeRename presses Enter with a new
// name, or Escape without one, then waits until the field is gone. pickNewEnvironment creates,
// names, colours and fills an environment, waits for "Saved", picks it and returns to the request
// view. history polls list_history up to 400 times, 25 ms apart (about 10 s), until the workspace
// has at least count entries, and otherwise throws.
const std::string kManageHelpers = std::string(ts::kGuiErrorRecorder) + R"~(
  const edit = (node, value) => { node.value = value; node.dispatchEvent(new Event('input', { bubbles: true })); };
  const change = (node, value) => { node.value = value; node.dispatchEvent(new Event('change', { bubbles: true })); };
  const item = (kind, name) => Array.from(document.querySelectorAll(`.tree-item[data-kind="${kind}"]`)).find((n) => n.dataset.name === name);
  const sentCount = () => Number($('#view-request').dataset.sent || 0);
  const ws = () => Number($('#workspace-picker').value);
  const pickerNames = (sel) => Array.from($(sel).options).map((o) => o.textContent);
  const closeRename = async (name) => {
    const input = await waitFor(() => $('#tree-rename'), 'the rename field');
    if (name !== undefined) input.value = name;
    input.dispatchEvent(new KeyboardEvent('keydown', { key: name === undefined ? 'Escape' : 'Enter', bubbles: true }));
    await waitFor(() => !$('#tree-rename'), 'the rename to end');
  };
  const envRow = (name) => Array.from(document.querySelectorAll('#env-list li[data-id]')).find((n) => n.dataset.name === name);
  const addVar = (key, value, secret) => {
    click('#env-add-var');
    const rows = document.querySelectorAll('#env-vars tr');
    const tr = rows[rows.length - 1];
    edit(tr.querySelector('.var-key'), key);
    edit(tr.querySelector('.var-value'), value);
    if (secret) { const s = tr.querySelector('.var-secret'); s.checked = true; s.dispatchEvent(new Event('change', { bubbles: true })); }
    return tr;
  };
  // An environment made in its view with [key, value, secret] rows and a colour, then picked.
  const pickNewEnvironment = async (name, vars, color = '#3498db') => {
    $('.section-link[data-view="environments"]').click();
    await waitFor(() => $('#view-environments').dataset.loaded === '1', 'the environments view');
    click('#env-new');
    await waitFor(() => envRow('New environment'), 'the new environment');
    change($('#env-name'), name);
    await waitFor(() => envRow(name) && pickerNames('#env-picker').includes(name), 'the environment ' + name);
    change($('#env-color'), color);
    for (const [k, v, secret] of vars) addVar(k, v, secret);
    await waitFor(() => $('#env-save-state').textContent === 'Saved', 'the variables saved');
    change($('#env-picker'), envRow(name).dataset.id);
    await waitFor(() => !$('#env-swatch').classList.contains('env-color-none'), 'the environment picked');
    $('.section-link[data-view="request"]').click();
  };
  const newRequest = async () => {
    click('#tree-new-request');
    await closeRename();
    await waitFor(() => $('#view-request').dataset.loadedId !== '', 'the new request');
  };
  const sendAndWait = async () => {
    const n = sentCount();
    click('#req-send');
    await waitFor(() => sentCount() > n, 'the answer');
    return JSON.parse($('#resp-body').value);
  };
  const addHeader = (key, value) => {
    $('#req-headers .add-row').click();
    const rows = document.querySelectorAll('#req-headers tr');
    edit(rows[rows.length - 1].querySelector('.kv-key'), key);
    edit(rows[rows.length - 1].querySelector('.kv-value'), value);
  };
  const history = async (count) => {
    for (let i = 0; i < 400; i++) {
      const rows = await inv('list_history', { workspaceId: ws(), limit: 10 });
      if (rows.length >= count) return rows;
      await sleep(25);
    }
    throw new Error('timed out waiting for the history');
  };
)~";

// Runs the helpers followed by one test's body as a single script in the window's web view,
// passing 60000 as the limit to ts::gui_step, and returns the script's answer as text. The helpers
// are sent again with every step, so each body can use them without any setup of its own.
std::string step(korvelan::shell::Window& w, const std::string& body) {
  return ts::gui_step(w.view, kManageHelpers + body, 60000);
}

// A value for comparing objects whatever the order of their members (the page's answer keeps none).
nlohmann::json unordered(const json& j) { return nlohmann::json::parse(j.dump()); }
// Both overloads yield nlohmann::json, whose objects keep their members sorted by key. An answer
// and an expected literal with the same members therefore compare equal whatever order each was
// written in. The json overload gets there by dumping and parsing again.
nlohmann::json unordered(const char* text) { return nlohmann::json::parse(text); }

// Parses a step's answer with exceptions turned off. When the text is not JSON, parse returns a
// discarded value and the raw text comes back as a JSON string instead, so the callers' is_object
// assertion fails and prints that text.
json run(korvelan::shell::Window& w, const std::string& body) {
  const std::string out = step(w, body);
  json j = json::parse(out, nullptr, false);
  return j.is_discarded() ? json(out) : j;
}

// The environment is built through its view, picked in the title bar and used by one send. The
// URL's limit query and an X-Token header refer to its two variables, and a later send adds
// {{nope}} to reach the unresolved-variable warning.
TEST(GuiManage, EnvironmentWithASecretIsPickedUsedAndMasked) {
  const std::string url = peer().http_url("/echo?limit={{limit}}");
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    auto shown = run(w, R"~(
      $('.section-link[data-view="environments"]').click();
      await waitFor(() => $('#view-environments').dataset.loaded === '1', 'the environments view');
      click('#env-new');
      await waitFor(() => envRow('New environment'), 'the new environment');
      change($('#env-name'), 'Staging');
      await waitFor(() => envRow('Staging') && pickerNames('#env-picker').includes('Staging'), 'the rename in the list and the picker');
      change($('#env-color'), '#2ecc71');
      await waitFor(() => envRow('Staging').querySelector('.env-color-4'), 'the colour');
      addVar('limit', '7', false);
      const secretRow = addVar('token', 's3cret', true);
      const masked = secretRow.querySelector('.var-value').type;
      secretRow.querySelector('.var-reveal').click();
      const revealed = secretRow.querySelector('.var-value').type;
      secretRow.querySelector('.var-reveal').click();
      await waitFor(() => $('#env-save-state').textContent === 'Saved', 'the variables saved');
      const envId = Number($('#view-environments').dataset.env);
      const storedVars = await inv('list_env_vars', { envId });
      // Pick it in the title bar: the picker shows its colour.
      change($('#env-picker'), String(envId));
      await waitFor(() => $('#env-swatch').classList.contains('env-color-4'), 'the picker colour');
      const option = Array.from($('#env-picker').options).find((o) => o.textContent === 'Staging');
      const optionColors = [getComputedStyle(option).backgroundColor, getComputedStyle($('#env-picker').options[0]).backgroundColor];
      // A request using both variables.
      $('.section-link[data-view="request"]').click();
      click('#tree-new-request');
      await closeRename();
      edit($('#req-url'), ')~" + url + R"~(');
      click('#req-tab-headers');
      $('#req-headers .add-row').click();
      edit($('#req-headers .kv-key'), 'X-Token');
      edit($('#req-headers .kv-value'), '{{token}}');
      const chips = Array.from(document.querySelectorAll('#req-vars .var-chip')).map((c) => [c.dataset.name, c.dataset.resolved, c.title]);
      const n = sentCount();
      click('#req-send');
      await waitFor(() => sentCount() > n, 'the answer');
      const e = JSON.parse($('#resp-body').value);
      // An unknown variable is warned about before the send.
      edit($('#req-url'), $('#req-url').value + '&x={{nope}}');
      const m = sentCount();
      click('#req-send');
      await waitFor(() => !$('#req-warn').hidden, 'the warning');
      const warning = $('#req-warn-text').textContent;
      click('#req-warn-cancel');
      await waitFor(() => sentCount() > m, 'the cancelled send');
      return { masked, revealed, storedVars: storedVars.map((v) => [v.key, v.value, v.is_secret]), chips, optionColors,
               url: e.url, token: (e.headers.find((h) => h[0] === 'x-token') || [])[1], warning,
               stillMasked: document.querySelector('#env-vars tr[data-key="token"] .var-value').type };)~");
    // A non-object means the script ended with text rather than its result object. Stopping here
    // keeps the checks below from indexing members that are absent.
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    // The secret's value input is a password field when added, a text field after one click on
    // reveal, and masked again after the second click. stillMasked is read after both sends, so it
    // also shows that the mask survives them.
    EXPECT_EQ(shown["masked"], "password");
    EXPECT_EQ(shown["revealed"], "text");
    EXPECT_EQ(shown["stillMasked"], "password");
    // The picker's option of the environment shows its colour; "No environment" shows none.
    EXPECT_EQ(shown["optionColors"], json::parse(R"~(["rgb(46, 204, 113)","rgb(12, 19, 26)"])~"));
    // The store keeps the secret's value as typed, flagged by is_secret, and lists the variables
    // in the order they were added.
    EXPECT_EQ(shown["storedVars"], json::parse(R"~([["limit","7",false],["token","s3cret",true]])~"));
    // The echo peer reports the path and query it received, so this shows {{limit}} replaced by
    // the value 7 on the wire.
    EXPECT_EQ(shown["url"], "/echo?limit=7");
    // The script looks the header up by the lower-case name x-token, as the echo reports it. Its
    // value is the secret's real value, so masking applies only in the editor, not to what is
    // sent.
    EXPECT_EQ(shown["token"], "s3cret");
    // The editor marks both references resolved; the secret's value is not shown on hover.
    EXPECT_EQ(shown["chips"][0], json::parse(R"~(["limit","true","7"])~"));
    // Dataset values are strings, so resolution is compared with "true". chips[1] is the token
    // reference from the header, listed after the URL's limit.
    EXPECT_EQ(shown["chips"][1][1], "true");
    // The chip's title must not contain the secret value anywhere. Only its absence is checked, so
    // any other wording passes.
    EXPECT_EQ(shown["chips"][1][2].get<std::string>().find("s3cret"), std::string::npos) << shown.dump();
    // Only the undefined name is listed, and the text ends with a space. The script then waits for
    // data-sent to rise after Cancel, so a cancelled send still advances that counter.
    EXPECT_EQ(shown["warning"], "Unresolved variables: nope. ");

    // Duplicate, reorder and delete (the dialog first cancelled, then confirmed).
    auto managed = run(w, R"~(
      $('.section-link[data-view="environments"]').click();
      await waitFor(() => envRow('Staging'), 'the list');
      envRow('Staging').click();
      await waitFor(() => $('#env-name').value === 'Staging', 'the editor');
      click('#env-duplicate');
      await waitFor(() => envRow('Staging (2)'), 'the copy');
      const copyVars = (await inv('list_env_vars', { envId: Number(envRow('Staging (2)').dataset.id) })).map((v) => v.key);
      click('#env-up');
      await waitFor(() => $('#env-list li[data-id]').dataset.name === 'Staging (2)', 'the new order');
      const order = (await inv('list_environments', { workspaceId: ws() })).map((e) => e.name);
      click('#env-delete');
      click('#confirm-cancel');
      await sleep(100);
      const kept = !!envRow('Staging (2)');
      click('#env-delete');
      const text = $('#confirm-text').textContent;
      click('#confirm-ok');
      await waitFor(() => !envRow('Staging (2)') && !pickerNames('#env-picker').includes('Staging (2)'), 'the delete');
      return { copyVars, order, kept, text, picker: pickerNames('#env-picker'), errors: window.__errors };)~");
    ASSERT_TRUE(managed.is_object()) << managed.dump();
    // Duplicating copies the variables too: list_env_vars on the copy returns both keys in their
    // original order.
    EXPECT_EQ(managed["copyVars"], json::parse(R"~(["limit","token"])~"));
    // One press of env-up puts the copy, named with the " (2)" suffix, before the original in the
    // stored order, not only in the list on screen.
    EXPECT_EQ(managed["order"], json::parse(R"~(["Staging (2)","Staging"])~"));
    // The first delete was cancelled, and after a 100 ms pause the copy is still listed.
    EXPECT_EQ(managed["kept"], true);
    // The confirmation names the environment and counts its variables: 2 here, because the copy
    // holds limit and token.
    EXPECT_EQ(managed["text"], "Delete the environment \"Staging (2)\" with its 2 variables?");
    // The confirmed delete removes the copy from the title-bar picker, leaving "No environment"
    // and the original.
    EXPECT_EQ(managed["picker"], json::parse(R"~(["No environment","Staging"])~"));
    // window.__errors is read from the page at the end of the script. An empty array means nothing
    // was recorded there during the whole management sequence.
    EXPECT_EQ(managed["errors"], json::array());
  });
}

// A secret used in the query, a header, the body and the bearer token goes out with its value,
// while the history entry keeps "{{token}}"; an entry reopens with its auth, and a literal secret
// of the auth (a basic password typed in) is not kept at all.
TEST(GuiManage, SecretValuesStayOutOfHistoryAndAnEntryReopensWithItsAuth) {
  // {{token}} appears here in the query, and the script also puts it into a header, the text body
  // and the bearer token, so all four places are checked in one send.
  const std::string url = peer().http_url("/echo?limit={{limit}}&key={{token}}");
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    auto shown = run(w, R"~(
      await pickNewEnvironment('Vault', [['limit', '7', false], ['token', 's3cret', true]]);
      await newRequest();
      edit($('#req-url'), ')~" + url + R"~(');
      click('#req-tab-headers');
      addHeader('X-Token', '{{token}}');
      set('#req-body-type', 'text');
      edit($('#req-body'), 't={{token}}&n={{limit}}');
      set('#req-auth-type', 'bearer');
      edit($('#req-auth-fields [data-field="token"]'), '{{token}}');
      const e = await sendAndWait();
      const header = (name) => (e.headers.find((h) => h[0] === name) || [])[1];
      const wire = { url: e.url, token: header('x-token'), auth: header('authorization'), body: e.body };
      // The same request with a basic password typed in.
      set('#req-auth-type', 'basic');
      edit($('#req-auth-fields [data-field="username"]'), 'ann');
      edit($('#req-auth-fields [data-field="password"]'), 'pw-literal');
      await sendAndWait();
      const rows = await history(2);
      // (two entries of one second have no set order: each is found by its auth)
      const entry = (type) => rows.find((h) => h.request_headers.includes(`"type":"${type}"`));
      const stored = Object.fromEntries(['bearer', 'basic'].map((t) => [t, entry(t) && { url: entry(t).url, headers: JSON.parse(entry(t).request_headers), body: entry(t).request_body }]));
      // Reopening each entry restores its auth.
      const reopen = async (id) => {
        $('.section-link[data-view="history"]').click();
        const li = await waitFor(() => $(`#history-list .history-item[data-id="${id}"]`), 'the entry');
        li.click();
        await waitFor(() => document.body.dataset.view === 'request' && $('#view-request').dataset.loadedId === '', 'the entry opened');
        const fields = {};
        for (const n of document.querySelectorAll('#req-auth-fields [data-field]')) fields[n.dataset.field] = n.value;
        return { type: $('#req-auth-type').value, fields, headers: Array.from(document.querySelectorAll('#req-headers tr')).map((tr) => tr.querySelector('.kv-key').value + ': ' + tr.querySelector('.kv-value').value) };
      };
      const bearer = await reopen(entry('bearer').id);
      const basic = await reopen(entry('basic').id);
      return { wire, stored, bearer, basic, leaked: rows.some((h) => [h.url, h.request_headers, h.request_body, h.error].some((t) => (t || '').includes('s3cret') || (t || '').includes('pw-literal'))) };)~");
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    // All four places go out with the secret's real value and with limit resolved to 7. unordered
    // makes the comparison ignore the member order the page built.
    EXPECT_EQ(unordered(shown["wire"]), unordered(R"~({"url":"/echo?limit=7&key=s3cret","token":"s3cret","auth":"Bearer s3cret","body":"t=s3cret&n=7"})~"));
    // leaked is true if the url, request_headers, request_body or error of any history row
    // contains the secret value or the literal basic password.
    EXPECT_EQ(shown["leaked"], false) << shown.dump();
    // The first send used bearer auth. Its entry is found by the "type":"bearer" text in its
    // stored headers, because two entries within one second have no set order.
    const auto& older = shown["stored"]["bearer"];
    // The stored URL resolves the plain variable to 7 but keeps the secret as the {{token}}
    // reference.
    EXPECT_EQ(older["url"], peer().http_url("/echo?limit=7&key={{token}}"));
    EXPECT_EQ(older["body"], "t={{token}}&n=7");
    // Stored headers are a JSON array of [name, value] pairs, including the Content-Type that the
    // text body type adds. One object holding the auth settings comes last.
    EXPECT_EQ(unordered(older["headers"]), unordered(R"~([["X-Token","{{token}}"],["Content-Type","text/plain"],{"auth":{"token":"{{token}}","type":"bearer"}}])~"));
    // The basic entry keeps the username but stores the typed password as an empty string.
    EXPECT_EQ(unordered(shown["stored"]["basic"]["headers"].back()), unordered(R"~({"auth":{"password":"","type":"basic","username":"ann"}})~"));
    EXPECT_EQ(shown["bearer"]["type"], "bearer");
    // Reopening the bearer entry restores the token field with the reference, not the value. The
    // entry opens as a request with an empty loadedId, not as a saved request.
    EXPECT_EQ(unordered(shown["bearer"]["fields"]), unordered(R"~({"token":"{{token}}"})~"));
    // The reopened header rows include the stored Content-Type row, so it comes back as an
    // ordinary header.
    EXPECT_EQ(shown["bearer"]["headers"], json::parse(R"~(["X-Token: {{token}}","Content-Type: text/plain"])~"));
    EXPECT_EQ(shown["basic"]["type"], "basic");
    // The password was never stored, so the reopened basic auth shows it empty.
    EXPECT_EQ(unordered(shown["basic"]["fields"]), unordered(R"~({"username":"ann","password":""})~"));
    ts::gui_expect_no_console_errors(w.view);
  });
}

// "{{name}}" is marked inside the URL, header and body fields, resolved or not; hovering a mark
// shows the value, a secret masked.
TEST(GuiManage, VariablesAreMarkedInTheFieldsWithTheirValueOnHover) {
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    // Marks are read from each field's enclosing .hl-field as [name, resolved, text]. hover fires
    // a mousemove at a mark's centre on the field itself and returns the field's title, so the
    // tooltip follows the pointer position.
    auto shown = run(w, R"~(
      await pickNewEnvironment('Marks', [['limit', '7', false], ['token', 's3cret', true]]);
      await newRequest();
      edit($('#req-url'), 'http://127.0.0.1:9/items?limit={{limit}}&x={{ nope }}');
      click('#req-tab-headers');
      addHeader('X-Token', '{{token}}');
      click('#req-tab-body');
      set('#req-body-type', 'json');
      edit($('#req-body'), '{"n": {{limit}}}');
      await $('#req-body').editor.ready(); // (the editor is made when it first shows)
      const marksOf = (field) => Array.from(field.closest('.hl-field').querySelectorAll('.var-mark')).map((m) => [m.dataset.name, m.dataset.resolved, m.textContent]);
      // Hovering the middle of a mark puts its text in the field's tooltip.
      const hover = (field, name) => {
        const m = Array.from(field.closest('.hl-field').querySelectorAll('.var-mark')).find((n) => n.dataset.name === name);
        const r = m.getBoundingClientRect();
        field.dispatchEvent(new MouseEvent('mousemove', { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true }));
        return field.title;
      };
      const url = $('#req-url');
      const value = Array.from(document.querySelectorAll('#req-headers .kv-value')).find((n) => n.value === '{{token}}');
      const body = $('#req-body');
      click('#req-tab-headers');
      const headerTitle = hover(value, 'token');
      click('#req-tab-body');
      const bodyTitle = hover(body, 'limit');
      const urlBefore = marksOf(url);
      const nopeTitle = hover(url, 'nope');
      // A later edit redraws the marks.
      edit(url, url.value.replace('{{ nope }}', '{{token}}'));
      return { url: marksOf(url), header: marksOf(value), body: marksOf(body), urlTitles: [hover(url, 'limit'), hover(url, 'token')],
               headerTitle, bodyTitle, urlBefore, nopeTitle };)~");
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    // Before the edit the URL has two marks. The name is trimmed to "nope" while the mark's text
    // keeps the spaces, and it is unresolved because neither the environment nor the folders
    // define it.
    EXPECT_EQ(shown["urlBefore"], json::parse(R"~([["limit","true","{{limit}}"],["nope","false","{{ nope }}"]])~"));
    // An unresolved mark's tooltip says where the name was looked for.
    EXPECT_EQ(shown["nopeTitle"], "Not defined in the environment or the folders");
    // After {{ nope }} is replaced by {{token}}, the marks are drawn again and the URL now holds
    // two resolved ones.
    EXPECT_EQ(shown["url"], json::parse(R"~([["limit","true","{{limit}}"],["token","true","{{token}}"]])~"));
    // The header value field is marked too, and its reference resolves against the picked
    // environment.
    EXPECT_EQ(shown["header"], json::parse(R"~([["token","true","{{token}}"]])~"));
    // The JSON body editor, awaited through ready(), marks {{limit}} inside the body.
    EXPECT_EQ(shown["body"], json::parse(R"~([["limit","true","{{limit}}"]])~"));
    // A plain variable's tooltip is its value, both in the URL and in the body.
    EXPECT_EQ(shown["urlTitles"][0], "7");
    EXPECT_EQ(shown["bodyTitle"], "7");
    // For the secret, in the URL and in the header, the tooltip must mention "secret" and must not
    // contain the value.
    for (const auto& masked : {shown["urlTitles"][1], shown["headerTitle"]}) {
      EXPECT_NE(masked.get<std::string>().find("secret"), std::string::npos) << shown.dump();
      EXPECT_EQ(masked.get<std::string>().find("s3cret"), std::string::npos) << shown.dump();
    }
    ts::gui_expect_no_console_errors(w.view);
  });
}

TEST(GuiManage, WorkspacesAreCreatedRenamedDuplicatedReorderedAndDeleted) {
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    auto shown = run(w, R"~(
      $('.section-link[data-view="workspaces"]').click();
      await waitFor(() => $('#view-workspaces').dataset.loaded === '1', 'the workspaces view');
      const first = pickerNames('#workspace-picker');
      click('#ws-new');
      await waitFor(() => pickerNames('#workspace-picker').includes('New workspace'), 'the new workspace in the picker');
      const selectedNew = $('#workspace-picker').selectedOptions[0].textContent;
      const input = await waitFor(() => $('#ws-list li[data-name="New workspace"] .ws-name'), 'the new workspace in the list');
      change(input, 'Team');
      await waitFor(() => pickerNames('#workspace-picker').includes('Team') && $('#ws-list li[data-name="Team"]'), 'the rename in the picker and the list');
      $('#ws-list li[data-name="Team"] [data-action="duplicate"]').click();
      await waitFor(() => pickerNames('#workspace-picker').includes('Team (2)') && $('#ws-list li[data-name="Team (2)"]'), 'the copy');
      const selectedCopy = $('#workspace-picker').selectedOptions[0].textContent;
      $('#ws-list li[data-name="Team (2)"] [data-action="up"]').click();
      await waitFor(() => pickerNames('#workspace-picker').indexOf('Team (2)') < pickerNames('#workspace-picker').indexOf('Team'), 'the new order');
      const order = pickerNames('#workspace-picker');
      $('#ws-list li[data-name="Team (2)"] [data-action="delete"]').click();
      const text = $('#confirm-text').textContent;
      click('#confirm-ok');
      await waitFor(() => !pickerNames('#workspace-picker').includes('Team (2)'), 'the delete');
      return { first, selectedNew, selectedCopy, order, text, after: pickerNames('#workspace-picker'),
               current: $('#workspace-picker').selectedOptions[0].textContent, errors: window.__errors };)~");
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    // A fresh home starts with exactly one workspace. Its name is taken from the page instead of
    // being fixed here.
    ASSERT_EQ(shown["first"].size(), 1u) << shown.dump();
    const std::string original = shown["first"][0];
    // Creating a workspace also selects it in the picker, and duplicating selects the copy.
    EXPECT_EQ(shown["selectedNew"], "New workspace");
    EXPECT_EQ(shown["selectedCopy"], "Team (2)");
    // One press of up on the copy moves it above Team but not above the first workspace.
    EXPECT_EQ(shown["order"], json::array({original, "Team (2)", "Team"}));
    // The workspace confirmation lists everything deleted with it, where the environment's
    // confirmation counted variables instead.
    EXPECT_EQ(shown["text"], "Delete the workspace \"Team (2)\" with all its folders, requests, environments and variables?");
    // After the delete only the first workspace and Team remain.
    EXPECT_EQ(shown["after"], json::array({original, "Team"}));
    EXPECT_EQ(shown["errors"], json::array());
  });
}

// One start of the program in a child process (so that the next is a fresh start); the step's
// answer goes to stderr when it is not true. `until_closed`: the step closes the window, and the
// run ends once the window is gone.
// How the first run of a restart test ends: it leaves the window open, the page closes it, or the
// window manager asks it to close (the shell hands that to the page first).
enum class Ending { open, page_closes, window_manager_closes };

// Forks so the program runs in a child process that ends before the next start. The child runs the
// helpers and body in the main window only when that window exists and its page is ready, so
// otherwise out stays empty and counts as a failure. With window_manager_closes, a "true" answer
// is followed by gtk_window_close, which asks the window to close as a window manager's close
// request does. With either closing ending, the child then waits for the main window to disappear.
void run_phase_in_child(const std::string& body, Ending ending = Ending::open) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string out;
    ts::gui_run_program([&](korvelan::shell::Shell& s) {
      auto* w = s.window("main");
      if (w && ts::gui_page_ready(w->view)) out = ts::gui_step(w->view, kManageHelpers + body, 60000);
      if (ending == Ending::window_manager_closes && out == "true") gtk_window_close(w->window);
      if (ending != Ending::open && out == "true" && !ts::gui_wait_until([&] { return s.window("main") == nullptr; }))
        out = "the window stayed open";
    });
    const bool good = out == "true";
    if (!good) std::fprintf(stderr, "first run: %s\n", out.c_str());
    // The child leaves through std::_Exit, which skips the atexit handlers and static destructors
    // of its forked copy of the test process. It exits 0 when the step answered "true" and 3 for
    // any other result.
    std::_Exit(good ? 0 : 3);
  }
  // The parent waits for that child and fails the test unless it exited normally with 0. The
  // reason for a failure appears only on the child's stderr.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the first run failed";
}

// The first start runs in a child. The second runs in this process under the same GuiHome, so
// whatever it sees came from what the first start stored.
TEST(GuiManage, RestartKeepsEditsTheChosenEnvironmentAndExpandedFolders) {
  ts::GuiHome home;
  run_phase_in_child(R"~(
    $('.section-link[data-view="environments"]').click();
    await waitFor(() => $('#view-environments').dataset.loaded === '1', 'the environments view');
    click('#env-new');
    await waitFor(() => envRow('New environment'), 'the environment');
    change($('#env-name'), 'Prod');
    await waitFor(() => pickerNames('#env-picker').includes('Prod'), 'the picker');
    change($('#env-picker'), String(envRow('Prod').dataset.id));
    await waitFor(() => $('#env-picker').selectedOptions[0].textContent === 'Prod', 'the choice');
    $('.section-link[data-view="request"]').click();
    click('#tree-new-folder');
    await closeRename('Kept');
    item('folder', 'Kept').click();
    click('#tree-new-request');
    await closeRename('Inside');
    await waitFor(() => item('request', 'Inside'), 'the request in the folder');
    const url = $('#req-url');
    url.focus();
    edit(url, 'https://api.test/kept?q=1');
    set('#req-method', 'PUT');
    // No Ctrl+S: the edits are stored as they are made.
    await waitFor(() => $('#req-save-state').textContent === 'Saved', 'the save');
    return window.__errors.length === 0;)~");

  // The second start waits for the tree and for the picker to show Prod, then clicks Inside. That
  // request must be visible without Kept being opened, so the folder's expanded state came back as
  // well.
  json r;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    r = run(w, R"~(
      await waitFor(() => $('#tree').dataset.loaded === '1', 'the tree');
      const env = await waitFor(() => $('#env-picker').selectedOptions[0].textContent === 'Prod' && 'Prod', 'the chosen environment');
      const visible = await waitFor(() => item('request', 'Inside'), 'the request in the expanded folder');
      visible.click();
      await waitFor(() => $('#req-url').value !== '', 'the request');
      return { env, url: $('#req-url').value, method: $('#req-method').value, errors: window.__errors };)~");
  });
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["env"], "Prod");
  // The URL and method were typed with no Ctrl+S and awaited only as "Saved", then read back here
  // after the restart.
  EXPECT_EQ(r["url"], "https://api.test/kept?q=1");
  EXPECT_EQ(r["method"], "PUT");
  EXPECT_EQ(r["errors"], json::array());
}

// What was typed a moment before a close is stored in the views that save as they are edited (a
// folder's documentation, an environment's variable), whichever way the window is closed.
void expect_edits_kept_through_close(Ending ending) {
  // Each call creates its own ts::GuiHome for the two starts it runs.
  ts::GuiHome home;
  // With page_closes the step clicks #btn-close itself after recording clean. With
  // window_manager_closes the script adds nothing, and the child closes the window through GTK
  // once the step answers true.
  const std::string closer = ending == Ending::page_closes ? "click('#btn-close');" : "";
  // The last edits, the folder documentation and then the variable's value "us", get no wait for a
  // saved state before the close. The restart therefore shows whether they were stored in time.
  run_phase_in_child(R"~(
    await waitFor(() => $('#tree').dataset.loaded === '1', 'the tree');
    $('.section-link[data-view="environments"]').click();
    await waitFor(() => $('#view-environments').dataset.loaded === '1', 'the environments view');
    click('#env-new');
    await waitFor(() => envRow('New environment'), 'the environment');
    addVar('region', 'eu', false);
    await waitFor(() => $('#env-save-state').textContent === 'Saved', 'the variable saved');
    $('.section-link[data-view="request"]').click();
    click('#tree-new-folder');
    await closeRename('Docs');
    item('folder', 'Docs').click();
    await waitFor(() => document.body.dataset.view === 'folder', 'the folder view');
    await waitFor(() => $('#view-folder').dataset.loaded === '1', 'the folder fields');
    edit($('#folder-doc'), '# Written just before closing');
    $('.section-link[data-view="environments"]').click();
    const value = await waitFor(() => $('#env-vars tr[data-key="region"] .var-value'), 'the variable row');
    edit(value, 'us');
    const clean = window.__errors.length === 0;)~" + closer + "return clean;", ending);

  json r;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    // The second start reads the folder detail and the variables through inv, from the store
    // rather than from the fields. envs[0] is the one environment the first start made.
    r = run(w, R"~(
      await waitFor(() => $('#tree').dataset.loaded === '1', 'the tree');
      const folder = await waitFor(() => item('folder', 'Docs'), 'the folder');
      const envs = await inv('list_environments', { workspaceId: ws() });
      return { doc: (await inv('get_folder_detail', { id: Number(folder.dataset.id) })).doc,
               vars: (await inv('list_env_vars', { envId: envs[0].id })).map((v) => [v.key, v.value]) };)~");
    ts::gui_expect_no_console_errors(w.view);
  });
  ASSERT_TRUE(r.is_object()) << r.dump();
  // The documentation typed just before the close is stored in full.
  EXPECT_EQ(r["doc"], "# Written just before closing");
  // The variable holds "us", the value typed last, and not "eu", the value saved earlier.
  EXPECT_EQ(r["vars"], json::parse(R"~([["region","us"]])~"));
}

// The page's own close button ends the first start.
TEST(GuiManage, ClosingTheWindowStoresTheEditsJustMade) { expect_edits_kept_through_close(Ending::page_closes); }

// GTK's close request ends the first start, and the shell hands it to the page first.
TEST(GuiManage, ClosingFromTheWindowManagerStoresTheEditsJustMade) {
  expect_edits_kept_through_close(Ending::window_manager_closes);
}

// At 1000 x 700 every view's main controls are inside the window and not covered, and nothing
// makes the page scroll sideways.
TEST(GuiManage, MainViewsAreReachableAt1000x700) {
  const std::string url = peer().http_url("/echo");
  ts::GuiHome home;
  ts::gui_with_main_window([&](korvelan::shell::Window& w) {
    // gtk_window_resize is a request the window may apply later, so the test waits until the page
    // reports 1000 x 700 before it checks the layout.
    gtk_window_resize(w.window, 1000, 700);
    ASSERT_TRUE(ts::gui_wait_until(
        [&] { return ts::gui_run_js(w.view, "return innerWidth === 1000 && innerHeight === 700;") == "true"; }))
        << "the window did not take the size";
    // unreachable returns one message per failing selector: missing, zero size, outside the
    // viewport, or covered when elementFromPoint at its centre hits neither the element, something
    // inside it, nor something containing it. Each good selector gives null, which the filter
    // drops.
    auto shown = run(w, R"~(
      // What is wrong with each selector's element: missing, hidden, outside the window or covered at its centre.
      const unreachable = (sels) => sels.map((sel) => {
        const n = $(sel);
        if (!n) return sel + ': missing';
        const r = n.getBoundingClientRect();
        const box = [r.left, r.top, r.right, r.bottom].map(Math.round).join(',');
        if (r.width === 0 || r.height === 0) return sel + ': hidden';
        if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return `${sel}: outside at ${box}`;
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (hit && (n === hit || n.contains(hit) || hit.contains(n))) return null;
        return `${sel}: covered by ${hit ? hit.tagName + '#' + hit.id + '.' + hit.className : 'nothing'} at ${box}`;
      }).filter(Boolean);
      const out = {};
      const sections = Array.from(document.querySelectorAll('.section-link')).map((b) => `.section-link[data-view="${b.dataset.view}"]`);
      await waitFor(() => $('#tree').dataset.loaded === '1', 'the tree');
      await newRequest();
      edit($('#req-url'), ')~" + url + R"~(');
      await sendAndWait();
      out.request = unreachable(['#workspace-picker', '#env-picker', '#btn-min', '#btn-max', '#btn-close', '#tree-search',
        '#tree-new-folder', '#tree-new-request', '#req-method', '#req-url', '#req-send', '#req-save-state', '#resp-status',
        ...['params', 'headers', 'body', 'auth', 'scripts', 'settings'].map((t) => '#req-tab-' + t),
        ...['body', 'headers', 'cookies', 'tests', 'events'].map((t) => '#resp-tab-' + t), ...sections]);
      click('#req-tab-headers');
      click('#req-tab-auth');
      out.auth = unreachable(['#req-auth-type']);
      click('#req-tab-body');
      out.body = unreachable(['#req-body-type']);
      $('.section-link[data-view="environments"]').click();
      await waitFor(() => $('#view-environments').dataset.loaded === '1', 'the environments view');
      click('#env-new');
      await waitFor(() => envRow('New environment') && $('#env-name').value === 'New environment', 'the environment in the editor');
      out.environments = unreachable(['#env-new', '#env-name', '#env-color', '#env-duplicate', '#env-up', '#env-down', '#env-delete', '#env-add-var']);
      $('.section-link[data-view="workspaces"]').click();
      await waitFor(() => $('#view-workspaces').dataset.loaded === '1', 'the workspaces view');
      out.workspaces = unreachable(['#ws-new', '#ws-list li[data-name] [data-action="delete"]']);
      $('.section-link[data-view="runner"]').click();
      out.runner = unreachable(['#runner-target', '#runner-run']);
      $('.section-link[data-view="history"]').click();
      await waitFor(() => $('#history-list .history-item'), 'the history');
      out.history = unreachable(['#history-clear', '#history-list .history-item']);
      $('.section-link[data-view="cookies"]').click();
      out.cookies = unreachable(['#cookies-add', '#cookies-clear-all']);
      $('.section-link[data-view="certificates"]').click();
      out.certificates = unreachable(['#certs-add']);
      out.sideways = document.documentElement.scrollWidth > innerWidth;
      return out;)~");
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    // An empty list for a view means every control checked there was present, visible, inside the
    // window and not covered.
    for (const char* view : {"request", "auth", "body", "environments", "workspaces", "runner", "history", "cookies", "certificates"})
      EXPECT_EQ(shown[view], json::array()) << view;
    // sideways is true when the document is wider than the window, which would make the page
    // scroll horizontally.
    EXPECT_EQ(shown["sideways"], false);
    ts::gui_expect_no_console_errors(w.view);
  });
}

}  // namespace
