// The application frame: title bar pickers, sidebar sections, view switching and the system view.
import { invoke, listen, errorText, available } from '../lib/bridge.js';
import { el } from '../lib/dom.js';
import { confirmDanger } from '../lib/confirm.js';
import { state } from '../lib/state.js';
import { refreshEditors } from '../lib/editor.js';
import { restoreLayout, sidebarHandle } from '../lib/layout.js';
import { mountRequestView } from '../views/request.js';
import { mountTreeView } from '../views/tree.js';
import { mountEnvironmentsView, colorClass } from '../views/environments.js';
import { mountDiagnosticsView } from '../views/diagnostics.js';
import { mountImportView } from '../views/import.js';
import { mountGitView } from '../views/git.js';
import { mountSyncState } from '../views/sync.js';
import { mountAccountView } from '../views/account.js';

const views = new Map();

export function showView(name) {
  for (const v of document.querySelectorAll('.view')) v.hidden = v.dataset.view !== name;
  for (const b of document.querySelectorAll('.section-link')) b.classList.toggle('active', b.dataset.view === name);
  document.body.dataset.view = name;
  const hook = views.get(name);
  if (hook && hook.loadView) {
    // A view not shown before is loaded now, then shown if it is still the one asked for.
    hook.loadView().then((h) => { if (document.body.dataset.view === name && h.onShow) h.onShow(); })
      .catch((e) => console.error(errorText(e)));
  } else if (hook && hook.onShow) hook.onShow();
  // (before the next paint: the view's own loading starts first)
  requestAnimationFrame(() => refreshEditors(document.getElementById('main')));
}

export function registerView(name, hooks) {
  views.set(name, hooks);
}

// A view whose module is loaded with its first showing: `mount()` resolves to its hooks.
function registerLazyView(name, mount) {
  let loading = null;
  const lazy = {
    mounted: null,
    loadView: () => loading || (loading = mount().then((hooks) => {
      lazy.mounted = hooks;
      views.set(name, hooks);
      return hooks;
    })),
  };
  views.set(name, lazy);
  lazyViews.push(lazy);
  return lazy;
}
const lazyViews = [];

function showError(container, err) {
  container.replaceChildren(el(container.tagName === 'UL' ? 'li' : 'span', { text: errorText(err), class: 'error' }));
}

// selectId: the workspace to open (null: the first one; absent: the current or the stored one).
async function loadWorkspaces(selectId) {
  const list = document.getElementById('workspaces');
  const picker = document.getElementById('workspace-picker');
  try {
    const rows = await invoke('list_workspaces', {});
    list.replaceChildren();
    picker.replaceChildren();
    if (!rows.length) list.append(el('li', { text: 'No workspaces', class: 'muted' }));
    for (const ws of rows) {
      list.append(el('li', { text: ws.name }));
      picker.append(el('option', { value: String(ws.id), text: ws.name }));
    }
    let wanted = selectId === undefined ? state.workspaceId : selectId;
    if (wanted === null && selectId === undefined) {
      const stored = await invoke('get_ui_state', { key: 'selected_workspace' }).catch(() => null);
      if (stored) wanted = Number(stored);
    }
    const keep = rows.find((w) => w.id === wanted) || rows[0];
    if (keep) {
      picker.value = String(keep.id);
      if (keep.id !== state.workspaceId) {
        if (selectId !== undefined) invoke('set_ui_state', { key: 'selected_workspace', value: String(keep.id) }).catch(() => {});
        await state.setWorkspace(keep);
      } else {
        state.workspace = keep;
      }
    } else if (state.workspaceId !== null) {
      await state.setWorkspace(null);
    }
  } catch (e) {
    showError(list, e);
  }
}

const envKey = (ws) => `selected_environment_${ws}`;

function showEnvSwatch() {
  document.getElementById('env-swatch').className = `env-swatch ${state.environment ? colorClass(state.environment.color) : 'env-color-none'}`;
}

