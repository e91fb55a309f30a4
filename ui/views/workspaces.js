// Workspaces: create, rename, duplicate, delete (asking, with what goes) and reorder; the title
// bar's picker follows each change at once.
import { invoke, errorText } from '../lib/bridge.js';
import { el, toast } from '../lib/dom.js';
import { state } from '../lib/state.js';
import { confirmDanger } from '../lib/confirm.js';

// changed(selectId): reloads the picker and selects that workspace (or keeps the current one).
export function mountWorkspacesView(root, { changed }) {
  let rows = [];
  const list = el('ul', { id: 'ws-list', class: 'list ws-list' });
  const create = el('button', { id: 'ws-new', class: 'small', text: '+ Workspace' });
  root.append(el('div', { class: 'view-head' }, el('h2', { text: 'Workspaces' }), create), list);

  function item(ws, index) {
    const name = el('input', { class: 'ws-name', value: ws.name, title: 'Rename' });
    const act = (label, action, fn, extra = '') => el('button', { class: `small${extra}`, text: label, dataset: { action }, onclick: fn });
    name.addEventListener('change', async () => {
      if (name.value === ws.name) return;
      try {
        await invoke('rename_workspace', { id: ws.id, name: name.value });
        await after();
      } catch (e) {
        toast(errorText(e));
      }
    });
    name.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') name.blur(); });
    return el('li', { class: `ws-item${ws.id === state.workspaceId ? ' current' : ''}`, dataset: { id: String(ws.id), name: ws.name } },
      name,
      act('Open', 'open', () => changed(ws.id)),
      act('Move up', 'up', () => move(index, -1)),
      act('Move down', 'down', () => move(index, 1)),
      act('Duplicate', 'duplicate', () => duplicate(ws)),
      act('Delete', 'delete', () => remove(ws), ' danger'),
      ws.org_uuid ? el('span', { class: 'muted', text: 'synced' }) : null);
  }

  async function refresh() {
    try {
      rows = await invoke('list_workspaces', {});
    } catch (e) {
      list.replaceChildren(el('li', { class: 'error', text: errorText(e) }));
      return;
    }
    list.replaceChildren(...rows.map(item));
    root.dataset.loaded = '1';
  }

  async function after(selectId) {
    await changed(selectId);
    await refresh();
  }

  async function move(index, by) {
    const ids = rows.map((w) => w.id);
    const to = index + by;
    if (to < 0 || to >= ids.length) return;
    [ids[index], ids[to]] = [ids[to], ids[index]];
    try {
      await invoke('reorder_workspaces', { ids });
      await after();
    } catch (e) {
      toast(errorText(e));
    }
  }

  async function duplicate(ws) {
    try {
      const row = await invoke('duplicate_workspace', { id: ws.id });
      await after(row.id);
    } catch (e) {
      toast(errorText(e));
    }
  }

  async function remove(ws) {
    const text = `Delete the workspace "${ws.name}" with all its folders, requests, environments and variables?`
      + (ws.org_uuid ? ' It is synced: it is deleted on the sync server too.' : '');
    if (!(await confirmDanger({ title: 'Delete workspace', text }))) return;
    try {
      await invoke('delete_workspace', { id: ws.id });
      await after(ws.id === state.workspaceId ? null : undefined);
    } catch (e) {
      toast(errorText(e));
    }
  }

  create.addEventListener('click', async () => {
    try {
      const row = await invoke('create_workspace', { name: 'New workspace' });
      await after(row.id);
      const input = list.querySelector(`li[data-id="${row.id}"] .ws-name`);
      if (input) { input.focus(); input.select(); }
    } catch (e) {
      toast(errorText(e));
    }
  });

  return { onShow: refresh, refresh };
}
