// The request panel: request line, editors of the request and the response view.
import { invoke, listen, errorText } from '../lib/bridge.js';
import { el, kvTable, formatBytes } from '../lib/dom.js';
import { state } from '../lib/state.js';
import { interpolateStr } from '../lib/interpolate.js';
import { oauth2TokenPanel } from './oauth2.js';
import { mountWebSocketPanel } from './websocket.js';
import { scriptEditors, runScript, showScriptResults, blank, saveEnvChanges, applyCookieChanges } from './scripts.js';

const METHODS = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD', 'OPTIONS'];
const AUTH_FIELDS = {
  none: [],
  bearer: [['token', 'Token']],
  api_key: [['key', 'Key'], ['value', 'Value'], ['in_header', 'Send as header', 'bool']],
  basic: [['username', 'Username'], ['password', 'Password', 'secret']],
  oauth2: [['grant_type', 'Grant type', 'grant'], ['auth_url', 'Authorization URL'], ['redirect_uri', 'Redirect URI'],
    ['token_url', 'Token URL'], ['client_id', 'Client ID'], ['client_secret', 'Client secret', 'secret'],
    ['scope', 'Scope'], ['header_prefix', 'Header prefix']],
};

let nextToken = 1;

function blankRequest() {
  return {
    id: null, name: 'New request', method: 'GET', url: '', headers: [], params: [], body: '', body_type: 'none',
    form: [], auth: { type: 'none' }, pre_script: '', post_script: '', ssl_verify: true, timeout_ms: null,
    protocol: 'http', subprotocols: [],
  };
}

// Every text of the request goes through the variable substitution of the current environment.
export function buildHttpRequest(req, vars) {
  const sub = (t) => interpolateStr(t ?? '', vars);
  const pairs = (rows) => rows.filter((r) => r[2] !== false).map((r) => [sub(r[0]), sub(r[1])]);
  const out = { method: req.method, url: sub(req.url).trim(), headers: pairs(req.headers), params: pairs(req.params) };
  if (req.body_type === 'form') out.formData = pairs(req.form);
  else if (req.body_type !== 'none' && req.body) out.body = sub(req.body);
  const auth = { ...req.auth };
  for (const [k, v] of Object.entries(auth)) if (k !== 'type' && typeof v === 'string') auth[k] = sub(v);
  out.auth = auth;
  out.sslVerify = req.ssl_verify !== false;
  if (req.timeout_ms) out.timeoutMs = Number(req.timeout_ms);
  return out;
}

