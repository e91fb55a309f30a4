// The sync state of the open workspace in the title bar (synced, syncing with the number of
// queued updates, offline, or the last error), the window focus the engine's back-off follows,
// and the refresh of the open views when the engine brought in another member's edits.
import { invoke, listen, available } from '../lib/bridge.js';
import { state } from '../lib/state.js';
import { rowToRecord } from './tree.js';

// The title-bar text and kind of one workspace's sync state.
export function describeSyncState(s) {
  if (!s || s.state === 'local-only') return { kind: 'local', text: '' };
  if (s.state === 'synced-error') {
    const text = s.last_error || '';
    // A network failure of any step means the server cannot be reached right now.
    if (/(^|: )network: /.test(text)) return { kind: 'offline', text: 'Offline' };
    return { kind: 'error', text: `Sync error: ${text}` };
  }
  if (s.state === 'synced-pending') {
    const n = s.pending_count;
    return { kind: 'syncing', text: `Syncing… ${n} pending update${n === 1 ? '' : 's'}` };
  }
  return { kind: 'idle', text: 'Synced' };
}

// After the engine rebuilt the open workspace from the server: the tree, the pickers and the open
// request (when it has no unsaved edits of its own) show the new rows.
async function showRemoteRows({ tree, requestView, reloadFrame }) {
  await tree.reload();
  const cur = requestView.current();
  if (cur && cur.id !== undefined && !requestView.isDirty()) {
    const rows = await invoke('list_requests', { workspaceId: state.workspaceId }).catch(() => null);
    const row = rows && rows.find((r) => r.id === cur.id);
    if (row) requestView.load(rowToRecord(row));
  }
  await reloadFrame();
}

export function mountSyncState(root, views) {
  const remoteChanged = () => showRemoteRows(views).catch(() => {});
  let refreshing = null;
  async function refresh() {
    const uuid = state.workspace && state.workspace.uuid;
    if (!uuid) {
      root.textContent = '';
      root.dataset.kind = 'local';
      return;
    }
    try {
      const s = await invoke('get_workspace_sync_status', { workspaceUuid: uuid });
      const d = describeSyncState(s);
      root.textContent = d.text;
      root.dataset.kind = d.kind;
      root.dataset.pending = String(s.pending_count);
      root.title = s.last_error || '';
    } catch (e) {
      root.textContent = '';
      root.dataset.kind = 'local';
    }
  }
  // Bursts of events (an edit, a cycle) cost one status read.
  const soon = () => {
    if (!refreshing) refreshing = setTimeout(() => { refreshing = null; refresh(); }, 100);
  };
  let reloading = null;
  const reloadSoon = () => {
    if (!reloading) reloading = setTimeout(() => { reloading = null; remoteChanged(); }, 150);
  };

  state.on((what) => { if (what === 'workspace') soon(); });
  if (available) {
    listen('sync:state-changed', soon).catch(() => {});
    listen('sync:rebuilt', (ev) => {
      soon();
      if (state.workspace && ev.payload === state.workspace.uuid) reloadSoon();
    }).catch(() => {});
  }
  // The engine backs off further while the window is in the background; focus syncs at once.
  window.addEventListener('focus', () => invoke('set_app_focused', { focused: true }).catch(() => {}));
  window.addEventListener('blur', () => invoke('set_app_focused', { focused: false }).catch(() => {}));
  // Queued updates drain in the background: the count is read again while any are left.
  setInterval(() => { if (root.dataset.kind === 'syncing' || root.dataset.kind === 'offline' || root.dataset.kind === 'error') refresh(); }, 3000);
  refresh();
  return { refresh };
}