async function loadEnvironments() {
  const picker = document.getElementById('env-picker');
  const none = () => el('option', { value: '', text: 'No environment' });
  if (state.workspaceId === null) {
    picker.replaceChildren(none());
    return;
  }
  try {
    const envs = await invoke('list_environments', { workspaceId: state.workspaceId });
    // The options change in one step, after the answer: the picker never shows an empty list.
    picker.replaceChildren(none(), ...envs.map((env) => el('option', { value: String(env.id), text: env.name, class: `env-option ${colorClass(env.color)}` })));
    // The environment chosen last in this workspace, kept across restarts.
    let wanted = state.environment && state.environment.workspace_id === state.workspaceId ? state.environment.id : null;
    if (wanted === null) {
      const stored = await invoke('get_ui_state', { key: envKey(state.workspaceId) }).catch(() => null);
      if (stored) wanted = Number(stored);
    }
    const keep = envs.find((e) => e.id === wanted);
    picker.value = keep ? String(keep.id) : '';
    await state.setEnvironment(keep || null);
    showEnvSwatch();
  } catch (e) {
    picker.replaceChildren(none());
    await state.setEnvironment(null);
  }
}

async function loadSystem() {
  const facts = document.getElementById('system');
  const rows = [];
  try {
    rows.push(['OS', await invoke('get_os', {})]);
  } catch (e) {
    rows.push(['OS', 'error: ' + errorText(e)]);
  }
  try {
    const info = await invoke('get_system_info', {});
    // The OS is the first row already.
    for (const [k, v] of Object.entries(info)) if (k.toLowerCase() !== 'os') rows.push([k, String(v)]);
  } catch (e) {
    rows.push(['system info', 'error: ' + errorText(e)]);
  }
  facts.replaceChildren();
  for (const [k, v] of rows) facts.append(el('dt', { text: k }), el('dd', { text: v, id: k === 'OS' ? 'os' : null }));
  facts.dataset.loaded = '1';
}

async function loadLog() {
  const pre = document.getElementById('log');
  try {
    const text = await invoke('get_logs', {});
    pre.textContent = text || '(the log is empty)';
    pre.classList.remove('error');
  } catch (e) {
    pre.textContent = errorText(e);
    pre.classList.add('error');
  }
  pre.dataset.loaded = '1';
}

function addEvent(name, payload) {
  const list = document.getElementById('events');
  const empty = document.getElementById('events-empty');
  if (empty) empty.remove();
  const item = el('li', { dataset: { event: name, payload: JSON.stringify(payload) } },
    el('strong', { text: name }), ' ' + JSON.stringify(payload));
  list.append(item);
}

let requestView = null;
// The views that save as they are edited (each with flush(): true when nothing is left unsaved).
const editors = [];
// Everything typed is stored before the window closes or the workspace changes.
const flushEdits = async () => {
  let ok = true;
  for (const view of editors) if (!(await view.flush())) ok = false;
  return ok;
};

function wireWindow() {
  const call = (cmd) => () => invoke(cmd, {}).catch((e) => console.error(errorText(e)));
  document.getElementById('btn-min').addEventListener('click', call('plugin:window|minimize'));
  document.getElementById('btn-max').addEventListener('click', call('plugin:window|toggle_maximize'));
  // The window closes once the pending edits are stored; when a save fails (its error is shown
  // where the edit was made) it closes only if the user says so.
  // A close from the window manager comes here too (the shell asks the page first).
  let closing = false;
  const requestClose = async () => {
    if (closing) return;
    closing = true;
    try {
      if (!(await flushEdits()) && !(await confirmDanger({
        title: 'Close without saving?', text: 'Some edits could not be saved. Close the window and lose them?', action: 'Close',
      }))) return;
      call('plugin:window|close')();
    } finally {
      closing = false;
    }
  };
  document.getElementById('btn-close').addEventListener('click', requestClose);
  window.__korvelanCloseRequested = () => { requestClose(); };
  // The page has no use for the web view's own menu (back, forward, reload); text fields keep it
  // for copy and paste.
  document.addEventListener('contextmenu', (ev) => {
    if (!(ev.target instanceof Element) || !ev.target.closest('input, textarea, [contenteditable="true"]')) ev.preventDefault();
  });
  const onBar = (ev) => ev.target.closest('.window-buttons, .picker') === null;
  document.getElementById('titlebar').addEventListener('mousedown', (ev) => {
    if (ev.button === 0 && onBar(ev)) call('plugin:window|start_dragging')();
  });
  document.getElementById('titlebar').addEventListener('dblclick', (ev) => {
    if (onBar(ev)) call('plugin:window|toggle_maximize')();
  });
  document.getElementById('btn-refresh-log').addEventListener('click', loadLog);
  for (const b of document.querySelectorAll('.section-link')) b.addEventListener('click', () => showView(b.dataset.view));
  document.getElementById('workspace-picker').addEventListener('change', async (ev) => {
    const id = Number(ev.target.value);
    if (!(await flushEdits())) {
      ev.target.value = String(state.workspaceId);
      return;
    }
    invoke('set_ui_state', { key: 'selected_workspace', value: String(id) }).catch(() => {});
    const rows = await invoke('list_workspaces', {}).catch(() => []);
    await state.setWorkspace(rows.find((w) => w.id === id) || null);
    await loadEnvironments();
  });
  document.getElementById('env-picker').addEventListener('change', async (ev) => {
    const id = ev.target.value ? Number(ev.target.value) : null;
    const envs = await invoke('list_environments', { workspaceId: state.workspaceId }).catch(() => []);
    const env = envs.find((e) => e.id === id) || null;
    invoke('set_ui_state', { key: envKey(state.workspaceId), value: env ? String(env.id) : '' }).catch(() => {});
    await state.setEnvironment(env);
    showEnvSwatch();
  });
}