function prettyBody(text, headers) {
  const type = Object.entries(headers || {}).find(([k]) => k.toLowerCase() === 'content-type')?.[1] || '';
  const looksJson = /json/i.test(type) || /^\s*[[{]/.test(text);
  if (looksJson) {
    try {
      return { text: JSON.stringify(JSON.parse(text), null, 2), json: true };
    } catch (e) { /* not JSON after all */ }
  }
  return { text, json: false };
}

export function mountRequestView(root) {
  let req = blankRequest();
  let running = null;
  let lastResponse = null;
  const events = [];

  const method = el('select', { id: 'req-method', class: 'method' }, METHODS.map((m) => el('option', { value: m, text: m })));
  const url = el('input', { id: 'req-url', class: 'url mono', placeholder: 'https://example.com/api  ({{variables}} allowed)', spellcheck: false });
  const send = el('button', { id: 'req-send', class: 'primary', text: 'Send' });
  const cancel = el('button', { id: 'req-cancel', class: 'danger', text: 'Cancel', hidden: true });
  const sendError = el('div', { id: 'req-error', class: 'error send-error', hidden: true });

  const params = kvTable([], { placeholder: ['Parameter', 'Value'] });
  const headers = kvTable([], { placeholder: ['Header', 'Value'] });
  const bodyType = el('select', { id: 'req-body-type' },
    [['none', 'No body'], ['raw', 'Raw text'], ['json', 'JSON'], ['form', 'Multipart form']].map(([v, t]) => el('option', { value: v, text: t })));
  const bodyText = el('textarea', { id: 'req-body', class: 'mono code', spellcheck: false, placeholder: 'Request body' });
  const form = kvTable([], { placeholder: ['Field', 'Value'] });
  const authType = el('select', { id: 'req-auth-type' }, Object.keys(AUTH_FIELDS).map((t) => el('option', { value: t, text: t })));
  const authFields = el('div', { class: 'auth-fields', id: 'req-auth-fields' });
  const oauth2 = oauth2TokenPanel({ requestId: () => req.id, readAuth: () => readAuth() });
  const scripts = scriptEditors('req');
  const sslVerify = el('input', { type: 'checkbox', id: 'req-ssl-verify' });
  const timeout = el('input', { type: 'number', id: 'req-timeout', min: '0', placeholder: 'none' });

  const editors = {
    Params: el('div', {}, params),
    Headers: el('div', {}, headers),
    Body: el('div', { class: 'body-editor' }, el('label', {}, 'Type ', bodyType), bodyText, form),
    Auth: el('div', {}, el('label', {}, 'Type ', authType), authFields),
    Scripts: scripts.node,
    Settings: el('div', { class: 'settings' },
      el('label', {}, sslVerify, ' Verify TLS certificates'), el('label', {}, 'Timeout (ms) ', timeout)),
  };
  const editorTabs = tabs('req-tab', editors);

  const statusPill = el('span', { id: 'resp-status', class: 'pill' });
  const respTime = el('span', { id: 'resp-time', class: 'muted' });
  const respSize = el('span', { id: 'resp-size', class: 'muted' });
  const respBody = el('pre', { id: 'resp-body', class: 'mono body' });
  const respHeaders = el('table', { id: 'resp-headers', class: 'kv readonly' });
  const respCookies = el('table', { id: 'resp-cookies', class: 'kv readonly' });
  const respTests = el('div', { id: 'resp-tests' }, el('p', { class: 'muted', text: 'No tests ran.' }));
  const respEvents = el('ul', { id: 'resp-events', class: 'list events' });
  const bodySearch = el('input', { type: 'search', id: 'resp-search', placeholder: 'Search in body' });
  const respTabs = tabs('resp-tab', {
    Body: el('div', {}, bodySearch, respBody),
    Headers: respHeaders,
    Cookies: respCookies,
    Tests: respTests,
    Events: respEvents,
  });
  const response = el('section', { class: 'response', id: 'response' },
    el('div', { class: 'response-line' }, statusPill, respTime, respSize), respTabs.node);

  const requestLine = el('div', { class: 'request-line' }, method, url, send, cancel);
  root.append(requestLine, sendError, editorTabs.node, response);
  // A request of protocol "ws" is a WebSocket connection: its own request line buttons and panel.
  const websocket = mountWebSocketPanel(root, { requestLine, read: () => read() });

  function renderAuth() {
    const type = authType.value;
    authFields.replaceChildren();
    for (const [key, label, kind] of AUTH_FIELDS[type]) {
      let input;
      if (kind === 'bool') {
        input = el('input', { type: 'checkbox', dataset: { field: key } });
        input.checked = req.auth[key] !== false;
      } else if (kind === 'grant') {
        input = el('select', { dataset: { field: key } },
          ['authorization_code', 'client_credentials'].map((g) => el('option', { value: g, text: g })));
        input.value = req.auth[key] || 'authorization_code';
      } else {
        input = el('input', { type: kind === 'secret' ? 'password' : 'text', class: 'mono', dataset: { field: key }, value: req.auth[key] ?? (key === 'header_prefix' ? 'Bearer' : '') });
      }
      authFields.append(el('label', { class: 'field' }, el('span', { text: label }), input));
    }
    if (type === 'oauth2') {
      authFields.append(oauth2.node);
      oauth2.refresh();
    }
  }

  function readAuth() {
    const auth = { type: authType.value };
    for (const input of authFields.querySelectorAll('[data-field]')) {
      auth[input.dataset.field] = input.type === 'checkbox' ? input.checked : input.value;
    }
    return auth;
  }

  function renderBodyType() {
    const t = bodyType.value;
    bodyText.hidden = t === 'none' || t === 'form';
    form.hidden = t !== 'form';
  }

  function load(r) {
    req = { ...blankRequest(), ...r };
    method.value = METHODS.includes(req.method) ? req.method : 'GET';
    if (!METHODS.includes(req.method)) {
      method.append(el('option', { value: req.method, text: req.method }));
      method.value = req.method;
    }
    url.value = req.url;
    params.setRows(req.params || []);
    headers.setRows(req.headers || []);
    bodyType.value = req.body_type || 'none';
    bodyText.value = req.body || '';
    form.setRows(req.form || []);
    authType.value = (req.auth && req.auth.type) || 'none';
    renderAuth();
    renderBodyType();
    scripts.set({ pre: req.pre_script || '', post: req.post_script || '' });
    sslVerify.checked = req.ssl_verify !== false;
    timeout.value = req.timeout_ms ? String(req.timeout_ms) : '';
    websocket.load(req);
  }

  function read() {
    return {
      ...req,
      method: method.value,
      url: url.value,
      params: params.rows(),
      headers: headers.rows(),
      body_type: bodyType.value,
      body: bodyText.value,
      form: form.rows(),
      auth: readAuth(),
      pre_script: scripts.read().pre,
      post_script: scripts.read().post,
      ssl_verify: sslVerify.checked,
      timeout_ms: timeout.value ? Number(timeout.value) : null,
      ...websocket.fields(),
    };
  }

  function showResponse(resp, error) {
    lastResponse = resp;
    response.classList.toggle('has-error', !!error);
    if (error) {
      statusPill.textContent = 'Error';
      statusPill.className = 'pill pill-error';
      respTime.textContent = '';
      respSize.textContent = '';
      respBody.textContent = '';
      respHeaders.replaceChildren();
      respCookies.replaceChildren();
      return;
    }
    const klass = resp.status >= 500 ? 'pill-error' : resp.status >= 400 ? 'pill-warn' : resp.status >= 300 ? 'pill-info' : 'pill-ok';
    statusPill.textContent = `${resp.status} ${resp.status_text}`.trim();
    statusPill.className = `pill ${klass}`;
    respTime.textContent = `${resp.duration_ms} ms`;
    respSize.textContent = formatBytes(new TextEncoder().encode(resp.body).length);
    const shown = prettyBody(resp.is_event_stream && resp.event_stream_data !== null ? resp.event_stream_data : resp.body, resp.headers);
    respBody.textContent = shown.text;
    respBody.classList.toggle('json', shown.json);
    respHeaders.replaceChildren(...Object.entries(resp.headers || {}).map(([k, v]) =>
      el('tr', {}, el('td', { class: 'mono', text: k }), el('td', { class: 'mono', text: v }))));
    respCookies.replaceChildren(...Object.entries(resp.cookies_sent || {}).map(([k, v]) =>
      el('tr', {}, el('td', { class: 'mono', text: k }), el('td', { class: 'mono', text: v }))));
    if (resp.is_event_stream) respTabs.select('Events');
  }

  function showSendError(text) {
    sendError.textContent = text;
    sendError.hidden = !text;
  }

  function setRunning(r) {
    running = r;
    send.hidden = !!r;
    cancel.hidden = !r;
    document.getElementById('status-running').textContent = r ? '1 running' : '0 running';
    root.classList.toggle('running', !!r);
  }

  async function doSend() {
    if (websocket.active()) return websocket.submit();
    if (running) return;
    if (state.workspaceId === null) {
      showSendError('No workspace is selected');
      return;
    }
    const current = read();
    const vars = { ...state.envVars };
    const env = state.environment;
    const workspaceId = state.workspaceId;
    const outcome = { tests: [], envChanges: {}, errors: [] };
    const takeVars = (out) => {
      for (const [k, v] of Object.entries(out.env_changes || {})) {
        vars[k] = v;
        if (state.environment === env) state.envVars[k] = v;
        outcome.envChanges[k] = v;
      }
    };
    // The scripts' cookie changes go into the workspace jar (the pre-script's before the send, so
    // that they are sent).
    const takeCookies = async (out, where) => {
      try {
        await applyCookieChanges(workspaceId, out.cookie_changes, http.url);
      } catch (e) {
        outcome.errors.push(`${where} cookies not stored: ${errorText(e)}`);
      }
    };
    let http = buildHttpRequest(current, vars);
    if (!blank(current.pre_script)) {
      const headerMap = Object.fromEntries(http.headers);
      const ctx = { method: http.method, url: http.url, headers: headerMap, body: http.body ?? null };
      const out = await runScript(current.pre_script, vars, ctx);
      if (out.error) {
        outcome.errors.push('Pre-script: ' + out.error);
        showSendError('Pre-script: ' + out.error);
        showScriptResults(respTests, outcome);
        respTabs.select('Tests');
        root.dataset.sent = String(Number(root.dataset.sent || 0) + 1);
        return;
      }
      takeVars(out);
      // The request again with the variables the script set, then its own URL and header changes.
      http = buildHttpRequest(current, vars);
      if (out.request_url && out.request_url !== ctx.url) http.url = out.request_url;
      for (const [k, v] of Object.entries(out.request_headers || {})) {
        if (headerMap[k] === v) continue;
        const same = http.headers.find((h) => h[0].toLowerCase() === k.toLowerCase());
        if (same) same[1] = v;
        else http.headers.push([k, v]);
      }
      await takeCookies(out, 'Pre-script');
    }
    const token = nextToken++;
    // The requestId names the saved request whose OAuth2 token is used, and tags the live
    // "sse-event" events. An unsaved request gets a stand-in id for its events, except with OAuth2,
    // where any id would be looked up in the token store (without one the client-credentials
    // grant fetches a token).
    const requestId = current.id ?? (http.auth.type === 'oauth2' ? null : -token);
    events.length = 0;
    respEvents.replaceChildren();
    showSendError('');
    statusPill.textContent = 'Sending…';
    statusPill.className = 'pill pill-info';
    const started = performance.now();
    const timer = setInterval(() => { respTime.textContent = `${Math.round(performance.now() - started)} ms`; }, 100);
    setRunning({ token, requestId });
    const args = { request: http, workspaceId, cancelTokenId: token };
    if (requestId !== null) args.requestId = requestId;
    let resp = null;
    let error = null;
    try {
      resp = await invoke('run_request', args);
    } catch (e) {
      error = errorText(e);
    }
    clearInterval(timer);
    if (resp && !blank(current.post_script)) {
      const ctx = { method: http.method, url: http.url, headers: Object.fromEntries(http.headers), body: http.body ?? null };
      const rctx = { status: resp.status, status_text: resp.status_text, body: resp.body, headers: resp.headers,
        duration_ms: resp.duration_ms, stream_data: resp.event_stream_data };
      const out = await runScript(current.post_script, vars, ctx, rctx, resp.cookies_sent || {});
      if (out.error) outcome.errors.push('Post-script: ' + out.error);
      takeVars(out);
      outcome.tests.push(...(out.test_results || []));
      await takeCookies(out, 'Post-script');
    }
    // The variables the scripts set are kept in the environment the send used; without one they
    // live in memory until the environment changes.
    if (env) {
      try {
        await saveEnvChanges(env.id, outcome.envChanges);
      } catch (e) {
        outcome.errors.push(`Variables not saved to ${env.name}: ${errorText(e)}`);
      }
    }
    setRunning(null);
    showSendError(error || '');
    showResponse(resp, error);
    showScriptResults(respTests, outcome);
    if (outcome.tests.length || outcome.errors.length) respTabs.select('Tests');
    root.dataset.sent = String(Number(root.dataset.sent || 0) + 1);
    saveHistory(http, resp, error);
  }

  function saveHistory(http, resp, error) {
    const entry = {
      workspaceId: state.workspaceId,
      method: http.method,
      url: http.url,
      requestHeaders: JSON.stringify(http.headers),
      responseHeaders: JSON.stringify(resp ? resp.headers : {}),
    };
    if (resp) {
      entry.status = resp.status;
      entry.durationMs = resp.duration_ms;
      entry.responseBody = resp.body;
    }
    if (http.body !== undefined) entry.requestBody = http.body;
    if (error) entry.error = error;
    if (state.environment) entry.environmentName = state.environment.name;
    invoke('save_history_entry', entry).catch(() => {});
  }

  function doCancel() {
    if (running) invoke('cancel_request', { cancelTokenId: running.token }).catch(() => {});
  }

  listen('sse-event', (ev) => {
    const p = ev.payload;
    if (!running || p.request_id !== running.requestId) return;
    events.push(p);
    respEvents.append(el('li', { class: 'event', dataset: { event: p.event } },
      el('span', { class: 'muted', text: new Date(p.ts).toLocaleTimeString() + ' ' }),
      el('strong', { text: p.event }), ' ', el('span', { class: 'mono', text: p.data })));
    respTabs.select('Events');
  });

  bodySearch.addEventListener('input', () => {
    const q = bodySearch.value;
    respBody.classList.toggle('searching', !!q);
    if (!lastResponse) return;
    const full = prettyBody(lastResponse.body, lastResponse.headers).text;
    respBody.textContent = q ? full.split('\n').filter((l) => l.includes(q)).join('\n') : full;
  });
  bodyType.addEventListener('change', renderBodyType);
  authType.addEventListener('change', () => { req.auth = { type: authType.value }; renderAuth(); });
  send.addEventListener('click', doSend);
  cancel.addEventListener('click', doCancel);
  url.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') doSend(); });
  document.addEventListener('keydown', (ev) => {
    if (ev.ctrlKey && ev.key === 'Enter') { ev.preventDefault(); doSend(); }
    if (ev.key === 'Escape' && running) doCancel();
  });

  load(req);
  return { load, read, send: doSend, showResponse, onShow() {} };
}

// A tab strip over named panes; select(name) shows one.
function tabs(prefix, panes) {
  const strip = el('div', { class: 'tabs' });
  const body = el('div', { class: 'tab-body' });
  const buttons = {};
  for (const [name, pane] of Object.entries(panes)) {
    const b = el('button', { class: 'tab', id: `${prefix}-${name.toLowerCase()}`, text: name, onclick: () => select(name) });
    buttons[name] = b;
    strip.append(b);
    pane.classList.add('pane');
    pane.dataset.pane = name;
    body.append(pane);
  }
  function select(name) {
    for (const [n, b] of Object.entries(buttons)) b.classList.toggle('active', n === name);
    for (const p of body.children) p.hidden = p.dataset.pane !== name;
  }
  select(Object.keys(panes)[0]);
  return { node: el('div', { class: 'tabbed' }, strip, body), select };
}
