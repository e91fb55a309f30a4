// Collection files: export the workspace, one folder or the environments as YAML files into a
// directory, and import picked files or directories after the conflict check has shown what an
// import would replace.
import { invoke, errorText } from '../lib/bridge.js';
import { el } from '../lib/dom.js';
import { state } from '../lib/state.js';

// What the scans report, as the conflict check and the import commands name it.
const CHECK_FORMAT = { korvelan: 'korvelan_collection', korvelan_request: 'korvelan_request' };

export function mountCollectionFilesView(root) {
  const exportDir = el('input', { id: 'files-export-dir', class: 'mono', placeholder: '/path/to/directory' });
  const folderPick = el('select', { id: 'files-export-folder' });
  const exportStatus = el('div', { id: 'files-export-status', class: 'muted' });
  const importPath = el('input', { id: 'files-import-path', class: 'mono', placeholder: '/path/to/collection or file' });
  const kind = el('select', { id: 'files-import-kind' },
    el('option', { value: 'collections', text: 'Collections and requests' }),
    el('option', { value: 'environments', text: 'Environments' }));
  const mode = el('select', { id: 'files-import-mode' },
    el('option', { value: 'replace', text: 'Replace matching items' }),
    el('option', { value: 'copy', text: 'Import as copies' }));
  const rows = el('tbody', { id: 'files-check-rows' });
  const confirm = el('input', { type: 'checkbox', id: 'files-confirm' });
  const confirmLabel = el('label', { id: 'files-confirm-label', hidden: true }, confirm, ' Replace the items marked conflict');
  const importBtn = el('button', { class: 'small', id: 'files-import', text: 'Import', disabled: true });
  const importStatus = el('div', { id: 'files-import-status', class: 'muted' });
  let checked = null;  // the scanned entries and their statuses

  // A button that fills the path field from the system's file dialog (a directory or a file).
  const browse = (input, id, text, title, directory, statusEl) => el('button', { class: 'small browse', type: 'button', id, text,
    onclick: async () => {
      try {
        const picked = await invoke('plugin:dialog|open', { title, directory, multiple: false });
        if (typeof picked === 'string' && picked) {
          input.value = picked;
          input.dispatchEvent(new Event('change'));
        }
      } catch (e) {
        statusEl.className = 'error';
        statusEl.textContent = errorText(e);
      }
    } });

  async function run(statusEl, fn, done) {
    statusEl.className = 'muted';
    statusEl.textContent = 'Working…';
    try {
      await fn();
      statusEl.textContent = done;
    } catch (e) {
      statusEl.className = 'error';
      statusEl.textContent = errorText(e);
    }
  }

  const exportWorkspace = () => run(exportStatus, () => invoke('export_collections',
    { dir: exportDir.value, workspaceId: state.workspaceId }), 'Workspace exported');
  const exportFolder = () => run(exportStatus, () => invoke('export_folder',
    { folderId: Number(folderPick.value), dir: exportDir.value }), 'Folder exported');
  const exportEnvironments = () => run(exportStatus, () => invoke('export_environments',
    { dir: exportDir.value, workspaceId: state.workspaceId }), 'Environments exported');

  function reset() {
    checked = null;
    rows.replaceChildren();
    importBtn.disabled = true;
    confirmLabel.hidden = true;
    confirm.checked = false;
  }

  async function check() {
    reset();
    await run(importStatus, async () => {
      const scan = kind.value === 'environments' ? 'scan_environments' : 'scan_collections';
      const found = (await invoke(scan, { path: importPath.value }))
        .filter((f) => f.format === 'korvelan' || f.format === 'korvelan_request');
      if (!found.length) throw new Error('Nothing in the native format was found there');
      const items = found.map((f) => ({
        path: f.path, format: kind.value === 'environments' ? 'korvelan' : CHECK_FORMAT[f.format],
      }));
      const statuses = await invoke('check_import_conflicts', { items, workspaceId: state.workspaceId });
      checked = found.map((f, i) => ({ ...f, status: statuses[i].status }));
      rows.replaceChildren(...checked.map((c) => el('tr', { dataset: { status: c.status } },
        el('td', { text: c.name }), el('td', { text: c.format }), el('td', { text: c.path }),
        el('td', { class: 'status-' + c.status, text: c.status }))));
      const conflicts = checked.filter((c) => c.status === 'conflict').length;
      confirmLabel.hidden = conflicts === 0 || mode.value === 'copy';
      importBtn.disabled = !confirmLabel.hidden;
    }, 'Checked');
    root.dataset.checked = String(Number(root.dataset.checked || 0) + 1);
  }

  async function doImport() {
    if (!checked) return;
    await run(importStatus, async () => {
      const common = { workspaceId: state.workspaceId, mode: mode.value };
      for (const c of checked) {
        if (kind.value === 'environments') await invoke('import_korvelan_environment', { path: c.path, ...common });
        else if (c.format === 'korvelan_request') await invoke('import_request_file', { path: c.path, ...common });
        // A folder directory holding its _folder.yaml is one collection by itself.
        else await invoke('import_collections', { dir: c.path, ...common });
      }
    }, 'Imported');
    reset();
    root.dataset.imported = String(Number(root.dataset.imported || 0) + 1);
  }

  confirm.addEventListener('change', () => { importBtn.disabled = !confirm.checked; });
  mode.addEventListener('change', reset);
  kind.addEventListener('change', reset);
  importPath.addEventListener('change', reset);
  importBtn.addEventListener('click', doImport);

  root.append(
    el('div', { class: 'view-head' }, el('h2', { text: 'Collection files' })),
    el('h3', { text: 'Export' }),
    el('div', { class: 'inline-form' }, exportDir,
      browse(exportDir, 'files-export-browse', 'Browse\u2026', 'Export into directory', true, exportStatus),
      el('button', { class: 'small', id: 'files-export-workspace', text: 'Export workspace', onclick: exportWorkspace }),
      folderPick,
      el('button', { class: 'small', id: 'files-export-folder-btn', text: 'Export folder', onclick: exportFolder }),
      el('button', { class: 'small', id: 'files-export-envs', text: 'Export environments', onclick: exportEnvironments })),
    exportStatus,
    el('h3', { text: 'Import' }),
    el('div', { class: 'inline-form' }, importPath,
      browse(importPath, 'files-import-browse-file', 'File\u2026', 'Import a file', false, importStatus),
      browse(importPath, 'files-import-browse-dir', 'Directory\u2026', 'Import a directory', true, importStatus),
      kind, mode,
      el('button', { class: 'small', id: 'files-check', text: 'Check', onclick: check })),
    el('table', { class: 'table', id: 'files-check-table' },
      el('thead', {}, el('tr', {}, ['Name', 'Format', 'Path', 'Status'].map((c) => el('th', { text: c })))), rows),
    el('div', { class: 'inline-form' }, confirmLabel, importBtn),
    importStatus);

  async function refresh() {
    folderPick.replaceChildren();
    if (state.workspaceId === null) return;
    try {
      const folders = await invoke('list_folders', { workspaceId: state.workspaceId });
      folderPick.append(...folders.map((f) => el('option', { value: String(f.id), text: f.name })));
    } catch (e) {
      exportStatus.className = 'error';
      exportStatus.textContent = errorText(e);
    }
    root.dataset.loaded = String(Number(root.dataset.loaded || 0) + 1);
  }

  state.on((what) => { if (what === 'workspace' && !root.hidden) refresh(); });
  return { onShow: refresh, refresh };
}
