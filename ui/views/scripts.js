// Pre- and post-request scripts: the editors (request panel and folder view) and one script run
// through run_script, with the output's test results and variable changes shown in a pane.
import { invoke, errorText } from '../lib/bridge.js';
import { el } from '../lib/dom.js';

// Two editors under headings; read() gives { pre, post }. The folder view mounts one with the
// folder's scripts (its detail record's pre_script and post_script).
export function scriptEditors(prefix, { pre = '', post = '' } = {}) {
  const preScript = el('textarea', { id: `${prefix}-pre-script`, class: 'mono code', spellcheck: false, placeholder: 'Pre-request script' });
  const postScript = el('textarea', { id: `${prefix}-post-script`, class: 'mono code', spellcheck: false, placeholder: 'Post-response script (tests)' });
  preScript.value = pre;
  postScript.value = post;
  const node = el('div', { class: 'scripts' }, el('h3', { text: 'Pre-request' }), preScript, el('h3', { text: 'Post-response' }), postScript);
  return {
    node,
    read: () => ({ pre: preScript.value, post: postScript.value }),
    set: ({ pre: p = '', post: q = '' }) => { preScript.value = p; postScript.value = q; },
  };
}

export function blank(code) {
  return !code || !code.trim();
}

// Runs one script; the answer is the ScriptOutput (a failing script has its error set).
export async function runScript(code, envVars, request, response = null, cookies = {}) {
  try {
    return await invoke('run_script', { code, envVars, request, response, cookies });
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
