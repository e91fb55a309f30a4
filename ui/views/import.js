// Import from Postman and Insomnia: pick a file, let the format be detected (or choose it), and
// import it into the current workspace, replacing same-named items or adding copies.
import { invoke, errorText } from '../lib/bridge.js';
import { el } from '../lib/dom.js';
import { state } from '../lib/state.js';

// The import command of each detected format.
const COMMANDS = {
  postman: 'import_postman',
  postman_env: 'import_postman_environment',
  insomnia: 'import_insomnia',
  insomnia_env: 'import_insomnia_environment',
};

export function mountImportView(root, { changed }) {
  const path = el('input', { id: 'import-path', class: 'mono', placeholder: '/path/to/export.json or .yaml' });
  const format = el('select', { id: 'import-format' },
    el('option', { value: 'auto', text: 'Detect the format' }),
    el('option', { value: 'postman', text: 'Postman collection' }),
    el('option', { value: 'postman_env', text: 'Postman environment' }),
    el('option', { value: 'insomnia', text: 'Insomnia collection' }),
    el('option', { value: 'insomnia_env', text: 'Insomnia environments' }));
  const mode = el('select', { id: 'import-mode' },
    el('option', { value: 'replace', text: 'Replace items of the same name' }),
    el('option', { value: 'copy', text: 'Import as a copy' }));
  const status = el('div', { id: 'import-status', class: 'muted' });

  function report(cls, text) {
    status.className = cls;
    status.textContent = text;
  }

  async function browse() {
    try {
      const picked = await invoke('plugin:dialog|open', {
        title: 'Import a Postman or Insomnia file', directory: false, multiple: false,
        filters: [{ name: 'Postman or Insomnia export', extensions: ['json', 'yaml', 'yml'] }],
      });
      if (typeof picked === 'string' && picked) path.value = picked;
    } catch (e) {
      report('error', errorText(e));
    }
  }

  async function doImport() {
    if (!path.value || state.workspaceId === null) return;
    report('muted', 'Importing…');
    try {
      let kind = format.value;
      let name = '';
      if (kind === 'auto') {
        const found = await invoke('detect_collection', { path: path.value });
        if (!COMMANDS[found.format]) throw new Error('Not a Postman or Insomnia file');
        kind = found.format;
        name = found.name;
      }
      await invoke(COMMANDS[kind], { path: path.value, workspaceId: state.workspaceId, mode: mode.value });
      report('ok', name ? `Imported ${name}` : 'Imported');
      await changed(kind);
    } catch (e) {
      report('error', errorText(e));
    }
    root.dataset.imported = String(Number(root.dataset.imported || 0) + 1);
  }

  root.append(
    el('div', { class: 'view-head' }, el('h2', { text: 'Import from Postman or Insomnia' })),
    el('div', { class: 'inline-form' }, path,
      el('button', { class: 'small browse', type: 'button', id: 'import-browse', text: 'File\u2026', onclick: browse }),
      format, mode,
      el('button', { class: 'small', id: 'import-run', text: 'Import', onclick: doImport })),
    status);
  return { onShow() {} };
}
