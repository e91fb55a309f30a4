// Environments of the current workspace: create, rename, colour, duplicate, delete and reorder,
// and an editor of the chosen environment's variables (key, value, secret masked with a reveal
// toggle, the locked flag of a secret whose value is not on this machine), saved as it is edited.
import { invoke, errorText } from '../lib/bridge.js';
import { el, toast } from '../lib/dom.js';
import { state } from '../lib/state.js';
import { confirmDanger } from '../lib/confirm.js';

// The colours an environment can carry (stored as the hex text), shown through classes.
export const ENV_COLORS = [['', 'No colour'], ['#e74c3c', 'Red'], ['#e67e22', 'Orange'], ['#f1c40f', 'Yellow'],
  ['#2ecc71', 'Green'], ['#3498db', 'Blue'], ['#9b59b6', 'Purple']];

export function colorClass(color) {
  const at = ENV_COLORS.findIndex(([c]) => c !== '' && c.toLowerCase() === String(color || '').toLowerCase());
  return at < 0 ? 'env-color-none' : `env-color-${at}`;
}

const SAVE_DELAY_MS = 500;

export function mountEnvironmentsView(root, { changed }) {
  let envs = [];
  let current = null;
  let dirty = false;
  let timer = null;
  let saving = null;

  const list = el('ul', { id: 'env-list', class: 'list env-list' });
  const create = el('button', { id: 'env-new', class: 'small', text: '+ Environment' });
  const name = el('input', { id: 'env-name', placeholder: 'Name' });
  const color = el('select', { id: 'env-color' }, ENV_COLORS.map(([v, t]) => el('option', { value: v, text: t })));
  const swatch = el('span', { id: 'env-edit-swatch', class: 'env-swatch' });
  const dup = el('button', { id: 'env-duplicate', class: 'small', text: 'Duplicate' });
  const up = el('button', { id: 'env-up', class: 'small', text: 'Move up' });
  const down = el('button', { id: 'env-down', class: 'small', text: 'Move down' });
  const del = el('button', { id: 'env-delete', class: 'small danger', text: 'Delete' });
  const rows = el('tbody', { id: 'env-vars' });
  const addVar = el('button', { id: 'env-add-var', class: 'small add-row', text: '+ Add variable' });
  const saveState = el('span', { id: 'env-save-state', class: 'muted save-state' });
  const editor = el('div', { id: 'env-editor', class: 'env-editor', hidden: true },
    el('div', { class: 'env-head' }, swatch, name, color, dup, up, down, del, saveState),
    el('table', { class: 'kv env-vars' },
      el('thead', {}, el('tr', {}, ['Variable', 'Value', 'Secret', '', ''].map((h) => el('th', { text: h })))), rows),
    addVar);
  root.append(el('div', { class: 'view-head' }, el('h2', { text: 'Environments' }), create),
    el('div', { class: 'env-layout' }, list, editor));

  function varRow(v = { key: '', value: '', is_secret: false, is_locked: false }) {
    const key = el('input', { class: 'var-key mono', value: v.key, placeholder: 'Variable' });
    const value = el('input', { class: 'var-value mono', value: v.value, placeholder: v.is_locked ? 'Locked: the value is not on this machine' : 'Value',
      type: v.is_secret ? 'password' : 'text' });
    const secret = el('input', { type: 'checkbox', class: 'var-secret', title: 'Secret' });
    secret.checked = !!v.is_secret;
    const reveal = el('button', { class: 'small var-reveal', text: 'Show', hidden: !v.is_secret, title: 'Show or hide the value' });
    reveal.addEventListener('click', () => {
      const shown = value.type === 'text';
      value.type = shown ? 'password' : 'text';
      reveal.textContent = shown ? 'Show' : 'Hide';
    });
    secret.addEventListener('change', () => {
      value.type = secret.checked ? 'password' : 'text';
      reveal.hidden = !secret.checked;
      reveal.textContent = 'Show';
    });
    const tr = el('tr', { dataset: { key: v.key, locked: String(!!v.is_locked) } },
      el('td', {}, key), el('td', {}, value), el('td', { class: 'kv-check' }, secret),
      el('td', {}, reveal, v.is_locked ? el('span', { class: 'badge locked', text: 'locked', title: 'Saving a value here unlocks it' }) : null),
      el('td', { class: 'kv-del' }, el('button', { class: 'icon', title: 'Remove', text: '\u2715', onclick: () => { tr.remove(); markDirty(); } })));
    key.addEventListener('input', () => { tr.dataset.key = key.value; });
    rows.append(tr);
    return tr;
  }

  function readVars() {
    return Array.from(rows.querySelectorAll('tr')).map((tr) => ({
      key: tr.querySelector('.var-key').value,
      value: tr.querySelector('.var-value').value,
      is_secret: tr.querySelector('.var-secret').checked,
    })).filter((v) => v.key !== '' || v.value !== '');
  }

  function setState(text, kind = '') {
    saveState.textContent = text;
    saveState.className = `save-state ${kind === 'error' ? 'error' : 'muted'}`;
    root.dataset.saveState = kind;
  }

  function markDirty() {
    if (!current) return;
    dirty = true;
    setState('Unsaved changes', 'unsaved');
    clearTimeout(timer);
    timer = setTimeout(flush, SAVE_DELAY_MS);
  }

  // Stores the variables as the table holds them now; true when nothing is left unsaved.
  async function flush() {
    clearTimeout(timer);
    timer = null;
    while (saving) await saving.catch(() => {});
    if (!dirty || !current) return !dirty;
    dirty = false;
    const env = current;
    const vars = readVars();
    setState('Saving\u2026', 'saving');
    saving = invoke('save_env_vars', { envId: env.id, vars });
    try {
      await saving;
      saving = null;
      if (!dirty) setState('Saved', 'saved');
      if (state.environment && state.environment.id === env.id) await state.setEnvironment(state.environment);
      return true;
    } catch (e) {
      saving = null;
      dirty = true;
      setState(errorText(e), 'error');
      return false;
    }
  }

  function renderList() {
    list.replaceChildren(...envs.map((e) => el('li', {
      class: `env-item${current && current.id === e.id ? ' selected' : ''}`, dataset: { id: String(e.id), name: e.name },
      onclick: () => select(e),
    }, el('span', { class: `env-swatch ${colorClass(e.color)}` }), el('span', { text: e.name }))));
    if (!envs.length) list.append(el('li', { class: 'muted', text: 'No environments yet' }));
  }

  async function select(e) {
    if (!(await flush())) return;
    current = e;
    editor.hidden = false;
    name.value = e.name;
    color.value = ENV_COLORS.some(([c]) => c === (e.color || '')) ? (e.color || '') : '';
    swatch.className = `env-swatch ${colorClass(e.color)}`;
    rows.replaceChildren();
    setState('');
    try {
      for (const v of await invoke('list_env_vars', { envId: e.id })) varRow(v);
      setState('Saved', 'saved');
    } catch (err) {
      setState(errorText(err), 'error');
    }
    renderList();
    root.dataset.env = String(e.id);
  }

  async function refresh(keepId = current ? current.id : null) {
    if (state.workspaceId === null) return;
    try {
      envs = await invoke('list_environments', { workspaceId: state.workspaceId });
    } catch (e) {
      toast(errorText(e));
      envs = [];
    }
    const keep = envs.find((e) => e.id === keepId);
    if (keep) {
      current = keep;
      renderList();
    } else {
      current = null;
      editor.hidden = true;
      renderList();
      if (envs.length) await select(envs[0]);
    }
    root.dataset.loaded = '1';
  }

  async function after(keepId) {
    await refresh(keepId);
    await changed();
  }

  create.addEventListener('click', async () => {
    if (!(await flush())) return;
    try {
      const row = await invoke('create_environment', { name: 'New environment', workspaceId: state.workspaceId });
      await after(row.id);
      await select(envs.find((e) => e.id === row.id) || row);
      name.focus();
      name.select();
    } catch (e) {
      toast(errorText(e));
    }
  });
  name.addEventListener('change', async () => {
    if (!current || name.value === current.name) return;
    try {
      await invoke('rename_environment', { id: current.id, name: name.value });
      await after(current.id);
    } catch (e) {
      toast(errorText(e));
    }
  });
  color.addEventListener('change', async () => {
    if (!current) return;
    try {
      await invoke('set_env_color', { id: current.id, color: color.value || null });
      swatch.className = `env-swatch ${colorClass(color.value)}`;
      await after(current.id);
    } catch (e) {
      toast(errorText(e));
    }
  });
  dup.addEventListener('click', async () => {
    if (!current || !(await flush())) return;
    try {
      const row = await invoke('duplicate_environment', { id: current.id });
      await after(row.id);
      await select(envs.find((e) => e.id === row.id) || row);
    } catch (e) {
      toast(errorText(e));
    }
  });
  const move = async (by) => {
    if (!current) return;
    const ids = envs.map((e) => e.id);
    const at = ids.indexOf(current.id);
    const to = at + by;
    if (at < 0 || to < 0 || to >= ids.length) return;
    [ids[at], ids[to]] = [ids[to], ids[at]];
    try {
      await invoke('reorder_environments', { ids });
      await after(current.id);
    } catch (e) {
      toast(errorText(e));
    }
  };
  up.addEventListener('click', () => move(-1));
  down.addEventListener('click', () => move(1));
  del.addEventListener('click', async () => {
    if (!current) return;
    const env = current;
    const count = rows.querySelectorAll('tr').length;
    if (!(await confirmDanger({ title: 'Delete environment', text: `Delete the environment "${env.name}" with its ${count} variable${count === 1 ? '' : 's'}?` }))) return;
    try {
      clearTimeout(timer);
      dirty = false;
      await invoke('delete_environment', { id: env.id });
      current = null;
      await after(null);
    } catch (e) {
      toast(errorText(e));
    }
  });
  addVar.addEventListener('click', () => { varRow().querySelector('.var-key').focus(); markDirty(); });
  rows.addEventListener('input', markDirty);
  rows.addEventListener('change', markDirty);
  state.on((what) => { if (what === 'workspace') { current = null; editor.hidden = true; if (!root.hidden) refresh(null); } });

  return { onShow: () => refresh(), flush };
}
