// The cookie jar of the current workspace: a table of its cookies with delete, clear and add.
import { invoke, errorText } from '../lib/bridge.js';
import { el, toast } from '../lib/dom.js';
import { state } from '../lib/state.js';

const COLUMNS = ['Domain', 'Path', 'Name', 'Value', 'Expires', 'Secure', 'HttpOnly', 'SameSite', ''];

function expiresText(v) {
  if (v === null || v === undefined) return 'session';
  const d = new Date(v * 1000);
  return isNaN(d.getTime()) ? String(v) : d.toISOString().replace('.000Z', 'Z');
}

export function mountCookiesView(root) {
  const tbody = el('tbody', { id: 'cookies-rows' });
  const table = el('table', { class: 'table', id: 'cookies-table' },
    el('thead', {}, el('tr', {}, COLUMNS.map((c) => el('th', { text: c })))), tbody);
  const domainFilter = el('input', { id: 'cookies-clear-domain', placeholder: 'domain', class: 'mono' });
  const fields = {
    domain: el('input', { name: 'domain', placeholder: 'domain', class: 'mono' }),
    path: el('input', { name: 'path', placeholder: 'path', value: '/', class: 'mono' }),
    name: el('input', { name: 'name', placeholder: 'name', class: 'mono' }),
    value: el('input', { name: 'value', placeholder: 'value', class: 'mono' }),
  };
  const secure = el('input', { type: 'checkbox', name: 'secure' });
  const httpOnly = el('input', { type: 'checkbox', name: 'httpOnly' });
  const formError = el('div', { class: 'error view-error', id: 'cookies-error' });
  const form = el('form', { class: 'inline-form', id: 'cookies-add' },
    fields.domain, fields.path, fields.name, fields.value,
    el('label', {}, secure, ' Secure'), el('label', {}, httpOnly, ' HttpOnly'),
    el('button', { class: 'small', type: 'submit', text: 'Add cookie' }));
  root.append(
    el('div', { class: 'view-head' }, el('h2', { text: 'Cookies' }),
      el('button', { class: 'small', id: 'cookies-clear-all', text: 'Clear all', onclick: () => clear(null) }),
      domainFilter,
      el('button', { class: 'small', id: 'cookies-clear-domain-btn', text: 'Clear domain', onclick: () => clear(domainFilter.value) })),
    table, form, formError);

  async function act(cmd, args) {
    try {
      await invoke(cmd, args);
      return true;
    } catch (e) {
      toast(errorText(e));
      return false;
    } finally {
      await refresh();
    }
  }

  async function clear(domain) {
    if (state.workspaceId === null) return;
    const args = { workspaceId: state.workspaceId };
    if (domain !== null) args.domain = domain;
    await act('clear_cookies', args);
  }

  function row(c) {
    return el('tr', { dataset: { id: String(c.id), name: c.name } },
      [c.domain, c.path, c.name, c.value, expiresText(c.expires), c.secure ? 'yes' : '', c.http_only ? 'yes' : '',
        c.same_site || ''].map((v) => el('td', { text: v })),
      el('td', {}, el('button', { class: 'icon', title: 'Delete', text: '\u2715', dataset: { action: 'delete' },
        onclick: () => act('delete_cookie', { id: c.id }) })));
  }

  async function refresh() {
    if (state.workspaceId === null) {
      tbody.replaceChildren(el('tr', {}, el('td', { class: 'muted', colSpan: COLUMNS.length, text: 'No workspace' })));
      return;
    }
    try {
      const rows = await invoke('list_cookies', { workspaceId: state.workspaceId });
      tbody.replaceChildren(...rows.map(row));
      if (!rows.length) tbody.append(el('tr', {}, el('td', { class: 'muted', colSpan: COLUMNS.length, text: 'No cookies in this workspace' })));
      root.dataset.count = String(rows.length);
    } catch (e) {
      tbody.replaceChildren(el('tr', {}, el('td', { class: 'error', colSpan: COLUMNS.length, text: errorText(e) })));
    }
    root.dataset.loaded = String(Number(root.dataset.loaded || 0) + 1);
  }

  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    formError.textContent = '';
    if (state.workspaceId === null) return;
    const input = {
      workspaceId: state.workspaceId, domain: fields.domain.value.trim(), path: fields.path.value,
      name: fields.name.value, value: fields.value.value, secure: secure.checked, httpOnly: httpOnly.checked,
    };
    if (!input.domain || !input.name) {
      formError.textContent = 'A cookie needs a domain and a name';
      return;
    }
    try {
      await invoke('upsert_cookie', { input });
      fields.name.value = '';
      fields.value.value = '';
    } catch (e) {
      formError.textContent = errorText(e);
    }
    await refresh();
  });

  state.on((what) => { if (what === 'workspace' && !root.hidden) refresh(); });
  return { onShow: refresh, refresh };
}
