// The git working copy of the current workspace: binding, status with per-file diffs, staging,
// commits, branches, fetch/pull/push, merges, conflict resolution, hard reset and the stored
// HTTPS credentials.
import { invoke, errorText } from '../lib/bridge.js';
import { el, toast } from '../lib/dom.js';
import { confirmDanger } from '../lib/confirm.js';
import { state } from '../lib/state.js';

export function mountGitView(root) {
  const ws = () => state.workspaceId;
  const pathInput = el('input', { id: 'git-path', class: 'mono', placeholder: '/path/to/working/copy' });
  const initBox = el('input', { type: 'checkbox', id: 'git-init' });
  const message = el('div', { id: 'git-message-line', class: 'muted' });
  const branchLabel = el('span', { id: 'git-branch', class: 'git-branch mono' });
  const aheadBehind = el('span', { id: 'git-ahead-behind', class: 'muted' });
  const staged = el('ul', { class: 'list git-files', id: 'git-staged' });
  const unstaged = el('ul', { class: 'list git-files', id: 'git-unstaged' });
  const untracked = el('ul', { class: 'list git-files', id: 'git-untracked' });
  const conflicts = el('ul', { class: 'list git-files', id: 'git-conflicts' });
  const diff = el('pre', { class: 'git-diff mono', id: 'git-diff' });
  const commitMessage = el('textarea', { id: 'git-commit-message', class: 'mono', rows: 3, placeholder: 'Commit message' });
  const branchSelect = el('select', { id: 'git-branch-select' });
  const newBranch = el('input', { id: 'git-new-branch', class: 'mono', placeholder: 'new-branch' });
  const log = el('ul', { class: 'list git-log', id: 'git-log' });
  const credUser = el('input', { id: 'git-cred-user', placeholder: 'user name' });
  const credPass = el('input', { id: 'git-cred-password', type: 'password', placeholder: 'password or token' });
  const credState = el('span', { id: 'git-cred-state', class: 'muted' });
  let status = null;

  const button = (id, text, onclick, cls = 'small') => el('button', { id, class: cls, text, onclick });
  const section = (title, ...children) => el('section', { class: 'card git-card' }, el('h3', { text: title }), ...children);

  root.append(
    el('div', { class: 'view-head' }, el('h2', { text: 'Git' }), branchLabel, aheadBehind,
      button('git-refresh', 'Refresh', () => refresh()),
      button('git-export', 'Write workspace to files', () => act('git_sync_export', {})),
      button('git-fetch', 'Fetch', () => act('git_fetch', {})),
      button('git-pull', 'Pull', () => pull()),
      button('git-push', 'Push', () => act('git_push', {}, (text) => say(text))),
      button('git-reset', 'Discard all changes', () => reset(), 'small danger')),
    message,
    el('div', { class: 'git-grid' },
      el('div', { class: 'git-col' },
        section('Working copy', el('div', { class: 'inline-form' }, pathInput,
          el('label', {}, initBox, ' create a new repository'), button('git-bind', 'Bind', () => bind()))),
        section('Conflicts', conflicts, button('git-resolve', 'Resolve and commit', () => resolve())),
        section('Staged', staged, button('git-unstage-all', 'Unstage all', () => unstage(status ? status.staged.map((f) => f.path) : []))),
        section('Changes', unstaged, untracked, button('git-stage-all', 'Stage all', () => stageAll())),
        section('Commit', commitMessage, button('git-commit', 'Commit', () => commit()))),
      el('div', { class: 'git-col' },
        section('Diff', diff),
        section('Branches', el('div', { class: 'inline-form' }, branchSelect,
          button('git-checkout', 'Check out', () => act('git_checkout', { branch: branchSelect.value })),
          button('git-merge', 'Merge into current', () => merge()),
          button('git-delete-branch', 'Delete', () => deleteBranch(), 'small danger')),
        el('div', { class: 'inline-form' }, newBranch, button('git-create-branch', 'Create branch', () => createBranch()))),
        section('History', log),
        section('HTTPS credentials', el('div', { class: 'inline-form' }, credUser, credPass,
          button('git-cred-save', 'Save', () => saveCredentials()), credState)))));

  function say(text, kind = 'muted') {
    message.textContent = text;
    message.className = kind;
  }

  // Runs a command of the current workspace; its error shows on the message line and as a toast.
  // True when it succeeded.
  async function act(cmd, args, then) {
    if (ws() === null) return false;
    root.dataset.busy = cmd;
    try {
      const out = await invoke(cmd, { workspaceId: ws(), ...args });
      if (then) then(out);
      else say('Done');
      return true;
    } catch (e) {
      say(errorText(e), 'error');
      toast(errorText(e));
      return false;
    } finally {
      delete root.dataset.busy;
      await refresh();
    }
  }

  async function bind() {
    await act('git_configure', { path: pathInput.value, init: initBox.checked }, () => say('Bound'));
  }

  async function stageAll() {
    if (!status) return;
    const files = [...status.unstaged.map((f) => f.path), ...status.untracked];
    await act('git_stage', { files }, () => say(`${files.length} files staged`));
  }

  async function unstage(files) {
    await act('git_unstage', { files }, () => say(`${files.length} files unstaged`));
  }

  async function commit() {
    await act('git_commit', { message: commitMessage.value }, () => {
      commitMessage.value = '';
      say('Committed');
    });
  }

  function showConflicts(paths) {
    if (paths && paths.length) say(`Merge stopped on ${paths.length} conflicting file(s): choose a side for each`, 'error');
  }

  async function pull() {
    await act('git_pull', {}, (r) => {
      if (r.conflicts.length) showConflicts(r.conflicts);
      else say(r.imported ? 'Pulled and re-imported' : 'Already up to date');
    });
  }

  async function merge() {
    await act('git_merge', { branch: branchSelect.value }, (r) => {
      if (r.conflicts.length) showConflicts(r.conflicts);
      else say(r.merged ? 'Merged' : 'Already up to date');
    });
  }

  async function reset() {
    if (!(await confirmDanger({ title: 'Discard all changes?', text: 'Every uncommitted change and untracked file of the working copy is deleted.', action: 'Discard' }))) return;
    await act('git_reset_hard', {}, () => say('Reset to HEAD'));
  }

  async function deleteBranch() {
    const name = branchSelect.value;
    if (!name || !(await confirmDanger({ title: `Delete branch ${name}?`, text: 'The branch is deleted even when it is not merged.', action: 'Delete' }))) return;
    await act('git_delete_branch', { name }, () => say(`Deleted ${name}`));
  }

  async function createBranch() {
    await act('git_create_branch', { name: newBranch.value }, () => {
      say(`On ${newBranch.value}`);
      newBranch.value = '';
    });
  }

  async function resolve() {
    const resolutions = Array.from(conflicts.querySelectorAll('li')).map((li) => ({
      file_path: li.dataset.path, keep: li.querySelector('select').value,
    }));
    await act('git_resolve_conflicts', { resolutions }, () => say('Conflicts resolved'));
  }

  async function saveCredentials() {
    await act('git_save_credentials', { username: credUser.value, password: credPass.value }, () => {
      credPass.value = '';
      say('Credentials saved');
    });
  }

  async function showDiff(path, isStaged) {
    try {
      diff.textContent = (await invoke('git_diff', { workspaceId: ws(), filePath: path, staged: isStaged })) || '(no difference)';
      diff.dataset.path = path;
    } catch (e) {
      diff.textContent = errorText(e);
    }
  }

  async function showCommit(sha) {
    try {
      diff.textContent = await invoke('git_commit_diff', { workspaceId: ws(), sha });
      diff.dataset.path = sha;
    } catch (e) {
      diff.textContent = errorText(e);
    }
  }

  function fileRow(f, isStaged) {
    return el('li', { dataset: { path: f.path, state: f.state }, class: 'git-file' },
      el('span', { class: `git-state git-state-${f.state}`, text: f.state }),
      el('button', { class: 'link mono', text: f.path, onclick: () => showDiff(f.path, isStaged) }),
      f.state === 'U' ? null : el('button', { class: 'small', text: isStaged ? 'Unstage' : 'Stage',
        onclick: () => (isStaged ? unstage([f.path]) : act('git_stage', { files: [f.path] })) }));
  }

  function conflictRow(path) {
    const side = el('select', {}, el('option', { value: 'ours', text: 'keep ours' }), el('option', { value: 'theirs', text: 'keep theirs' }));
    return el('li', { dataset: { path } }, el('span', { class: 'mono', text: path }), ' ', side);
  }

  async function refresh() {
    if (ws() === null) return;
    try {
      status = await invoke('git_status', { workspaceId: ws() });
    } catch (e) {
      status = null;
      for (const l of [staged, unstaged, untracked, conflicts, log]) l.replaceChildren();
      branchLabel.textContent = '';
      aheadBehind.textContent = '';
      root.dataset.state = 'unbound';
      if (!root.dataset.busy) say(errorText(e), 'muted');
      return;
    }
    root.dataset.state = 'bound';
    branchLabel.textContent = status.branch;
    aheadBehind.textContent = status.ahead || status.behind ? `↑${status.ahead} ↓${status.behind}` : '';
    const conflicted = status.staged.filter((f) => f.state === 'U');
    staged.replaceChildren(...status.staged.filter((f) => f.state !== 'U').map((f) => fileRow(f, true)));
    unstaged.replaceChildren(...status.unstaged.map((f) => fileRow(f, false)));
    untracked.replaceChildren(...status.untracked.map((p) => fileRow({ path: p, state: '?' }, false)));
    conflicts.replaceChildren(...conflicted.map((f) => conflictRow(f.path)));
    try {
      const b = await invoke('git_branches', { workspaceId: ws() });
      branchSelect.replaceChildren(...b.local.map((n) => el('option', { value: n, text: n })));
      if (b.local.includes(b.current)) branchSelect.value = b.current;
      const entries = await invoke('git_log', { workspaceId: ws(), limit: 30 });
      log.replaceChildren(...entries.map((c) => el('li', { dataset: { sha: c.sha } },
        el('button', { class: 'link mono', text: c.sha.slice(0, 8), onclick: () => showCommit(c.sha) }),
        ' ', el('span', { text: c.message }), ' ', el('span', { class: 'muted', text: `${c.author}, ${c.date}` }))));
      const cred = await invoke('git_get_credentials', { workspaceId: ws() });
      if (document.activeElement !== credUser) credUser.value = cred.username;
      credState.textContent = cred.has_password ? 'password stored' : 'no password stored';
    } catch (e) {
      say(errorText(e), 'error');
    }
    root.dataset.refreshed = String(Number(root.dataset.refreshed || 0) + 1);
  }

  state.on((what) => {
    if (what === 'workspace' && !root.hidden) refresh();
  });
  return { onShow: refresh };
}