async function start() {
  wireWindow();
  sidebarHandle(document.getElementById('sidebar'));
  requestView = mountRequestView(document.getElementById('view-request'));
  registerView('request', requestView);
  const tree = mountTreeView(document.getElementById('tree'), { requestView, showView });
  registerView('folder', tree.folderView);
  mountSyncState(document.getElementById('sync-state'), { tree, requestView, reloadFrame: () => loadWorkspaces().then(loadEnvironments) });
  editors.push(requestView, tree.folderView);
  // The views of the sidebar sections load when they are first shown.
  const at = (id) => document.getElementById(id);
  registerLazyView('history', async () => (await import('../views/history.js')).mountHistoryView(at('view-history'), { showView, requestView: () => requestView, tree }));
  registerLazyView('cookies', async () => (await import('../views/cookies.js')).mountCookiesView(at('view-cookies')));
  registerLazyView('certificates', async () => (await import('../views/certificates.js')).mountCertificatesView(at('view-certificates')));
  registerLazyView('runner', async () => (await import('../views/runner.js')).mountRunnerView(at('view-runner'), { beforeRun: flushEdits }));
  registerView('system', { onShow: loadLog });
  registerLazyView('files', async () => (await import('../views/collection_files.js')).mountCollectionFilesView(at('view-files')));
  registerView('diagnostics', mountDiagnosticsView(at('view-diagnostics')));
  registerView('import', mountImportView(at('view-import'), {
    changed: async (kind) => (kind.endsWith('_env') ? loadEnvironments() : tree.reload()),
  }));
  registerView('git', mountGitView(at('view-git')));
  const environments = registerLazyView('environments', async () => mountEnvironmentsView(at('view-environments'), { changed: loadEnvironments }));
  editors.push({ flush: async () => (environments.mounted ? environments.mounted.flush() : true) });
  registerLazyView('workspaces', async () => (await import('../views/workspaces.js')).mountWorkspacesView(at('view-workspaces'), {
    changed: async (selectId) => {
      if (selectId !== undefined && selectId !== state.workspaceId && !(await flushEdits())) return;
      await loadWorkspaces(selectId);
      await loadEnvironments();
    },
  }));
  const account = mountAccountView(document.getElementById('view-account'), { title: document.getElementById('account-name') });
  registerView('account', account);
  document.getElementById('account-name').addEventListener('click', () => showView('account'));
  if (available) {
    for (const name of ['auth:login-hint', 'workspaces:changed', 'sync:rebuilt']) {
      await listen(name, (ev) => {
        addEvent(ev.event, ev.payload);
        if (name === 'workspaces:changed') loadWorkspaces().then(loadEnvironments);
      }).catch((e) => console.error(errorText(e)));
    }
  }
  document.body.dataset.listening = '1';
  showView('request');
  await Promise.all([restoreLayout(), loadWorkspaces().then(loadEnvironments), loadSystem(), loadLog(), account.restore()]);
  document.body.dataset.ready = '1';
  // The other views load once the window shows its content, before anyone asks for them.
  setTimeout(async () => {
    for (const v of lazyViews) await v.loadView().catch((e) => console.error(errorText(e)));
  }, 50);
}

start();
