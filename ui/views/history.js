// The history list of the current workspace: newest first, reopen an entry, delete, clear.
import { invoke, errorText } from '../lib/bridge.js';
import { el, toast } from '../lib/dom.js';
import { state } from '../lib/state.js';

function parseHeaders(text) {
  try {
    const v = JSON.parse(text);
    if (Array.isArray(v)) return v.filter((p) => Array.isArray(p) && p.length >= 2).map((p) => [String(p[0]), String(p[1]), true]);
    if (v && typeof v === 'object') return Object.entries(v).map(([k, val]) => [k, String(val), true]);
  } catch (e) { /* stored text that is not JSON */ }
  return [];
}

// The auth a send stored among its request headers (one { auth } element), or none.
function parseAuth(text) {
  try {
    const v = JSON.parse(text);
    const found = Array.isArray(v) ? v.find((p) => p && !Array.isArray(p) && typeof p === 'object' && p.auth) : null;
    if (found && typeof found.auth.type === 'string') return found.auth;
  } catch (e) { /* stored text that is not JSON */ }
  return { type: 'none' };
}

// A name for a request opened from history: its method and the URL's path.
function nameFor(method, url) {
  try {
    const u = new URL(url);
    return `${method} ${u.host}${u.pathname}`;
  } catch (e) {
    return `${method} ${url}`.slice(0, 80);
  }
}

export function mountHistoryView(root, { showView, requestView, tree }) {
  const list = el('ul', { id: 'history-list', class: 'list history' });
  const clear = el('button', { class: 'small', id: 'history-clear', text: 'Clear history' });
  root.append(el('div', { class: 'view-head' }, el('h2', { text: 'History' }), clear), list);

  async function refresh() {
    if (state.workspaceId === null) {
      list.replaceChildren(el('li', { class: 'muted', text: 'No workspace' }));
      return;
    }
    try {
      const rows = await invoke('list_history', { workspaceId: state.workspaceId, limit: 500 });
      list.replaceChildren();
      if (!rows.length) list.append(el('li', { class: 'muted', text: 'Nothing sent yet' }));
      for (const h of rows) list.append(item(h));
      list.dataset.loaded = '1';
    } catch (e) {
      list.replaceChildren(el('li', { class: 'error', text: errorText(e) }));
    }
  }

  function item(h) {
    const when = new Date(h.timestamp * 1000).toLocaleString();
    const status = h.error ? 'error' : h.status === null ? '–' : String(h.status);
    const del = el('button', { class: 'icon', title: 'Delete', text: '\u2715' });
    const li = el('li', { class: 'history-item', dataset: { id: String(h.id) } },
      el('span', { class: `method method-${h.method.toLowerCase()}`, text: h.method }),
      el('span', { class: 'mono url', text: h.url }),
      el('span', { class: h.error ? 'error' : 'muted', text: status }),
      el('span', { class: 'muted', text: h.duration_ms === null ? '' : `${h.duration_ms} ms` }),
      el('span', { class: 'muted', text: when }), del);
    li.addEventListener('click', async (ev) => {
      if (ev.target === del) return;
      const view = requestView();
      // The entry opens as a new request (its URL carries the query it was sent with); no tree
      // item stays selected for it.
      const opened = await view.open({
        name: nameFor(h.method, h.url), method: h.method, url: h.url, headers: parseHeaders(h.request_headers),
        auth: parseAuth(h.request_headers),
        body: h.request_body || '', body_type: h.request_body ? 'text' : 'none', folder_id: null,
      });
      if (!opened) {
        toast('The open request could not be saved');
        return;
      }
      if (tree) tree.select(null);
      const headers = Object.fromEntries(parseHeaders(h.response_headers).map(([k, v]) => [k, v]));
      if (h.error) view.showResponse(null, h.error);
      else {
        view.showResponse({
          status: h.status ?? 0, status_text: '', body: h.response_body || '', headers, duration_ms: h.duration_ms ?? 0,
          cookies_sent: {}, is_event_stream: false, event_stream_data: null,
        }, null);
      }
      showView('request');
    });
    del.addEventListener('click', async () => {
      try {
        await invoke('delete_history_entry', { id: h.id });
        li.remove();
      } catch (e) {
        toast(errorText(e));
      }
    });
    return li;
  }

  clear.addEventListener('click', async () => {
    try {
      await invoke('clear_history', { workspaceId: state.workspaceId });
      refresh();
    } catch (e) {
      toast(errorText(e));
    }
  });

  return { onShow: refresh, refresh };
}
