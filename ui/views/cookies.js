// The cookie jar of a workspace: a table of its cookies with delete, clear and add.
const COLUMNS = ['Domain', 'Path', 'Name', 'Value', 'Expires', 'Secure', 'HttpOnly', 'SameSite', ''];

function expiresText(v) {
  if (v === null || v === undefined) return 'session';
  const d = new Date(v * 1000);
  return isNaN(d.getTime()) ? String(v) : d.toISOString().replace('.000Z', 'Z');
}

export async function open(host, ui) {
  const { invoke, el, errorText } = ui;
  const root = el('div', undefined, 'view view-cookies');
  root.id = 'cookies-view';
  const head = el('div', undefined, 'view-head');
  head.append(el('h2', 'Cookies'));
  const wsSelect = el('select');
  wsSelect.id = 'cookies-workspace';
  wsSelect.title = 'Workspace';
  const clearAll = el('button', 'Clear all', 'small');
  clearAll.id = 'cookies-clear-all';
  const domainFilter = el('input');
  domainFilter.id = 'cookies-clear-domain';
  domainFilter.placeholder = 'domain';
  const clearDomain = el('button', 'Clear domain', 'small');
  clearDomain.id = 'cookies-clear-domain-btn';
  head.append(wsSelect, clearAll, domainFilter, clearDomain);

  const error = el('div', '', 'error view-error');
  error.id = 'cookies-error';
  const table = el('table', undefined, 'table');
  table.id = 'cookies-table';
  const thead = el('thead');
  const hr = el('tr');
  for (const c of COLUMNS) hr.append(el('th', c));
  thead.append(hr);
  const tbody = el('tbody');
  table.append(thead, tbody);

  const form = el('form', undefined, 'inline-form');
  form.id = 'cookies-add';
  const fields = {};
  for (const [key, label] of [['domain', 'domain'], ['path', 'path'], ['name', 'name'], ['value', 'value']]) {
    const input = el('input');
    input.name = key;
    input.placeholder = label;
    if (key === 'path') input.value = '/';
    fields[key] = input;
    form.append(input);
  }
  const secure = el('input');
  secure.type = 'checkbox';
  secure.name = 'secure';
  const secureLabel = el('label', ' Secure');
  secureLabel.prepend(secure);
  const add = el('button', 'Add cookie', 'small');
  add.type = 'submit';
  form.append(secureLabel, add);

  root.append(head, error, table, form);
  host.replaceChildren(root);

  const showError = (e) => { error.textContent = e ? errorText(e) : ''; };
  const workspaceId = () => Number(wsSelect.value);

  async function refresh() {
    try {
      const rows = await invoke('list_cookies', { workspaceId: workspaceId() });
      tbody.replaceChildren();
      if (!rows.length) {
        const tr = el('tr', undefined, 'empty');
        const td = el('td', 'No cookies in this workspace', 'muted');
        td.colSpan = COLUMNS.length;
        tr.append(td);
        tbody.append(tr);
      }
      for (const c of rows) {
        const tr = el('tr');
        tr.dataset.id = String(c.id);
        tr.dataset.name = c.name;
        for (const v of [c.domain, c.path, c.name, c.value, expiresText(c.expires), c.secure ? 'yes' : '',
                         c.http_only ? 'yes' : '', c.same_site || '']) {
          tr.append(el('td', v));
        }
        const del = el('button', 'Delete', 'small danger');
        del.dataset.action = 'delete';
        del.addEventListener('click', async () => {
          try {
            await invoke('delete_cookie', { id: c.id });
            showError(null);
          } catch (e) { showError(e); }
          await refresh();
        });
        const td = el('td');
        td.append(del);
        tr.append(td);
        tbody.append(tr);
      }
      root.dataset.count = String(rows.length);
    } catch (e) {
      showError(e);
    }
    root.dataset.loaded = '1';
  }

  clearAll.addEventListener('click', async () => {
    try {
      await invoke('clear_cookies', { workspaceId: workspaceId() });
      showError(null);
    } catch (e) { showError(e); }
    await refresh();
  });
  clearDomain.addEventListener('click', async () => {
    try {
      await invoke('clear_cookies', { workspaceId: workspaceId(), domain: domainFilter.value });
      showError(null);
    } catch (e) { showError(e); }
    await refresh();
  });
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const input = {
      workspaceId: workspaceId(), domain: fields.domain.value.trim(), path: fields.path.value || '/',
      name: fields.name.value, value: fields.value.value, secure: secure.checked, httpOnly: false,
    };
    if (!input.domain || !input.name) {
      showError('A cookie needs a domain and a name');
      return;
    }
    try {
      await invoke('upsert_cookie', { input });
      showError(null);
      fields.name.value = '';
      fields.value.value = '';
    } catch (e) { showError(e); }
    await refresh();
  });
  wsSelect.addEventListener('change', refresh);

  try {
    const workspaces = await invoke('list_workspaces', {});
    for (const ws of workspaces) {
      const o = el('option', ws.name);
      o.value = String(ws.id);
      wsSelect.append(o);
    }
  } catch (e) {
    showError(e);
  }
  await refresh();
}
