// Client certificates: the list of entries with add, edit and delete. Passphrases are write-only:
// the list shows whether one is stored, and an edit that leaves the field empty keeps it.
function text(v) { return v === null || v === undefined ? '' : String(v); }

export async function open(host, ui) {
  const { invoke, el, errorText } = ui;
  const root = el('div', undefined, 'view view-certificates');
  root.id = 'certs-view';
  const head = el('div', undefined, 'view-head');
  head.append(el('h2', 'Client certificates'));
  const addBtn = el('button', 'Add certificate', 'small');
  addBtn.id = 'certs-add';
  head.append(addBtn);

  const table = el('table', undefined, 'table');
  table.id = 'certs-table';
  const hr = el('tr');
  for (const c of ['Host', 'Port', 'Format', 'Certificate', 'Key', 'CA', 'Passphrase', '']) hr.append(el('th', c));
  const thead = el('thead');
  thead.append(hr);
  const tbody = el('tbody');
  table.append(thead, tbody);

  const form = el('form', undefined, 'stack-form');
  form.id = 'certs-form';
  form.hidden = true;
  const title = el('h3', 'New certificate');
  const inputs = {};
  const row = (label, node) => {
    const l = el('label', label);
    l.append(node);
    form.append(l);
  };
  for (const [key, label, placeholder] of [['host', 'Host', 'api.example.com'], ['port', 'Port', 'any']]) {
    const i = el('input');
    i.name = key;
    i.placeholder = placeholder;
    inputs[key] = i;
    row(label, i);
  }
  const format = el('select');
  format.name = 'format';
  for (const [v, l] of [['pem', 'PEM (certificate + PKCS#8 key)'], ['pkcs12', 'PKCS#12 (.p12 / .pfx)']]) {
    const o = el('option', l);
    o.value = v;
    format.append(o);
  }
  inputs.format = format;
  row('Format', format);
  for (const [key, label] of [['certPath', 'Certificate file'], ['keyPath', 'Key file'], ['caPath', 'CA file']]) {
    const i = el('input');
    i.name = key;
    i.placeholder = '/path/to/file';
    inputs[key] = i;
    row(label, i);
  }
  const pass = el('input');
  pass.type = 'password';
  pass.name = 'passphrase';
  pass.autocomplete = 'off';
  inputs.passphrase = pass;
  row('Passphrase', pass);
  const error = el('div', '', 'error view-error');
  error.id = 'certs-error';
  const buttons = el('div', undefined, 'buttons');
  const save = el('button', 'Save', 'small');
  save.type = 'submit';
  const cancel = el('button', 'Cancel', 'small');
  cancel.type = 'button';
  buttons.append(save, cancel);
  form.prepend(title);
  form.append(error, buttons);

  root.append(head, table, form);
  host.replaceChildren(root);

  let editing = 0;
  const showError = (e) => { error.textContent = e ? errorText(e) : ''; };
  const keyRow = () => { inputs.keyPath.closest('label').hidden = format.value !== 'pem'; };
  format.addEventListener('change', keyRow);

  function edit(entry) {
    editing = entry ? entry.id : 0;
    title.textContent = entry ? 'Edit certificate' : 'New certificate';
    inputs.host.value = entry ? entry.host : '';
    inputs.port.value = entry && entry.port !== null ? String(entry.port) : '';
    format.value = entry ? entry.format : 'pem';
    inputs.certPath.value = entry ? text(entry.cert_path) : '';
    inputs.keyPath.value = entry ? text(entry.key_path) : '';
    inputs.caPath.value = entry ? text(entry.ca_path) : '';
    pass.value = '';
    pass.placeholder = entry && entry.has_passphrase ? 'stored (leave empty to keep)' : 'none';
    keyRow();
    showError(null);
    form.hidden = false;
    inputs.host.focus();
  }

  async function refresh() {
    try {
      const rows = await invoke('list_client_certs', {});
      tbody.replaceChildren();
      if (!rows.length) {
        const tr = el('tr', undefined, 'empty');
        const td = el('td', 'No client certificates', 'muted');
        td.colSpan = 8;
        tr.append(td);
        tbody.append(tr);
      }
      for (const c of rows) {
        const tr = el('tr');
        tr.dataset.id = String(c.id);
        tr.dataset.host = c.host;
        for (const v of [c.host, c.port === null ? 'any' : String(c.port), c.format, text(c.cert_path), text(c.key_path),
                         text(c.ca_path), c.has_passphrase ? 'stored' : '']) {
          tr.append(el('td', v));
        }
        const td = el('td');
        const e = el('button', 'Edit', 'small');
        e.dataset.action = 'edit';
        e.addEventListener('click', () => edit(c));
        const d = el('button', 'Delete', 'small danger');
        d.dataset.action = 'delete';
        d.addEventListener('click', async () => {
          try {
            await invoke('delete_client_cert', { id: c.id });
            if (editing === c.id) form.hidden = true;
          } catch (err) { showError(err); }
          await refresh();
        });
        td.append(e, d);
        tr.append(td);
        tbody.append(tr);
      }
      root.dataset.count = String(rows.length);
    } catch (e) {
      showError(e);
    }
    root.dataset.loaded = '1';
  }

  addBtn.addEventListener('click', () => edit(null));
  cancel.addEventListener('click', () => { form.hidden = true; });
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const portText = inputs.port.value.trim();
    let port = null;
    if (portText) {
      port = Number(portText);
      if (!Number.isInteger(port) || port < 0 || port > 65535) {
        showError('The port must be a number from 0 to 65535, or empty for any port');
        return;
      }
    }
    const opt = (v) => (v.trim() === '' ? null : v.trim());
    const args = {
      id: editing, host: inputs.host.value, port, format: format.value, certPath: opt(inputs.certPath.value),
      keyPath: format.value === 'pem' ? opt(inputs.keyPath.value) : null, caPath: opt(inputs.caPath.value),
      passphrase: pass.value === '' ? null : pass.value,
    };
    try {
      await invoke('upsert_client_cert', args);
      form.hidden = true;
      pass.value = '';
      showError(null);
    } catch (e) {
      showError(e);
    }
    await refresh();
  });

  await refresh();
}
