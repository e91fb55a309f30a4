// The sidebar tree of the current workspace: folders and requests in position order, with create,
// rename (F2), duplicate, delete, drag-and-drop move and reorder. Opening a request fills the
// request panel, which stores its edits as they are made. Opening a folder shows the folder view.
import { invoke, errorText } from '../lib/bridge.js';
import { el, toast } from '../lib/dom.js';
import { state } from '../lib/state.js';
import { confirmDanger } from '../lib/confirm.js';
import { mountFolderView } from './folder.js';

// The request panel's record from a stored row.
export function rowToRecord(row) {
  return {
    ...row,
    body: row.body ?? '',
    body_type: row.body_type || 'none',
    auth: row.auth || { type: 'none' },
    pre_script: row.pre_script ?? '',
    post_script: row.post_script ?? '',
  };
}

// The arguments of save_request / update_request from the panel's record.
export function recordToArgs(rec) {
  const rows = (list) => (list || []).filter((r) => r[0] !== '' || r[1] !== '')
    .map((r) => [r[0], r[1], r[2] === false || r[2] === '0' ? '0' : '1']);
  const args = {
    method: rec.method,
    url: rec.url,
    headers: rows(rec.headers),
    params: rows(rec.params),
    body: rec.body_type === 'none' || rec.body === '' ? null : rec.body,
    preScript: rec.pre_script || null,
    postScript: rec.post_script || null,
    auth: rec.auth && rec.auth.type !== 'none' ? rec.auth : null,
    bodyType: rec.body_type || null,
    sslVerify: rec.ssl_verify !== false,
    timeoutMs: rec.timeout_ms ? Number(rec.timeout_ms) : null,
    protocol: rec.protocol || null,
    subprotocols: rec.subprotocols || null,
  };
  return args;
}

