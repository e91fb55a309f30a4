// Pre- and post-request scripts: the editors (request panel and folder view), one script run
// through run_script, the output's test results and variable changes shown in a pane, and what
// a send keeps of the output: variable changes go into the current environment, cookie changes
// into the workspace's cookie jar.
import { invoke, errorText } from '../lib/bridge.js';
import { el } from '../lib/dom.js';
import { codeEditor } from '../lib/editor.js';
import { kzHint, scriptErrorPosition, userErrorText } from '../lib/kz_api.js';

// Two editors under headings; read() gives { pre, post }. The folder view mounts one with the
// folder's scripts (its detail record's pre_script and post_script). Each is a JavaScript editor
// that completes the kz names and marks the line of a script's error.
export function scriptEditors(prefix, { pre = '', post = '' } = {}) {
  const editor = (which, placeholder) => codeEditor({ id: `${prefix}-${which}-script`, mode: 'javascript', placeholder, hint: kzHint, className: 'script-editor' });
  const preScript = editor('pre', 'Pre-request script');
  const postScript = editor('post', 'Post-response script (tests)');
  preScript.value = pre;
  postScript.value = post;
  const node = el('div', { class: 'scripts' }, el('h3', { text: 'Pre-request' }), preScript.node, el('h3', { text: 'Post-response' }), postScript.node);
  const byName = { pre: preScript, post: postScript };
  return {
    node,
    read: () => ({ pre: preScript.value, post: postScript.value }),
    set: ({ pre: p = '', post: q = '' }) => {
      preScript.value = p;
      postScript.value = q;
      preScript.markError(null);
      postScript.markError(null);
    },
    // Marks the line of `error` in the pre or post script (none when the error is elsewhere).
    markError(which, error) {
      for (const ed of Object.values(byName)) ed.markError(null);
      const ed = byName[which];
      if (!ed || !error) return;
      const pos = scriptErrorPosition(error, ed.lineCount());
      if (pos) ed.markError(pos.line, userErrorText(error, ed.lineCount()));
    },
  };
}

// A script's error as the user reads it: positions are lines of the script's own text.
export function scriptErrorText(error, code) {
  return userErrorText(error, String(code || '').split('\n').length);
}

export function blank(code) {
  return !code || !code.trim();
}

// Runs one script; the answer is the ScriptOutput (a failing script has its error set). With a
// workspace id the script's cookies are those the workspace jar sends to the request's URL, with
// `cookies` on top.
export async function runScript(code, envVars, request, response = null, cookies = {}, workspaceId = null) {
  try {
    return await invoke('run_script', { code, envVars, request, response, cookies, workspaceId });
  } catch (e) {
    return { env_changes: {}, test_results: [], error: errorText(e), cookie_changes: [], request_url: null, request_headers: null };
  }
}

// The test results and variable changes of the scripts of one send, in the given pane.
export function showScriptResults(pane, { tests = [], envChanges = {}, errors = [] }) {
  pane.replaceChildren();
  for (const e of errors) pane.append(el('p', { class: 'error script-error', text: e }));
  if (!tests.length) pane.append(el('p', { class: 'muted', text: 'No tests ran.' }));
  else {
    const passed = tests.filter((t) => t.passed).length;
    pane.append(el('p', { class: 'test-summary', text: `${passed} of ${tests.length} tests passed` }));
    pane.append(el('ul', { class: 'list tests' }, tests.map((t) =>
      el('li', { class: t.passed ? 'test pass' : 'test fail', dataset: { passed: String(t.passed) } },
        el('strong', { text: t.passed ? 'PASS ' : 'FAIL ' }), t.name, t.error ? el('span', { class: 'muted', text: ' \u2014 ' + t.error }) : null))));
  }
  const changes = Object.entries(envChanges);
  if (changes.length) {
    pane.append(el('h3', { text: 'Variables set by the scripts' }));
    pane.append(el('table', { class: 'kv readonly env-changes' }, changes.map(([k, v]) =>
      el('tr', { dataset: { key: k } }, el('td', { class: 'mono', text: k }), el('td', { class: 'mono', text: v })))));
  }
}

// Stores variable changes in the environment with the given id: a variable that exists takes the
// new value (every row of that name, keeping its secret flag), a new one is appended as a plain
// variable. Unchanged when there are no changes.
export async function saveEnvChanges(envId, changes) {
  const entries = Object.entries(changes || {});
  if (!entries.length) return;
  const rows = await invoke('list_env_vars', { envId });
  const vars = rows.map((r) => ({ key: r.key, value: r.value, is_secret: !!r.is_secret }));
  for (const [key, value] of entries) {
    const same = vars.filter((v) => v.key === key);
    if (same.length) for (const v of same) v.value = value;
    else vars.push({ key, value, is_secret: false });
  }
  await invoke('save_env_vars', { envId, vars });
}

// The host of a URL as the cookie jar compares it (lower case, IPv6 in brackets), or '' when the
// text is no URL with a host.
export function cookieHost(url) {
  try {
    return new URL(url).hostname.toLowerCase();
  } catch (e) {
    return '';
  }
}

function domainMatches(host, domain) {
  return host === domain || host.endsWith('.' + domain);
}

// Applies a script's cookie changes to the workspace jar, in order, the way a run's jar takes
// them: a delete removes the cookies of that name, and of that domain and that path when they are
// given (compared exactly); a set replaces the cookie of equal name, domain and path by a new one
// (a session cookie, neither secure nor host-only). A change without a domain is about the
// request's host: a set stores the cookie for that host, so that the send carries it, and a delete
// removes only the cookies of that name the host could be sent. The workspace jar outlives the
// send, so the cookies of unrelated sites stay.
export async function applyCookieChanges(workspaceId, changes, url) {
  const host = cookieHost(url);
  for (const c of changes || []) {
    const domain = c.delete ? c.domain : c.domain || host;
    const path = c.delete ? c.path : c.path || '/';
    if (!domain && !c.delete) throw new Error(`cookie ${c.name}: no domain and no host in the URL`);
    const jar = await invoke('list_cookies', { workspaceId });
    for (const row of jar) {
      if (row.name !== c.name || (path && row.path !== path)) continue;
      if (domain ? row.domain !== domain : !host || !domainMatches(host, row.domain)) continue;
      await invoke('delete_cookie', { id: row.id });
    }
    if (!c.delete) await invoke('upsert_cookie', { input: { workspaceId, domain, path, name: c.name, value: c.value, secure: false, httpOnly: false } });
  }
}
