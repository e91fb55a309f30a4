// Client certificates: the list of entries with add, edit and delete. Passphrases are write-only:
// the list shows whether one is stored, and an edit that leaves the field empty keeps it.
import { invoke, errorText } from '../lib/bridge.js';
import { confirmDanger } from '../lib/confirm.js';
import { el, toast } from '../lib/dom.js';

const text = (v) => (v === null || v === undefined ? '' : String(v));
const orNull = (v) => (v.trim() === '' ? null : v.trim());

export function mountCertificatesView(root) {
  const tbody = el('tbody', { id: 'certs-rows' });
  const table = el('table', { class: 'table', id: 'certs-table' },
    el('thead', {}, el('tr', {}, ['Host', 'Port', 'Format', 'Certificate', 'Key', 'CA', 'Passphrase', '']
      .map((c) => el('th', { text: c })))), tbody);

  const formError = el('div', { class: 'error view-error', id: 'certs-error' });
  const inputs = {
    host: el('input', { name: 'host', placeholder: 'api.example.com', class: 'mono' }),
    port: el('input', { name: 'port', placeholder: 'any', class: 'mono' }),
    format: el('select', { name: 'format' },
      el('option', { value: 'pem', text: 'PEM (certificate + PKCS#8 key)' }),
      el('option', { value: 'pkcs12', text: 'PKCS#12 (.p12 / .pfx)' })),
    certPath: el('input', { name: 'certPath', placeholder: '/path/to/cert.pem', class: 'mono' }),
    keyPath: el('input', { name: 'keyPath', placeholder: '/path/to/key.pem', class: 'mono' }),
    caPath: el('input', { name: 'caPath', placeholder: '/path/to/ca.pem (optional)', class: 'mono' }),
    passphrase: el('input', { name: 'passphrase', type: 'password', autocomplete: 'off' }),
  };
  // A file field: the path, and a button that picks the file in the system's file dialog.
  const browse = (input, label) => el('button', { class: 'small browse', type: 'button', text: 'Browse\u2026', dataset: { for: input.name },
    onclick: async () => {
      try {
        const picked = await invoke('plugin:dialog|open', { title: label, directory: false, multiple: false });
        if (typeof picked === 'string' && picked) input.value = picked;
      } catch (e) {
        formError.textContent = errorText(e);
      }
    } });
  const field = (label, node) => el('label', { class: 'field' }, el('span', { text: label }), node,
    node.name && node.name.endsWith('Path') ? browse(node, label) : null);
  const keyField = field('Key file', inputs.keyPath);
  const title = el('h3', { text: 'New certificate' });
  const form = el('form', { class: 'stack-form', id: 'certs-form', hidden: true },
    title, field('Host', inputs.host), field('Port', inputs.port), field('Format', inputs.format),
    field('Certificate file', inputs.certPath), keyField, field('CA file', inputs.caPath),
    field('Passphrase', inputs.passphrase), formError,
    el('div', { class: 'buttons' },
      el('button', { class: 'small', type: 'submit', text: 'Save' }),
      el('button', { class: 'small', type: 'button', text: 'Cancel', onclick: () => { form.hidden = true; } })));
  root.append(
    el('div', { class: 'view-head' }, el('h2', { text: 'Client certificates' }),
      el('button', { class: 'small', id: 'certs-add', text: 'Add certificate', onclick: () => edit(null) })),
    table, form);

  let editing = 0;
  const showKey = () => { keyField.hidden = inputs.format.value !== 'pem'; };
  inputs.format.addEventListener('change', showKey);

  function edit(entry) {
    editing = entry ? entry.id : 0;
    title.textContent = entry ? 'Edit certificate' : 'New certificate';
    inputs.host.value = entry ? entry.host : '';
    inputs.port.value = entry && entry.port !== null ? String(entry.port) : '';
    inputs.format.value = entry ? entry.format : 'pem';
    inputs.certPath.value = entry ? text(entry.cert_path) : '';
    inputs.keyPath.value = entry ? text(entry.key_path) : '';
    inputs.caPath.value = entry ? text(entry.ca_path) : '';
    inputs.passphrase.value = '';
    inputs.passphrase.placeholder = entry && entry.has_passphrase ? 'stored (leave empty to keep)' : 'none';
    formError.textContent = '';
    showKey();
    form.hidden = false;
    form.dataset.editing = String(editing);
    inputs.host.focus();
  }

  function row(c) {
    return el('tr', { dataset: { id: String(c.id), host: c.host } },
      [c.host, c.port === null ? 'any' : String(c.port), c.format, text(c.cert_path), text(c.key_path), text(c.ca_path),
        c.has_passphrase ? 'stored' : ''].map((v) => el('td', { text: v })),
      el('td', {},
        el('button', { class: 'small', text: 'Edit', dataset: { action: 'edit' }, onclick: () => edit(c) }),
        el('button', { class: 'icon', title: 'Delete', text: '\u2715', dataset: { action: 'delete' }, onclick: () => remove(c) })));
  }

  async function remove(c) {
    const yes = await confirmDanger({ title: 'Delete certificate', text: `Delete the client certificate for ${c.host}${c.port === null ? '' : ':' + c.port}? Its stored passphrase goes with it; the files on disk stay.` });
    if (!yes) return;
    try {
      await invoke('delete_client_cert', { id: c.id });
      if (editing === c.id) form.hidden = true;
    } catch (e) {
      toast(errorText(e));
    }
    await refresh();
  }

  async function refresh() {
    try {
      const rows = await invoke('list_client_certs', {});
      tbody.replaceChildren(...rows.map(row));
      if (!rows.length) tbody.append(el('tr', {}, el('td', { class: 'muted', colSpan: 8, text: 'No client certificates' })));
      root.dataset.count = String(rows.length);
    } catch (e) {
      tbody.replaceChildren(el('tr', {}, el('td', { class: 'error', colSpan: 8, text: errorText(e) })));
    }
    root.dataset.loaded = String(Number(root.dataset.loaded || 0) + 1);
  }

  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    formError.textContent = '';
    const portText = inputs.port.value.trim();
    let port = null;
    if (portText) {
      port = Number(portText);
      if (!/^\d+$/.test(portText) || port > 65535) {
        formError.textContent = 'The port must be a number from 0 to 65535, or empty for any port';
        return;
      }
    }
    const pem = inputs.format.value === 'pem';
    // A file is named by its absolute path: a relative one would depend on where the program runs.
    const files = [['Certificate file', inputs.certPath], ['Key file', pem ? inputs.keyPath : null], ['CA file', inputs.caPath]];
    for (const [label, input] of files) {
      if (input && input.value.trim() !== '' && !input.value.trim().startsWith('/')) {
        formError.textContent = `${label}: give the absolute path (starting with /)`;
        return;
      }
    }
    const args = {
      id: editing, host: inputs.host.value, port, format: inputs.format.value, certPath: orNull(inputs.certPath.value),
      keyPath: pem ? orNull(inputs.keyPath.value) : null, caPath: orNull(inputs.caPath.value),
      passphrase: inputs.passphrase.value === '' ? null : inputs.passphrase.value,
    };
    try {
      await invoke('upsert_client_cert', args);
      form.hidden = true;
      inputs.passphrase.value = '';
    } catch (e) {
      formError.textContent = errorText(e);
    }
    await refresh();
  });

  return { onShow: refresh, refresh };
}
