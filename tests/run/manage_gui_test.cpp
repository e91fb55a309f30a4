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

const std::string kManageHelpers = ts::kGuiErrorRecorder + R"~(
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
)~";

std::string step(korvelan::shell::Window& w, const std::string& body) {
  return ts::gui_step(w.view, kManageHelpers + body, 60000);
}

json run(korvelan::shell::Window& w, const std::string& body) {
  const std::string out = step(w, body);
  json j = json::parse(out, nullptr, false);
  return j.is_discarded() ? json(out) : j;
}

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
      const e = JSON.parse($('#resp-body').textContent);
      // An unknown variable is warned about before the send.
      edit($('#req-url'), $('#req-url').value + '&x={{nope}}');
      const m = sentCount();
      click('#req-send');
      await waitFor(() => !$('#req-warn').hidden, 'the warning');
      const warning = $('#req-warn-text').textContent;
      click('#req-warn-cancel');
      await waitFor(() => sentCount() > m, 'the cancelled send');
      return { masked, revealed, storedVars: storedVars.map((v) => [v.key, v.value, v.is_secret]), chips,
               url: e.url, token: (e.headers.find((h) => h[0] === 'x-token') || [])[1], warning,
               stillMasked: document.querySelector('#env-vars tr[data-key="token"] .var-value').type };)~");
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_EQ(shown["masked"], "password");
    EXPECT_EQ(shown["revealed"], "text");
    EXPECT_EQ(shown["stillMasked"], "password");
    EXPECT_EQ(shown["storedVars"], json::parse(R"~([["limit","7",false],["token","s3cret",true]])~"));
    EXPECT_EQ(shown["url"], "/echo?limit=7");
    EXPECT_EQ(shown["token"], "s3cret");
    // The editor marks both references resolved; the secret's value is not shown on hover.
    EXPECT_EQ(shown["chips"][0], json::parse(R"~(["limit","true","7"])~"));
    EXPECT_EQ(shown["chips"][1][1], "true");
    EXPECT_EQ(shown["chips"][1][2].get<std::string>().find("s3cret"), std::string::npos) << shown.dump();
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
    EXPECT_EQ(managed["copyVars"], json::parse(R"~(["limit","token"])~"));
    EXPECT_EQ(managed["order"], json::parse(R"~(["Staging (2)","Staging"])~"));
    EXPECT_EQ(managed["kept"], true);
    EXPECT_EQ(managed["text"], "Delete the environment \"Staging (2)\" with its 2 variables?");
    EXPECT_EQ(managed["picker"], json::parse(R"~(["No environment","Staging"])~"));
    EXPECT_EQ(managed["errors"], json::array());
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
    ASSERT_EQ(shown["first"].size(), 1u) << shown.dump();
    const std::string original = shown["first"][0];
    EXPECT_EQ(shown["selectedNew"], "New workspace");
    EXPECT_EQ(shown["selectedCopy"], "Team (2)");
    EXPECT_EQ(shown["order"], json::array({original, "Team (2)", "Team"}));
    EXPECT_EQ(shown["text"], "Delete the workspace \"Team (2)\" with all its folders, requests, environments and variables?");
    EXPECT_EQ(shown["after"], json::array({original, "Team"}));
    EXPECT_EQ(shown["errors"], json::array());
  });
}

// One start of the program in a child process (so that the next is a fresh start); the step's
// answer goes to stderr when it is not `want`.
void run_phase_in_child(const std::string& body) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string out;
    ts::gui_run_program([&](korvelan::shell::Shell& s) {
      auto* w = s.window("main");
      if (w && ts::gui_page_ready(w->view)) out = ts::gui_step(w->view, kManageHelpers + body, 60000);
    });
    const bool good = out == "true";
    if (!good) std::fprintf(stderr, "first run: %s\n", out.c_str());
    std::_Exit(good ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the first run failed";
}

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
  EXPECT_EQ(r["url"], "https://api.test/kept?q=1");
  EXPECT_EQ(r["method"], "PUT");
  EXPECT_EQ(r["errors"], json::array());
}

}  // namespace