export function mountTreeView(root, { requestView, showView }) {
  let folders = [];
  let requests = [];
  let selected = null; // { kind, id }
  let openRequestId = null;
  const expanded = new Set();
  let expandedFor = null; // the workspace whose expanded folders are loaded
  const expandedKey = (ws) => `tree_expanded_${ws}`;
  // The expanded folders of a workspace outlive a restart.
  function persistExpanded() {
    if (state.workspaceId === null || expandedFor !== state.workspaceId) return;
    invoke('set_ui_state', { key: expandedKey(state.workspaceId), value: JSON.stringify([...expanded]) }).catch(() => {});
  }
  async function restoreExpanded() {
    const ws = state.workspaceId;
    expanded.clear();
    try {
      const text = await invoke('get_ui_state', { key: expandedKey(ws) });
      for (const id of JSON.parse(text || '[]')) if (Number.isInteger(id)) expanded.add(id);
    } catch (e) { /* nothing stored, or not readable: all folders closed */ }
    expandedFor = ws;
  }
  const folderView = mountFolderView({ onSaved: () => reload() });

  const bar = el('div', { class: 'tree-bar' },
    el('button', { class: 'small', id: 'tree-new-folder', text: '+ Folder', title: 'New folder', onclick: () => create('folder') }),
    el('button', { class: 'small', id: 'tree-new-request', text: '+ Request', title: 'New request (Ctrl+N)', onclick: () => create('request') }));
  const list = el('ul', { class: 'tree-list', id: 'tree-list', role: 'tree' });
  root.replaceChildren(bar, list);

  const search = document.getElementById('tree-search');

  // The items of each level (folders and requests sharing the parent), in position order; built
  // again when the rows or the search change.
  let levels = new Map();
  function indexLevels() {
    levels = new Map();
    const add = (parentId, item) => {
      const at = levels.get(parentId);
      if (at) at.push(item);
      else levels.set(parentId, [item]);
    };
    for (const f of folders) add(f.parent_folder_id ?? null, { kind: 'folder', row: f });
    for (const r of requests) add(r.folder_id ?? null, { kind: 'request', row: r });
    for (const items of levels.values()) items.sort((a, b) => a.row.position - b.row.position);
  }
  const level = (parentId) => levels.get(parentId) || [];

  function parentOf(kind, id) {
    const row = kind === 'folder' ? folders.find((f) => f.id === id) : requests.find((r) => r.id === id);
    if (!row) return null;
    return (kind === 'folder' ? row.parent_folder_id : row.folder_id) ?? null;
  }

  const keyOf = (kind, id) => kind + id;

  // Only the rows in view (and a margin above and below) are in the page: `flat` holds every row
  // to draw in order, each at a fixed height, and the list is as tall as all of them.
  const TREE_MARGIN_ROWS = 20;
  const TREE_ROW_FALLBACK_PX = 28;
  let flat = []; // { item, depth }
  let flatIndex = new Map(); // key -> index in flat
  const drawn = new Map(); // key -> li of the rows in the page
  let rowHeight = 0;
  let draggingKey = null;

  function render() {
    const q = (search?.value || '').trim().toLowerCase();
    indexLevels();
    const matched = new Map();
    const matches = (item) => {
      if (!q) return true;
      const key = keyOf(item.kind, item.row.id);
      if (matched.has(key)) return matched.get(key);
      matched.set(key, false); // a stored parent cycle ends here
      const yes = item.row.name.toLowerCase().includes(q) || (item.kind === 'folder' && level(item.row.id).some(matches));
      matched.set(key, yes);
      return yes;
    };
    const seen = new Set();
    flat = [];
    flatIndex = new Map();
    const build = (parentId, depth) => {
      for (const item of level(parentId)) {
        if (!matches(item)) continue;
        const key = keyOf(item.kind, item.row.id);
        if (seen.has(key)) continue; // a stored parent cycle is drawn once
        seen.add(key);
        flatIndex.set(key, flat.length);
        flat.push({ item, depth });
        if (item.kind === 'folder' && (expanded.has(item.row.id) || q)) build(item.row.id, depth + 1);
      }
    };
    build(null, 0);
    drawn.clear();
    list.replaceChildren();
    list.style.height = '';
    if (!flat.length) list.append(el('li', { class: 'muted tree-empty', text: q ? 'Nothing matches' : 'No requests yet' }));
    else drawRows();
    root.dataset.count = String(folders.length + requests.length);
  }

  // Draws the rows in view and drops the others; a row holding the focus (a rename field) or
  // being dragged stays.
  function drawRows() {
    if (!flat.length) return;
    const h = rowHeight || TREE_ROW_FALLBACK_PX;
    list.style.height = `${flat.length * h}px`;
    const above = root.getBoundingClientRect().top - list.getBoundingClientRect().top;
    const viewHeight = root.clientHeight || 600;
    const first = Math.max(0, Math.floor(above / h) - TREE_MARGIN_ROWS);
    const last = Math.min(flat.length, Math.ceil((above + viewHeight) / h) + TREE_MARGIN_ROWS);
    const wanted = [];
    for (let i = first; i < last; i++) wanted.push(i);
    const active = document.activeElement;
    for (const [key, li] of drawn) {
      const i = flatIndex.get(key);
      if (i !== undefined && (i < first || i >= last) && (key === draggingKey || li.contains(active))) wanted.push(i);
    }
    wanted.sort((a, b) => a - b);
    const keep = new Set(wanted.map((i) => keyOf(flat[i].item.kind, flat[i].item.row.id)));
    for (const [key, li] of drawn) {
      if (!keep.has(key)) {
        li.remove();
        drawn.delete(key);
      }
    }
    // New rows go between the kept ones, which never move (a moved node would lose the focus).
    let prev = null;
    for (const i of wanted) {
      const { item, depth } = flat[i];
      const key = keyOf(item.kind, item.row.id);
      let li = drawn.get(key);
      if (!li) {
        li = itemNode(item, depth);
        drawn.set(key, li);
      }
      li.style.top = `${i * h}px`;
      const next = prev ? prev.nextSibling : list.firstChild;
      if (next !== li) list.insertBefore(li, next);
      prev = li;
    }
    if (!rowHeight && prev && prev.offsetHeight) {
      rowHeight = prev.offsetHeight;
      if (rowHeight !== h) drawRows();
    }
  }

  // Scrolls the tree so that a row is in view and drawn; its li, or null.
  function reveal(kind, id) {
    const i = flatIndex.get(keyOf(kind, id));
    if (i === undefined) return null;
    const h = rowHeight || TREE_ROW_FALLBACK_PX;
    const top = list.getBoundingClientRect().top - root.getBoundingClientRect().top + root.scrollTop + i * h;
    if (top < root.scrollTop) root.scrollTop = top;
    else if (top + h > root.scrollTop + root.clientHeight) root.scrollTop = top + h - root.clientHeight;
    drawRows();
    return drawn.get(keyOf(kind, id)) || null;
  }
  root.addEventListener('scroll', drawRows, { passive: true });
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => drawRows()).observe(root);

  function itemNode(item, depth) {
    const { kind, row } = item;
    const isSel = selected && selected.kind === kind && selected.id === row.id;
    const label = kind === 'folder'
      ? [el('span', { class: 'tree-twist', text: expanded.has(row.id) ? '\u25BE' : '\u25B8' }), el('span', { class: 'tree-name', text: row.name || '(unnamed)' })]
      : [el('span', { class: `tree-method method-${(row.method || '').toLowerCase()}`, text: row.protocol === 'ws' ? 'WS' : row.method }),
        el('span', { class: 'tree-name', text: row.name || '(unnamed)' })];
    const actions = el('span', { class: 'tree-actions' },
      el('button', { class: 'icon', title: 'Rename (F2)', dataset: { action: 'rename' }, text: '\u270E', onclick: (ev) => { ev.stopPropagation(); startRename(kind, row); } }),
      // Two overlapping squares drawn by the stylesheet: no font has to carry the glyph.
      el('button', { class: 'icon', title: 'Duplicate', dataset: { action: 'duplicate' }, onclick: (ev) => { ev.stopPropagation(); duplicate(kind, row); } },
        el('span', { class: 'dup-glyph' })),
      el('button', { class: 'icon', title: 'Delete', dataset: { action: 'delete' }, text: '\u2715', onclick: (ev) => { ev.stopPropagation(); remove(kind, row); } }));
    const li = el('li', {
      class: `tree-item tree-${kind}${isSel ? ' selected' : ''}${kind === 'request' && row.id === openRequestId ? ' open' : ''}`,
      draggable: 'true',
      role: 'treeitem',
      tabindex: '0',
      dataset: { kind, id: String(row.id), name: row.name, depth: String(depth) },
    }, el('span', { class: `tree-indent depth-${Math.min(depth, 8)}` }), ...label, actions);
    li.addEventListener('click', () => open(kind, row));
    li.addEventListener('dragstart', (ev) => {
      ev.dataTransfer.setData('text/plain', `${kind}:${row.id}`);
      ev.dataTransfer.effectAllowed = 'move';
      draggingKey = keyOf(kind, row.id);
    });
    li.addEventListener('dragend', () => { draggingKey = null; });
    li.addEventListener('dragover', (ev) => {
      ev.preventDefault();
      const zone = dropZone(li, kind, ev);
      li.classList.toggle('drop-before', zone === 'before');
      li.classList.toggle('drop-after', zone === 'after');
      li.classList.toggle('drop-into', zone === 'into');
    });
    li.addEventListener('dragleave', () => li.classList.remove('drop-before', 'drop-after', 'drop-into'));
    li.addEventListener('drop', (ev) => {
      ev.preventDefault();
      li.classList.remove('drop-before', 'drop-after', 'drop-into');
      const [dk, did] = ev.dataTransfer.getData('text/plain').split(':');
      if (dk) drop({ kind: dk, id: Number(did) }, { kind, id: row.id }, dropZone(li, kind, ev));
    });
    return li;
  }

  // Upper quarter: before; lower quarter: after; a folder's middle: into.
  function dropZone(li, kind, ev) {
    const r = li.getBoundingClientRect();
    const y = (ev.clientY - r.top) / (r.height || 1);
    if (kind === 'folder' && y > 0.25 && y < 0.75) return 'into';
    return y < 0.5 ? 'before' : 'after';
  }

  // Moves `dragged` into a folder, or places it before or after `target` in target's level.
  async function drop(dragged, target, zone) {
    if (dragged.kind === target.kind && dragged.id === target.id) return;
    try {
      if (zone === 'into') {
        if (dragged.kind === 'folder') await invoke('move_folder', { id: dragged.id, parentFolderId: target.id });
        else await invoke('move_request', { id: dragged.id, folderId: target.id });
        expanded.add(target.id);
        persistExpanded();
      } else {
        const parent = parentOf(target.kind, target.id);
        const items = level(parent).filter((i) => !(i.kind === dragged.kind && i.row.id === dragged.id));
        let at = items.findIndex((i) => i.kind === target.kind && i.row.id === target.id);
        if (zone === 'after') at += 1;
        const order = items.map((i) => ({ itemType: i.kind, id: i.row.id }));
        order.splice(at, 0, { itemType: dragged.kind, id: dragged.id });
        await invoke('reorder_level', { parentFolderId: parent, items: order });
      }
    } catch (e) {
      toast(errorText(e));
    }
    await reload();
  }

  async function open(kind, row) {
    // The open request is stored before anything else opens; a failed save keeps it on screen.
    if (!(await requestView.flush())) {
      toast('The open request could not be saved: ' + (document.getElementById('req-save-state')?.textContent || ''));
      return;
    }
    if (!(await folderView.flush())) {
      toast('The folder could not be saved: ' + (document.getElementById('folder-error')?.textContent || ''));
      return;
    }
    if (kind === 'request') row = requests.find((r) => r.id === row.id) || row;
    selected = { kind, id: row.id };
    if (kind === 'folder') {
      if (expanded.has(row.id)) expanded.delete(row.id);
      else expanded.add(row.id);
      persistExpanded();
      render();
      showView('folder');
      await folderView.load(row);
      return;
    }
    openRequestId = row.id;
    render();
    requestView.load(rowToRecord(row));
    showView('request');
  }

  function startRename(kind, row) {
    const li = reveal(kind, row.id);
    if (!li) return;
    const input = el('input', { class: 'tree-rename', id: 'tree-rename', value: row.name });
    const name = li.querySelector('.tree-name');
    name.replaceWith(input);
    input.focus();
    input.select();
    let done = false;
    const finish = async (commit) => {
      if (done) return;
      done = true;
      if (commit && input.value !== row.name) {
        try {
          await invoke(kind === 'folder' ? 'rename_folder' : 'rename_request', { id: row.id, name: input.value });
        } catch (e) {
          toast(errorText(e));
        }
      }
      await reload();
    };
    input.addEventListener('click', (ev) => ev.stopPropagation());
    input.addEventListener('keydown', (ev) => {
      ev.stopPropagation();
      if (ev.key === 'Enter') finish(true);
      if (ev.key === 'Escape') finish(false);
    });
    input.addEventListener('blur', () => finish(true));
  }

  // The folder new items go into: the selected folder, or the folder of the selected request.
  function targetFolder() {
    if (!selected) return null;
    return selected.kind === 'folder' ? selected.id : parentOf('request', selected.id);
  }

  async function create(kind) {
    if (state.workspaceId === null) return;
    if (kind === 'request' && !(await requestView.flush())) return;
    const folderId = targetFolder();
    try {
      let row;
      if (kind === 'folder') {
        row = await invoke('create_folder', { name: 'New folder', parentFolderId: folderId, workspaceId: state.workspaceId });
      } else {
        row = await invoke('save_request', {
          name: 'New request', method: 'GET', url: '', headers: [], params: [], folderId, workspaceId: state.workspaceId,
          bodyType: 'none',
        });
        openRequestId = row.id;
        requestView.load(rowToRecord(row));
        showView('request');
      }
      if (folderId !== null) { expanded.add(folderId); persistExpanded(); }
      selected = { kind, id: row.id };
      await reload();
      startRename(kind, row);
    } catch (e) {
      toast(errorText(e));
    }
  }

  async function duplicate(kind, row) {
    try {
      if (kind === 'folder') await invoke('duplicate_folder', { id: row.id });
      else await invoke('duplicate_request', { id: row.id });
    } catch (e) {
      toast(errorText(e));
    }
    await reload();
  }

  // Deleting asks in a dialog that names what goes with the item.
  async function remove(kind, row) {
    const text = kind === 'folder'
      ? `Delete the folder "${row.name}" with its subfolders, their requests and folder variables?`
      : `Delete the request "${row.name}"?`;
    if (!(await confirmDanger({ title: kind === 'folder' ? 'Delete folder' : 'Delete request', text }))) return;
    try {
      await invoke(kind === 'folder' ? 'delete_folder' : 'delete_request', { id: row.id });
      if (kind === 'request' && row.id === openRequestId) openRequestId = null;
      if (selected && selected.kind === kind && selected.id === row.id) selected = null;
    } catch (e) {
      toast(errorText(e));
    }
    await reload();
  }

  // How the request panel stores its request: update when it is stored already, else create it
  // in the target folder (the new row goes back to the panel).
  requestView.setStore({
    async save(rec) {
      if (state.workspaceId === null) throw new Error('No workspace is selected');
      const args = recordToArgs(rec);
      if (rec.id !== null && rec.id !== undefined && requests.some((r) => r.id === rec.id)) {
        await invoke('update_request', { id: rec.id, ...args });
        return null;
      }
      const row = await invoke('save_request', {
        name: rec.name || 'New request', folderId: rec.folder_id ?? targetFolder(), workspaceId: state.workspaceId, ...args,
      });
      openRequestId = row.id;
      selected = { kind: 'request', id: row.id };
      return row;
    },
    saved: () => reload(),
  });

  async function save() {
    await requestView.saveNow();
    root.dataset.saved = String(Number(root.dataset.saved || 0) + 1);
  }

  // The open request is marked in the tree; another view's item (a history entry) clears it.
  function select(item) {
    selected = item;
    openRequestId = item && item.kind === 'request' ? item.id : null;
    render();
  }

  async function reload() {
    if (state.workspaceId !== null && expandedFor !== state.workspaceId) await restoreExpanded();
    if (state.workspaceId === null) {
      folders = [];
      requests = [];
      render();
      return;
    }
    try {
      [folders, requests] = await Promise.all([
        invoke('list_folders', { workspaceId: state.workspaceId }),
        invoke('list_requests', { workspaceId: state.workspaceId }),
      ]);
    } catch (e) {
      toast(errorText(e));
    }
    render();
    root.dataset.loaded = '1';
  }

  document.addEventListener('keydown', (ev) => {
    if (ev.ctrlKey && (ev.key === 's' || ev.key === 'S')) {
      ev.preventDefault();
      if (document.body.dataset.view === 'folder') folderView.save();
      else save();
    }
    if (ev.ctrlKey && (ev.key === 'n' || ev.key === 'N')) { ev.preventDefault(); create('request'); }
    if (ev.key === 'F2' && selected) {
      const row = selected.kind === 'folder' ? folders.find((f) => f.id === selected.id) : requests.find((r) => r.id === selected.id);
      if (row) { ev.preventDefault(); startRename(selected.kind, row); }
    }
  });
  search?.addEventListener('input', render);
  state.on((what) => {
    if (what === 'workspace') {
      selected = null;
      openRequestId = null;
      reload();
    }
  });

  reload();
  return { reload, save, create, select, folderView, onShow() {} };
}
