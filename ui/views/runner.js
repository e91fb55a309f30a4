// The collection runner: runs a folder or the whole workspace with run_collection, shows each
// request's result as its "collection-run" event arrives, and can cancel the run.
import { invoke, listen, errorText } from '../lib/bridge.js';
import { el } from '../lib/dom.js';
import { state } from '../lib/state.js';
import { requestsUnder } from '../lib/chain.js';

let nextRunToken = Date.now() % 1000000000;

export function mountRunnerView(root, { beforeRun = async () => true } = {}) {
  const target = el('select', { id: 'runner-target' }, el('option', { value: '', text: 'Whole workspace' }));
  const run = el('button', { id: 'runner-run', class: 'primary', text: 'Run' });
  const cancel = el('button', { id: 'runner-cancel', class: 'danger', text: 'Cancel', hidden: true });
  const progress = el('progress', { id: 'runner-progress', max: '1', value: '0' });
  const counts = el('span', { id: 'runner-counts', class: 'muted' });
  const message = el('div', { id: 'runner-message', class: 'muted' });
  const rows = el('tbody', { id: 'runner-rows' });
  const summary = el('div', { id: 'runner-summary' });
  root.append(
    el('div', { class: 'view-head' }, el('h2', { text: 'Collection runner' })),
    el('div', { class: 'runner-line' }, el('label', {}, 'Run ', target), run, cancel, progress, counts),
    message,
    el('table', { class: 'kv readonly runner-results' },
      el('thead', {}, el('tr', {}, ['#', 'Request', 'Status', 'Time', 'Tests', 'Error'].map((h) => el('th', { text: h })))), rows),
    summary);

  let current = null;  // { token, total, done, passed, failed }
  let folders = [];

  async function refreshTargets() {
    if (state.workspaceId === null) return;
    try {
      folders = await invoke('list_folders', { workspaceId: state.workspaceId });
    } catch (e) {
      folders = [];
    }
    const keep = target.value;
    target.replaceChildren(el('option', { value: '', text: 'Whole workspace' }),
      ...folders.map((f) => el('option', { value: String(f.id), text: f.name })));
    target.value = folders.some((f) => String(f.id) === keep) ? keep : '';
  }

  function setCounts() {
    if (!current) return;
    progress.max = String(Math.max(current.total, 1));
    progress.value = String(current.done);
    counts.textContent = `${current.done}/${current.total} requests, ${current.passed} tests passed, ${current.failed} failed`;
  }

  function rowFor(index) {
    let tr = rows.querySelector(`tr[data-index="${index}"]`);
    if (!tr) {
      tr = el('tr', { dataset: { index: String(index) } }, ...Array.from({ length: 6 }, () => el('td')));
      rows.append(tr);
    }
    return tr;
  }

  function onEvent(p) {
    if (!current || p.token !== current.token) return;
    const tr = rowFor(p.index);
    const cells = tr.children;
    cells[0].textContent = String(p.index + 1);
    cells[1].textContent = p.name;
    tr.dataset.requestId = String(p.requestId);
    if (p.phase === 'start') {
      tr.dataset.started = String(performance.now());
      tr.className = 'running';
      cells[2].textContent = '…';
      return;
    }
    const item = p.result;
    const passed = item.test_results.filter((t) => t.passed).length;
    const failed = item.test_results.length - passed;
    current.done += 1;
    current.passed += passed;
    current.failed += failed;
    tr.className = item.error || failed ? 'failed' : 'ok';
    tr.dataset.phase = 'result';
    cells[2].textContent = item.response ? `${item.response.status} ${item.response.status_text}`.trim() : '–';
    // The response's own time runs to its first byte; the whole exchange is timed here.
    const total = tr.dataset.started ? Math.round(performance.now() - Number(tr.dataset.started)) : null;
    cells[3].textContent = item.response
      ? (total === null ? `${item.response.duration_ms} ms` : `first byte ${item.response.duration_ms} ms \u00b7 total ${total} ms`) : '';
    cells[4].replaceChildren(...item.test_results.map((t) =>
      el('div', { class: t.passed ? 'test pass' : 'test fail', text: (t.passed ? '\u2713 ' : '\u2717 ') + t.name + (t.error ? ': ' + t.error : '') })));
    cells[5].textContent = item.error || '';
    setCounts();
  }

  // Starts a run of the given request ids (the tree's "Run folder" can call this too).
  async function start(requestIds, label = '') {
    if (current || state.workspaceId === null) return;
    // A run sends what is stored: the open request's edits go first.
    await beforeRun();
    const token = nextRunToken++;
    current = { token, total: requestIds.length, done: 0, passed: 0, failed: 0 };
    rows.replaceChildren();
    summary.replaceChildren();
    message.textContent = label ? `Running ${label}` : '';
    message.className = 'muted';
    run.hidden = true;
    cancel.hidden = false;
    root.dataset.state = 'running';
    setCounts();
    try {
      const result = await invoke('run_collection', { workspaceId: state.workspaceId, requestIds, envVars: { ...state.envVars }, runToken: token });
      const changes = Object.entries(result.env_changes);
      for (const [k, v] of changes) state.envVars[k] = v;
      if (result.results.length < result.request_ids.length) message.textContent = `Cancelled after ${result.results.length} of ${result.request_ids.length} requests`;
      else message.textContent = `Finished ${result.results.length} requests`;
      if (changes.length)
        summary.append(el('h3', { text: 'Variables set by the run' }), el('table', { class: 'kv readonly' },
          changes.map(([k, v]) => el('tr', { dataset: { key: k } }, el('td', { class: 'mono', text: k }), el('td', { class: 'mono', text: v })))));
    } catch (e) {
      message.textContent = errorText(e);
      message.className = 'error';
    }
    current = null;
    run.hidden = false;
    cancel.hidden = true;
    root.dataset.state = 'done';
  }

  async function runTarget() {
    if (state.workspaceId === null) return;
    await beforeRun();
    try {
      const requests = await invoke('list_requests', { workspaceId: state.workspaceId });
      const fid = target.value ? Number(target.value) : null;
      const label = fid === null ? 'the workspace' : (folders.find((f) => f.id === fid) || {}).name;
      await start(requestsUnder(folders, requests, fid), label);
    } catch (e) {
      message.textContent = errorText(e);
      message.className = 'error';
      root.dataset.state = 'done';
    }
  }

  listen('collection-run', (ev) => onEvent(ev.payload));
  run.addEventListener('click', runTarget);
  cancel.addEventListener('click', () => {
    if (current) invoke('cancel_collection_run', { runToken: current.token }).catch(() => {});
  });
  state.on((what) => { if (what === 'workspace') refreshTargets(); });
  return { start, onShow: refreshTargets };
}
