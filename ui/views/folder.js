// The folder view: the folder's documentation, its pre- and post-request scripts and its
// variables (key, value, secret), stored together by save_folder_detail.
import { invoke, errorText } from '../lib/bridge.js';
import { el } from '../lib/dom.js';
import { scriptEditors } from './scripts.js';

export function mountFolderView({ onSaved } = {}) {
  let folder = null;
  let root = document.getElementById('view-folder');
  if (!root) {
    root = el('section', { class: 'view view-folder', id: 'view-folder', dataset: { view: 'folder' }, hidden: true });
    document.getElementById('main').append(root);
  }
  const title = el('h2', { id: 'folder-title', class: 'folder-title' });
  const doc = el('textarea', { id: 'folder-doc', class: 'code', spellcheck: true, placeholder: 'Documentation (markdown)' });
  // The same editors as the request panel's Scripts tab; they run for every request below.
  const scripts = scriptEditors('folder');
  const rows = el('tbody', { id: 'folder-vars' });
  const status = el('div', { id: 'folder-status', class: 'muted' });
  const error = el('div', { id: 'folder-error', class: 'error', hidden: true });

  const addVar = (key = '', value = '', secret = false) => {
    const s = el('input', { type: 'checkbox', class: 'var-secret', title: 'Secret' });
    s.checked = secret;
    const v = el('input', { class: 'var-value mono', value, placeholder: 'Value', type: secret ? 'password' : 'text' });
    s.addEventListener('change', () => { v.type = s.checked ? 'password' : 'text'; });
    const tr = el('tr', {},
      el('td', {}, el('input', { class: 'var-key mono', value: key, placeholder: 'Variable' })),
      el('td', {}, v),
      el('td', { class: 'kv-check' }, s),
      el('td', { class: 'kv-del' }, el('button', { class: 'icon', title: 'Remove', text: '\u2715', onclick: () => tr.remove() })));
    rows.append(tr);
  };

  // Edits are stored after a short pause, and at once before another folder or view opens.
  let dirty = false;
  let timer = null;
  let saving = null;
  const markDirty = () => {
    if (!folder) return;
    dirty = true;
    status.textContent = 'Unsaved changes';
    clearTimeout(timer);
    timer = setTimeout(() => { flush(); }, 500);
  };
  const flush = async () => {
    clearTimeout(timer);
    timer = null;
    while (saving) await saving;
    if (!dirty) return error.hidden;
    saving = save();
    const ok = await saving;
    saving = null;
    return ok;
  };

  const save = async () => {
    if (!folder) return false;
    clearTimeout(timer);
    dirty = false;
    error.hidden = true;
    const vars = Array.from(rows.querySelectorAll('tr')).map((tr) => ({
      key: tr.querySelector('.var-key').value,
      value: tr.querySelector('.var-value').value,
      is_secret: tr.querySelector('.var-secret').checked,
    }));
    try {
      const { pre, post } = scripts.read();
      await invoke('save_folder_detail', { id: folder.id, doc: doc.value, preScript: pre, postScript: post, vars });
      if (!dirty) status.textContent = 'Saved';
      root.dataset.saved = String(Number(root.dataset.saved || 0) + 1);
      if (onSaved) onSaved();
      return true;
    } catch (e) {
      dirty = true;
      status.textContent = '';
      error.textContent = errorText(e);
      error.hidden = false;
      return false;
    }
  };

  root.replaceChildren(
    title,
    el('label', { class: 'field' }, 'Documentation', doc),
    el('div', { class: 'folder-scripts' }, scripts.node),
    el('h3', { text: 'Variables' }),
    el('table', { class: 'kv' }, el('thead', {}, el('tr', {}, el('th', { text: 'Name' }), el('th', { text: 'Value' }), el('th', { text: 'Secret' }), el('th'))), rows),
    el('button', { class: 'small add-row', id: 'folder-add-var', text: '+ Add', onclick: () => addVar() }),
    el('div', { class: 'folder-actions' }, el('button', { class: 'primary', id: 'folder-save', text: 'Save', title: 'Save (Ctrl+S)', onclick: save }), status),
    error);

  root.addEventListener('input', markDirty, true);
  root.addEventListener('change', markDirty, true);
  root.addEventListener('click', (ev) => { if (ev.target instanceof Element && ev.target.closest('.kv-del button, #folder-add-var')) markDirty(); });

  async function load(f) {
    clearTimeout(timer);
    dirty = false;
    status.textContent = '';
    folder = f;
    title.textContent = f.name || '(unnamed)';
    error.hidden = true;
    // Until the folder's stored fields arrive the view takes no input: what someone typed into
    // the previous folder's fields would otherwise be replaced by the answer.
    root.dataset.loaded = '0';
    root.inert = true;
    try {
      const d = await invoke('get_folder_detail', { id: f.id });
      if (folder !== f) return;  // another folder was opened meanwhile
      doc.value = d.doc;
      scripts.set({ pre: d.pre_script, post: d.post_script });
      rows.replaceChildren();
      for (const v of d.vars) addVar(v.key, v.value, v.is_secret);
      root.dataset.folder = String(f.id);
      root.dataset.loaded = '1';
    } catch (e) {
      error.textContent = errorText(e);
      error.hidden = false;
    } finally {
      if (folder === f) root.inert = false;
    }
  }

  return { load, save, flush, root };
}
