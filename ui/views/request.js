// The request panel: request line, editors of the request and the response view.
import { invoke, listen, errorText } from '../lib/bridge.js';
import { el, kvTable, formatBytes } from '../lib/dom.js';
import { state } from '../lib/state.js';
import { interpolateStr, interpolateKeeping } from '../lib/interpolate.js';
import { oauth2TokenPanel } from './oauth2.js';
import { mountWebSocketPanel } from './websocket.js';
import { scriptEditors, runScript, showScriptResults, blank, saveEnvChanges, applyCookieChanges, scriptErrorText } from './scripts.js';
import { mountResponseBody } from './response_body.js';
import { splitHandle } from '../lib/layout.js';
import { codeEditor, refreshEditors, readJsonWithReferences, formatJsonTree } from '../lib/editor.js';
import { loadFolderContext } from '../lib/chain.js';
import { markVariables } from '../lib/highlight.js';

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

// The body kinds as the request table stores them; older stored names read as their new ones.
export const BODY_TYPES = [['none', 'No body'], ['json', 'JSON'], ['text', 'Text'],
  ['urlencoded', 'URL-encoded form'], ['form-data', 'Multipart form']];
const BODY_ALIASES = { raw: 'text', form: 'form-data' };
// The Content-Type a body kind puts among the headers (a multipart form gets its own, with the
// boundary, from the HTTP client).
export const BODY_CONTENT_TYPES = { json: 'application/json', text: 'text/plain', urlencoded: 'application/x-www-form-urlencoded' };

export function normalBodyType(t) {
  const v = BODY_ALIASES[t] || t;
  return BODY_TYPES.some(([k]) => k === v) ? v : 'none';
}

// application/x-www-form-urlencoded bytes: letters, digits and "*-._" stay, a space is "+", every
// other byte "%XX". A "{{name}}" reference stays as written so that it is substituted at send.
function formEncode(text) {
  const parts = String(text).split(/(\{\{[^{}]*\}\})/);
  return parts.map((part, i) => {
    if (i % 2 === 1) return part;
    let out = '';
    for (const b of new TextEncoder().encode(part)) {
      const c = String.fromCharCode(b);
      if (/[A-Za-z0-9*\-._]/.test(c)) out += c;
      else if (c === ' ') out += '+';
      else out += '%' + b.toString(16).toUpperCase().padStart(2, '0');
    }
    return out;
  }).join('');
}

function formDecode(text) {
  try {
    return decodeURIComponent(text.replace(/\+/g, ' '));
  } catch (e) {
    return text;
  }
}

export function encodeUrlencoded(rows) {
  return rows.filter((r) => r[0] !== '' || r[1] !== '').map((r) => `${formEncode(r[0])}=${formEncode(r[1])}`).join('&');
}

export function decodeUrlencoded(text) {
  if (!text) return [];
  return text.split('&').filter((p) => p !== '').map((p) => {
    const at = p.indexOf('=');
    return at < 0 ? [formDecode(p), '', true] : [formDecode(p.slice(0, at)), formDecode(p.slice(at + 1)), true];
  });
}

// The stored form of a multipart body: a JSON array of { key, value, enabled } rows.
export function encodeFormData(rows) {
  return JSON.stringify(rows.filter((r) => r[0] !== '' || r[1] !== '').map((r) => ({ key: r[0], value: r[1], enabled: r[2] !== false })));
}

export function decodeFormData(text) {
  try {
    const v = JSON.parse(text || '[]');
    if (!Array.isArray(v)) return [];
    return v.map((r) => (Array.isArray(r) ? [String(r[0] ?? ''), String(r[1] ?? ''), r[2] !== false]
      : [String(r.key ?? ''), String(r.value ?? ''), r.enabled !== false]));
  } catch (e) {
    return [];
  }
}

// What run_request takes for a request record (its body already in the stored form), with every
// text substituted from `vars`; the rules follow those of a collection run.
export function buildHttpRequest(req, vars) {
  return buildWith(req, (t) => interpolateStr(t, vars));
}

function buildWith(req, substitute) {
  const sub = (t) => substitute(t ?? '');
  const pairs = (rows) => rows.filter((r) => r[2] !== false && r[2] !== '0').map((r) => [sub(r[0]), sub(r[1])]);
  const out = { method: req.method, url: sub(req.url).trim(), headers: pairs(req.headers).filter((h) => h[0] !== ''), params: pairs(req.params) };
  const type = normalBodyType(req.body_type);
  if (type === 'form-data') {
    out.formData = decodeFormData(req.body).filter((r) => r[2] && r[0] !== '').map((r) => [sub(r[0]), sub(r[1])]);
  } else if (type !== 'none' && req.body) {
    const body = sub(req.body);
    if (body !== '') out.body = body;
  }
  const auth = { ...req.auth };
  for (const [k, v] of Object.entries(auth)) if (k !== 'type' && typeof v === 'string') auth[k] = sub(v);
  out.auth = auth;
  out.sslVerify = req.ssl_verify !== false;
  if (req.timeout_ms) out.timeoutMs = Number(req.timeout_ms);
  return out;
}

// The request to send and its copy for the history, from one substitution pass: in the copy every
// reference to a `hidden` (secret) name stays "{{name}}"; all else, dynamic values too, is equal.
export function buildHttpRequestKeeping(req, vars, hidden) {
  const kept = [];
  const sent = buildWith(req, (t) => {
    const [out, keep] = interpolateKeeping(t, vars, hidden);
    kept.push(keep);
    return out;
  });
  // The builder asks for the texts in the same order each time: the second pass replays them.
  let at = 0;
  return { sent, kept: buildWith(req, () => kept[at++]) };
}

// The secret field of each auth kind: the history keeps it only as a "{{name}}" reference.
const AUTH_SECRET_FIELD = { bearer: 'token', api_key: 'value', basic: 'password', oauth2: 'client_secret' };

// The auth as a history entry keeps it: the fields of `kept` (secret references unsubstituted),
// the secret field as written in the request when it holds a reference, else empty.
export function historyAuth(written, kept) {
  const out = { ...kept };
  const field = AUTH_SECRET_FIELD[out.type];
  if (field && typeof out[field] === 'string') {
    const text = String((written || {})[field] ?? '');
    out[field] = text.includes('{{') ? text : '';
  }
  return out;
}

// `text` with every occurrence of a hidden variable's value replaced by its "{{name}}" reference
// (longer values first); for what a script wrote from texts that held the values.
export function maskValues(text, values) {
  let out = String(text);
  for (const [name, value] of [...values].sort((a, b) => b[1].length - a[1].length)) {
    if (value !== '') out = out.split(value).join(`{{${name}}}`);
  }
  return out;
}

// The header values of a response as lines ("set-cookie" and other repeated names come joined by
// a line feed).
export function headerLines(headers) {
  const out = [];
  for (const [k, v] of Object.entries(headers || {})) for (const line of String(v).split('\n')) out.push([k, line]);
  return out;
}

// The cookies a response set: name, value and the attributes of each Set-Cookie line.
export function responseCookies(headers) {
  const out = [];
  for (const [k, line] of headerLines(headers)) {
    if (k.toLowerCase() !== 'set-cookie') continue;
    const [pair, ...attrs] = line.split(';');
    const at = pair.indexOf('=');
    if (at < 0) continue;
    out.push({ name: pair.slice(0, at).trim(), value: pair.slice(at + 1).trim(), attrs: attrs.map((a) => a.trim()).filter(Boolean).join('; ') });
  }
  return out;
}

// The URL with the query parameters appended the way the send appends them, so that a history
// entry holds the address that was asked.
export function withParams(url, params) {
  const pairs = (params || []).filter((p) => p[0] !== '').map((p) => `${formEncode(p[0])}=${formEncode(p[1])}`);
  if (!pairs.length) return url;
  const hash = url.indexOf('#');
  const base = hash < 0 ? url : url.slice(0, hash);
  const frag = hash < 0 ? '' : url.slice(hash);
  const sep = !base.includes('?') ? '?' : /[?&]$/.test(base) ? '' : '&';
  return base + sep + pairs.join('&') + frag;
}

// The query of a URL (without "?" and the fragment), and the URL with its query replaced by the
// given enabled rows; the Params table mirrors the query this way.
function splitUrl(u) {
  const hash = u.indexOf('#');
  const base = hash < 0 ? u : u.slice(0, hash);
  const frag = hash < 0 ? '' : u.slice(hash);
  const q = base.indexOf('?');
  return q < 0 ? { head: base, query: null, frag } : { head: base.slice(0, q), query: base.slice(q + 1), frag };
}

export function queryRows(u) {
  const { query } = splitUrl(String(u || ''));
  return query ? decodeUrlencoded(query) : [];
}

export function withQueryRows(u, rows) {
  const { head, frag } = splitUrl(String(u || ''));
  const q = encodeUrlencoded(rows.filter((r) => r[2] !== false));
  return head + (q ? '?' + q : '') + frag;
}

// Names of the "{{name}}" references in a text.
export function referencedNames(text) {
  const out = [];
  for (const m of String(text || '').matchAll(/\{\{([^{}]*)\}\}/g)) out.push(m[1].trim());
  return out;
}

const AUTH_LABELS = { none: 'No auth', bearer: 'Bearer token', api_key: 'API key', basic: 'Basic auth', oauth2: 'OAuth 2.0' };
// Fields of the authorization-code grant that the client-credentials grant does not use.
const CODE_ONLY = new Set(['auth_url', 'redirect_uri']);
const DYNAMIC_NAMES = new Set(['$uuid', '$guid', '$timestamp', '$isoTimestamp', '$randomInt', '$randomString', '$randomAlphaNumeric']);
// Inputs of the panel that are not part of the stored request.
const NOT_STORED = new Set(['resp-search', 'ws-message', 'ws-msg-type', 'ws-close-code', 'ws-close-reason']);
const SAVE_DELAY_MS = 500;

function newSession() {
  return { resp: null, error: null, outcome: null, events: [], totalMs: null, streamBytes: 0 };
}

function timeText(resp, totalMs) {
  if (!resp) return '';
  return totalMs === null || totalMs === undefined ? `${resp.duration_ms} ms`
    : `first byte ${resp.duration_ms} ms \u00b7 total ${Math.round(totalMs)} ms`;
}

export function mountRequestView(root) {
  let req = blankRequest();
  let session = newSession();
  const sessions = new Map(); // saved request id -> its last response, tests and events
  let running = null;
  let store = null;           // { save(rec) -> new row or null, saved() }
  let dirty = false;
  let saveTimer = null;
  let saving = null;
  let folderVars = {};
  let folderSecrets = new Set();
  let folderVarsFor = null;

  const method = el('select', { id: 'req-method', class: 'method' }, METHODS.map((m) => el('option', { value: m, text: m })));
  const url = el('input', { id: 'req-url', class: 'url mono', placeholder: 'https://example.com/api  ({{variables}} allowed)', spellcheck: false });
  const send = el('button', { id: 'req-send', class: 'primary', text: 'Send' });
  const cancel = el('button', { id: 'req-cancel', class: 'danger', text: 'Cancel', hidden: true });
  const saveState = el('span', { id: 'req-save-state', class: 'save-state muted', role: 'status' });
  const sendError = el('div', { id: 'req-error', class: 'error send-error', hidden: true });
  const varStrip = el('div', { id: 'req-vars', class: 'var-strip', hidden: true });
  const warnText = el('span', { id: 'req-warn-text' });
  const sendAnyway = el('button', { id: 'req-send-anyway', class: 'small', text: 'Send anyway' });
  const warnCancel = el('button', { id: 'req-warn-cancel', class: 'small', text: 'Cancel' });
  const warn = el('div', { id: 'req-warn', class: 'warn-bar', hidden: true }, warnText, sendAnyway, warnCancel);

  // The fields whose "{{name}}" references are marked in place.
  const marks = new Set();
  const markField = (input) => {
    const m = markVariables(input, describeVar);
    marks.add(m);
    return m.node;
  };
  const urlBox = markField(url);
  const params = kvTable([], { placeholder: ['Parameter', 'Value'] });
  const headers = kvTable([], { placeholder: ['Header', 'Value'], field: markField });
  headers.id = 'req-headers';
  const bodyType = el('select', { id: 'req-body-type' }, BODY_TYPES.map(([v, t]) => el('option', { value: v, text: t })));
  // The body: an editor of JSON or text with its "{{name}}" references marked, a Beautify action
  // and the line of a JSON error marked.
  const bodyEditor = codeEditor({ id: 'req-body', mode: 'json', placeholder: 'Request body', describe: (n) => describeVar(n), className: 'body-code' });
  marks.add({ node: bodyEditor.node, update: bodyEditor.updateReferences });
  const bodyText = bodyEditor;
  const beautify = el('button', { class: 'small', id: 'req-body-beautify', text: 'Beautify', title: 'Indent the JSON body' });
  const bodyProblem = el('span', { class: 'error body-problem', id: 'req-body-error', hidden: true });
  const bodyTools = el('div', { class: 'body-tools' }, beautify, bodyProblem);
  const bodyBox = el('div', { class: 'body-box' }, bodyTools, bodyEditor.node);
  const form = kvTable([], { placeholder: ['Field', 'Value'], field: markField });
  form.id = 'req-form';
  const urlencoded = kvTable([], { withEnabled: false, placeholder: ['Field', 'Value'], field: markField });
  urlencoded.id = 'req-urlencoded';
  const authType = el('select', { id: 'req-auth-type' }, Object.keys(AUTH_FIELDS).map((t) => el('option', { value: t, text: AUTH_LABELS[t] || t })));
  const authFields = el('div', { class: 'auth-fields', id: 'req-auth-fields' });
  const oauth2 = oauth2TokenPanel({ requestId: () => req.id, readAuth: () => readAuth() });
  const scripts = scriptEditors('req');
  const sslVerify = el('input', { type: 'checkbox', id: 'req-ssl-verify' });
  const timeout = el('input', { type: 'number', id: 'req-timeout', min: '0', placeholder: 'none' });

  const editors = {
    Params: el('div', {}, params),
    Headers: el('div', {}, headers),
    Body: el('div', { class: 'body-editor' }, el('label', {}, 'Type ', bodyType), bodyBox, form, urlencoded),
    Auth: el('div', {}, el('label', {}, 'Type ', authType), authFields),
    Scripts: scripts.node,
    Settings: el('div', { class: 'settings' },
      el('label', {}, sslVerify, ' Verify TLS certificates'), el('label', {}, 'Timeout (ms) ', timeout)),
  };
  const editorTabs = tabs('req-tab', editors);

  const statusPill = el('span', { id: 'resp-status', class: 'pill' });
  const respTime = el('span', { id: 'resp-time', class: 'muted' });
  const respSize = el('span', { id: 'resp-size', class: 'muted' });
  const respBody = mountResponseBody();
  const respHeaders = el('table', { id: 'resp-headers', class: 'kv readonly' });
  const respCookies = el('table', { id: 'resp-cookies', class: 'kv readonly' });
  const respTests = el('div', { id: 'resp-tests' }, el('p', { class: 'muted', text: 'No tests ran.' }));
  const respEvents = el('ul', { id: 'resp-events', class: 'list events' });
  const respTabs = tabs('resp-tab', {
    Body: respBody.node,
    Headers: respHeaders,
    Cookies: respCookies,
    Tests: respTests,
    Events: respEvents,
  });
  const response = el('section', { class: 'response', id: 'response' },
    el('div', { class: 'response-line' }, statusPill, respTime, respSize), respTabs.node);

  const requestLine = el('div', { class: 'request-line' }, method, urlBox, send, cancel, saveState);
  // The editors and the response share the space left, split where the user last dragged it (side
  // by side on a wide window).
  const splitBar = el('div', { class: 'resize-handle split-handle', id: 'req-split', title: 'Drag to resize' });
  const split = el('div', { class: 'req-split', id: 'req-split-box' }, editorTabs.node, splitBar, response);
  splitHandle(split, splitBar, () => getComputedStyle(split).flexDirection === 'row');
  root.append(requestLine, sendError, warn, varStrip, split);
  // A request of protocol "ws" is a WebSocket connection: its own request line buttons and panel.
  const websocket = mountWebSocketPanel(root, { requestLine, read: () => read() });

  function renderAuth() {
    const type = authType.value;
    const keep = authFields.childElementCount ? readAuth() : null;
    const value = (key) => (keep && keep.type === type && key in keep ? keep[key] : req.auth[key]);
    authFields.replaceChildren();
    const grant = type === 'oauth2' ? (value('grant_type') || 'authorization_code') : null;
    for (const [key, label, kind] of AUTH_FIELDS[type]) {
      if (grant === 'client_credentials' && CODE_ONLY.has(key)) continue;
      let input;
      if (kind === 'bool') {
        input = el('input', { type: 'checkbox', dataset: { field: key } });
        input.checked = value(key) !== false;
      } else if (kind === 'grant') {
        input = el('select', { dataset: { field: key }, id: 'req-auth-grant' },
          [['authorization_code', 'Authorization code'], ['client_credentials', 'Client credentials']].map(([g, t]) => el('option', { value: g, text: t })));
        input.value = grant;
        input.addEventListener('change', renderAuth);
      } else {
        input = el('input', { type: kind === 'secret' ? 'password' : 'text', class: 'mono', dataset: { field: key }, value: value(key) ?? (key === 'header_prefix' ? 'Bearer' : '') });
      }
      authFields.append(el('label', { class: 'field' }, el('span', { text: label }), input));
    }
    if (type === 'oauth2') {
      authFields.append(oauth2.node);
      oauth2.refresh();
    }
  }

  function readAuth() {
    const auth = { ...(req.auth && req.auth.type === authType.value ? req.auth : {}), type: authType.value };
    for (const input of authFields.querySelectorAll('[data-field]')) {
      auth[input.dataset.field] = input.type === 'checkbox' ? input.checked : input.value;
    }
    return auth;
  }

  function renderBodyType() {
    const t = bodyType.value;
    bodyBox.hidden = t === 'none' || t === 'form-data' || t === 'urlencoded';
    beautify.hidden = t !== 'json';
    bodyEditor.setMode(t === 'json' ? 'json' : 'text');
    checkJsonBody();
    if (!bodyBox.hidden) bodyEditor.refresh();
    form.hidden = t !== 'form-data';
    urlencoded.hidden = t !== 'urlencoded';
  }

  // A JSON body that does not read as JSON has its first error marked on its line ("{{name}}"
  // references count as values).
  let jsonCheckTimer = null;
  function checkJsonBody() {
    clearTimeout(jsonCheckTimer);
    jsonCheckTimer = null;
    const text = bodyEditor.value;
    const r = bodyType.value === 'json' && text.trim() !== '' && text.length <= 4 * 1024 * 1024 ? readJsonWithReferences(text) : { ok: true };
    if (r.ok) {
      bodyEditor.markError(null);
      bodyProblem.hidden = true;
      bodyProblem.textContent = '';
      bodyProblem.dataset.line = '';
      return r;
    }
    const message = `JSON error on line ${r.line}, column ${r.column}: ${r.message}`;
    bodyEditor.markError(r.line, message);
    bodyProblem.textContent = message;
    bodyProblem.dataset.line = String(r.line);
    bodyProblem.hidden = false;
    return r;
  }
  bodyEditor.node.addEventListener('input', () => {
    clearTimeout(jsonCheckTimer);
    jsonCheckTimer = setTimeout(checkJsonBody, 250);
  });
  // Beautify: the JSON body indented by two spaces, its texts and numbers as written; a body with
  // an error stays as it is, with the error marked.
  beautify.addEventListener('click', () => {
    const r = checkJsonBody();
    if (!r.ok || !r.tree) return;
    const text = formatJsonTree(r.tree);
    if (text === bodyEditor.value) return;
    bodyEditor.replaceText(text);
  });

  // The body kind keeps a matching Content-Type row among the headers: a row that holds one of the
  // values a kind sets (or none) follows the kind; a value the user typed stays.
  function syncContentType() {
    const want = BODY_CONTENT_TYPES[bodyType.value] || null;
    const auto = new Set(Object.values(BODY_CONTENT_TYPES));
    const rows = headers.rows();
    const at = rows.findIndex((r) => r[0].trim().toLowerCase() === 'content-type');
    if (at < 0) {
      if (want) headers.setRows([...rows, ['Content-Type', want, true]]);
      return;
    }
    const value = rows[at][1].trim();
    if (value !== '' && !auto.has(value)) return;
    if (want) rows[at] = [rows[at][0], want, rows[at][2]];
    else rows.splice(at, 1);
    headers.setRows(rows);
  }

  function load(r) {
    clearTimeout(saveTimer);
    saveTimer = null;
    dirty = false;
    req = { ...blankRequest(), ...r };
    req.body_type = normalBodyType(req.body_type);
    session = (req.id !== null && req.id !== undefined && sessions.get(req.id)) || newSession();
    if (req.id !== null && req.id !== undefined) sessions.set(req.id, session);
    for (const o of method.querySelectorAll('option.custom')) o.remove();
    if (!METHODS.includes(req.method)) method.append(el('option', { value: req.method, text: req.method, class: 'custom' }));
    method.value = req.method;
    // The URL shows the whole query: stored enabled parameters join it; disabled ones stay rows.
    const isOn = (r) => r[2] !== false && r[2] !== '0';
    url.value = withParams(req.url, (req.params || []).filter(isOn));
    params.setRows([...queryRows(url.value), ...(req.params || []).filter((r) => !isOn(r)).map((r) => [r[0], r[1], false])]);
    headers.setRows(req.headers || []);
    bodyType.value = req.body_type;
    bodyText.value = req.body_type === 'form-data' || req.body_type === 'urlencoded' ? '' : (req.body || '');
    form.setRows(req.body_type === 'form-data' ? decodeFormData(req.body) : (req.form || []));
    urlencoded.setRows(req.body_type === 'urlencoded' ? decodeUrlencoded(req.body) : []);
    authType.value = (req.auth && AUTH_FIELDS[req.auth.type] && req.auth.type) || 'none';
    authFields.replaceChildren();
    renderAuth();
    renderBodyType();
    scripts.set({ pre: req.pre_script || '', post: req.post_script || '' });
    sslVerify.checked = req.ssl_verify !== false;
    timeout.value = req.timeout_ms ? String(req.timeout_ms) : '';
    websocket.load(req);
    showSendError('');
    warn.hidden = true;
    setSaveState(req.id !== null && req.id !== undefined ? 'Saved' : '', '');
    renderSession();
    refreshFolderVars();
    renderVarStrip();
    root.dataset.loadedId = String(req.id ?? '');
  }

  // The request as the fields hold it at this moment (the body in its stored form).
  function read() {
    const type = bodyType.value;
    let body = bodyText.value;
    if (type === 'form-data') body = encodeFormData(form.rows());
    else if (type === 'urlencoded') body = encodeUrlencoded(urlencoded.rows());
    else if (type === 'none') body = '';
    return {
      ...req,
      method: method.value,
      url: url.value,
      // The enabled parameters are in the URL's query; the table keeps the disabled ones.
      params: params.rows().filter((r) => r[2] === false),
      headers: headers.rows(),
      body_type: type,
      body,
      form: form.rows(),
      auth: readAuth(),
      pre_script: scripts.read().pre,
      post_script: scripts.read().post,
      ssl_verify: sslVerify.checked,
      timeout_ms: timeout.value ? Number(timeout.value) : null,
      ...websocket.fields(),
    };
  }

  function setSaveState(text, kind) {
    saveState.textContent = text;
    saveState.className = `save-state ${kind === 'error' ? 'error' : 'muted'}`;
    saveState.title = text;
    root.dataset.saveState = kind || (text === 'Saved' ? 'saved' : '');
  }

  function markDirty() {
    dirty = true;
    setSaveState('Unsaved changes', 'unsaved');
    clearTimeout(saveTimer);
    saveTimer = setTimeout(() => { flush(); }, SAVE_DELAY_MS);
  }

  // Stores the fields as they are now, after any save under way; true when nothing is left unsaved.
  async function flush() {
    clearTimeout(saveTimer);
    saveTimer = null;
    while (saving) await saving.catch(() => {});
    if (!dirty) return saveState.classList.contains('error') === false;
    if (!store || state.workspaceId === null) return true;
    dirty = false;
    const rec = read();
    const target = req;
    const mine = session;
    setSaveState('Saving\u2026', 'saving');
    saving = (async () => {
      const row = await store.save(rec);
      if (row) {
        target.id = row.id;
        target.slug = row.slug;
        target.name = row.name;
        target.folder_id = row.folder_id ?? null;
        sessions.set(row.id, mine);
        if (target === req) root.dataset.loadedId = String(row.id);
      }
    })();
    try {
      await saving;
      saving = null;
      if (!dirty && target === req) setSaveState('Saved', 'saved');
      root.dataset.saved = String(Number(root.dataset.saved || 0) + 1);
      if (store.saved) await store.saved();
      return true;
    } catch (e) {
      saving = null;
      if (target === req) {
        dirty = true;
        setSaveState(errorText(e), 'error');
      }
      return false;
    }
  }

  // Opens another request once the open one is stored; false (and the edits stay) when that fails.
  async function open(r) {
    if (!(await flush())) return false;
    load(r);
    return true;
  }

  function showResponseNow(s) {
    const resp = s.resp;
    const error = s.error;
    response.classList.toggle('has-error', !!error);
    response.classList.toggle('empty', !resp && !error);
    if (!resp) {
      statusPill.textContent = error ? 'Error' : '';
      statusPill.className = error ? 'pill pill-error' : 'pill';
      respTime.textContent = '';
      respSize.textContent = '';
      respBody.message(error ? '' : 'No response yet');
      respHeaders.replaceChildren();
      respCookies.replaceChildren();
      return;
    }
    const klass = resp.status >= 500 ? 'pill-error' : resp.status >= 400 ? 'pill-warn' : resp.status >= 300 ? 'pill-info' : 'pill-ok';
    statusPill.textContent = `${resp.status} ${resp.status_text}`.trim();
    statusPill.className = `pill ${klass}`;
    respTime.textContent = timeText(resp, s.totalMs);
    respSize.textContent = formatBytes(new TextEncoder().encode(resp.is_event_stream && resp.event_stream_data ? resp.event_stream_data : resp.body).length);
    respBody.show(resp.is_event_stream && resp.event_stream_data !== null ? resp.event_stream_data : resp.body, resp.headers);
    respHeaders.replaceChildren(...headerLines(resp.headers).map(([k, v]) =>
      el('tr', {}, el('td', { class: 'mono', text: k }), el('td', { class: 'mono', text: v }))));
    const set = responseCookies(resp.headers);
    const sent = Object.entries(resp.cookies_sent || {});
    respCookies.replaceChildren(
      ...(set.length ? [el('tr', { class: 'kv-head' }, el('th', { text: 'Set by the response' }), el('th'), el('th'))] : []),
      ...set.map((c) => el('tr', { class: 'cookie-set', dataset: { name: c.name } }, el('td', { class: 'mono', text: c.name }),
        el('td', { class: 'mono', text: c.value }), el('td', { class: 'mono muted', text: c.attrs }))),
      ...(sent.length ? [el('tr', { class: 'kv-head' }, el('th', { text: 'Sent with the request' }), el('th'), el('th'))] : []),
      ...sent.map(([k, v]) => el('tr', { class: 'cookie-sent', dataset: { name: k } }, el('td', { class: 'mono', text: k }),
        el('td', { class: 'mono', text: v }), el('td'))));
    if (!set.length && !sent.length) respCookies.append(el('tr', {}, el('td', { class: 'muted', text: 'No cookies' })));
  }

  function renderEvents(s) {
    respEvents.replaceChildren(...s.events.map(eventNode));
  }

  function eventNode(p) {
    return el('li', { class: 'event', dataset: { event: p.event } },
      el('span', { class: 'muted', text: new Date(p.ts).toLocaleTimeString() + ' ' }),
      el('strong', { text: p.event }), ' ', el('span', { class: 'mono', text: p.data }));
  }

  // Shows the open request's own last response, tests and events.
  function renderSession() {
    showResponseNow(session);
    if (session.outcome) showScriptResults(respTests, session.outcome);
    else respTests.replaceChildren(el('p', { class: 'muted', text: 'No tests ran.' }));
    renderEvents(session);
    if (running && running.session === session) {
      statusPill.textContent = 'Sending\u2026';
      statusPill.className = 'pill pill-info';
    }
    setRunningButtons();
  }

  // Shows a response as the open request's own (history uses it to show a stored answer).
  function showResponse(resp, error) {
    session.resp = resp;
    session.error = error || null;
    session.totalMs = null;
    showResponseNow(session);
  }

  function showSendError(text) {
    sendError.textContent = text;
    sendError.hidden = !text;
  }

  function setRunningButtons() {
    const mine = !!running && running.session === session;
    send.hidden = mine;
    cancel.hidden = !mine;
    root.classList.toggle('running', mine);
  }

  function setRunning(r) {
    running = r;
    document.getElementById('status-running').textContent = r ? '1 running' : '0 running';
    setRunningButtons();
  }

  async function refreshFolderVars() {
    const fid = req.folder_id ?? null;
    const ws = state.workspaceId;
    folderVarsFor = fid;
    if (fid === null || ws === null) {
      folderVars = {};
      folderSecrets = new Set();
      renderVarStrip();
      return;
    }
    try {
      const ctx = await loadFolderContext(ws, fid);
      if (folderVarsFor === fid) {
        folderVars = ctx.vars;
        folderSecrets = ctx.secrets;
      }
    } catch (e) {
      folderVars = {};
      folderSecrets = new Set();
    }
    renderVarStrip();
  }

  function knownVars() {
    return { ...state.envVars, ...folderVars };
  }

  // The "{{name}}" references of the URL, headers and body, each marked resolved (its value on
  // hover, a secret masked) or unresolved.
  function renderVarStrip() {
    const r = read();
    const texts = [r.url, ...r.headers.flatMap((h) => [h[0], h[1]]),
      ...(r.body_type === 'form-data' ? r.form.flatMap((f) => [f[0], f[1]]) : r.body_type === 'urlencoded' ? urlencoded.rows().flat() : [r.body])];
    const names = [...new Set(texts.flatMap((t) => referencedNames(t)))];
    varStrip.replaceChildren(...names.map((n) => {
      const { known, title } = describeVar(n);
      return el('span', { class: `var-chip ${known ? 'var-ok' : 'var-missing'} mono`, title, dataset: { name: n, resolved: String(known) }, text: `{{${n}}}` });
    }));
    varStrip.hidden = names.length === 0;
    for (const m of marks) {
      if (root.contains(m.node)) m.update();
      else marks.delete(m);
    }
  }

  // Whether a variable resolves, and what hovering it shows: its value, a mask for a secret.
  function describeVar(n) {
    const vars = knownVars();
    const own = Object.prototype.hasOwnProperty.call(vars, n);
    const known = own || DYNAMIC_NAMES.has(n);
    const secret = Object.prototype.hasOwnProperty.call(folderVars, n) ? folderSecrets.has(n) : state.envSecrets.has(n);
    const title = !known ? 'Not defined in the environment or the folders' : !own ? 'Made at send'
      : secret ? '\u2022\u2022\u2022\u2022\u2022\u2022 (secret)' : String(vars[n]);
    return { known, title };
  }

  // The texts of the final request that still hold a "{{name}}" reference.
  function unresolvedIn(http) {
    const texts = [http.url, ...http.headers.flat(), ...http.params.flat(), http.body || '', ...(http.formData || []).flat(),
      ...Object.entries(http.auth || {}).filter(([k, v]) => k !== 'type' && typeof v === 'string').map(([, v]) => v)];
    return [...new Set(texts.flatMap((t) => referencedNames(t)))];
  }

  function askUnresolved(names) {
    return new Promise((resolve) => {
      warnText.textContent = `Unresolved variables: ${names.join(', ')}. `;
      warn.hidden = false;
      const done = (go) => {
        warn.hidden = true;
        sendAnyway.onclick = null;
        warnCancel.onclick = null;
        resolve(go);
      };
      sendAnyway.onclick = () => done(true);
      warnCancel.onclick = () => done(false);
    });
  }

  // One send with the meaning of a collection run of this one request: the environment's
  // variables with the folder variables over them, the folder pre-scripts outermost first and the
  // request's pre-script, the send, then the request's post-script and the folder post-scripts
  // from its own folder outward.
  async function doSend() {
    if (websocket.active()) return websocket.submit();
    if (running) return;
    if (state.workspaceId === null) {
      showSendError('No workspace is selected');
      return;
    }
    const current = read();
    const mine = session;
    flush();
    const env = state.environment;
    const workspaceId = state.workspaceId;
    const outcome = { tests: [], envChanges: {}, errors: [] };
    const finish = () => {
      mine.outcome = outcome;
      if (mine === session) {
        showScriptResults(respTests, outcome);
        if (outcome.tests.length || outcome.errors.length) respTabs.select('Tests');
      }
      root.dataset.sent = String(Number(root.dataset.sent || 0) + 1);
    };
    let folder;
    try {
      folder = await loadFolderContext(workspaceId, current.folder_id ?? null);
    } catch (e) {
      showSendError(`Folder settings not read: ${errorText(e)}`);
      root.dataset.sent = String(Number(root.dataset.sent || 0) + 1);
      return;
    }
    const vars = { ...state.envVars, ...folder.vars };
    // The names whose values stay out of the history: the environment's secrets that no folder
    // variable overrides, and the folders' own secrets.
    const hidden = new Set([...state.envSecrets].filter((n) => !Object.prototype.hasOwnProperty.call(folder.vars, n)));
    for (const n of folder.secrets) hidden.add(n);
    const takeVars = (out) => {
      for (const [k, v] of Object.entries(out.env_changes || {})) {
        vars[k] = v;
        if (state.environment === env) state.envVars[k] = v;
        outcome.envChanges[k] = v;
      }
    };
    // The scripts' cookie changes go into the workspace jar (the pre-scripts' before the send, so
    // that they are sent).
    const takeCookies = async (out, where, at) => {
      try {
        await applyCookieChanges(workspaceId, out.cookie_changes, at);
      } catch (e) {
        outcome.errors.push(`${where} cookies not stored: ${errorText(e)}`);
      }
    };
    const first = buildHttpRequest(current, vars);
    const ctx = { method: first.method, url: first.url, headers: Object.fromEntries(first.headers), body: first.body ?? null };
    let urlOverride = null;
    const headerOverrides = {};
    scripts.markError(null);
    const pre = [...folder.pre.map((code) => ({ code, label: 'Folder pre-script' })),
      ...(blank(current.pre_script) ? [] : [{ code: current.pre_script, label: 'Pre-script' }])];
    for (const { code, label } of pre) {
      const out = await runScript(code, { ...vars }, { ...ctx, headers: { ...ctx.headers } }, null, {}, workspaceId);
      if (out.error) {
        const text = scriptErrorText(out.error, code);
        if (label === 'Pre-script') scripts.markError('pre', out.error);
        outcome.errors.push(`${label}: ${text}`);
        showSendError(`${label}: ${text}`);
        finish();
        return;
      }
      takeVars(out);
      await takeCookies(out, label, ctx.url);
      if (out.request_url && out.request_url !== ctx.url) urlOverride = out.request_url;
      for (const [k, v] of Object.entries(out.request_headers || {})) if (ctx.headers[k] !== v) headerOverrides[k] = v;
    }
    const { sent: http, kept } = buildHttpRequestKeeping(current, vars, hidden);
    // What the scripts wrote was made from texts holding the values: the copy masks them.
    const hiddenValues = [...hidden].filter((n) => Object.prototype.hasOwnProperty.call(vars, n)).map((n) => [n, String(vars[n])]);
    const override = (list, k, v) => {
      const same = list.find((h) => h[0].toLowerCase() === k.toLowerCase());
      if (same) same[1] = v;
      else list.push([k, v]);
    };
    if (urlOverride !== null) {
      http.url = urlOverride;
      kept.url = maskValues(urlOverride, hiddenValues);
    }
    for (const [k, v] of Object.entries(headerOverrides)) {
      override(http.headers, k, v);
      override(kept.headers, k, maskValues(v, hiddenValues));
    }
    const missing = unresolvedIn(http);
    if (missing.length && !(await askUnresolved(missing))) {
      root.dataset.sent = String(Number(root.dataset.sent || 0) + 1);
      return;
    }
    const token = nextToken++;
    // The requestId names the saved request whose OAuth2 token is used, and tags the live
    // "sse-event" events. An unsaved request gets a stand-in id for its events, except with OAuth2,
    // where any id would be looked up in the token store (without one the client-credentials
    // grant fetches a token).
    const requestId = current.id ?? (http.auth.type === 'oauth2' ? null : -token);
    mine.events = [];
    mine.streamBytes = 0;
    if (mine === session) {
      respEvents.replaceChildren();
      showSendError('');
      statusPill.textContent = 'Sending\u2026';
      statusPill.className = 'pill pill-info';
    }
    const started = performance.now();
    const timer = setInterval(() => {
      if (mine !== session) return;
      respTime.textContent = `${Math.round(performance.now() - started)} ms`;
      if (mine.events.length) respSize.textContent = `${formatBytes(mine.streamBytes)} so far`;
    }, 100);
    setRunning({ token, requestId, session: mine });
    const args = { request: http, workspaceId, cancelTokenId: token };
    if (requestId !== null) args.requestId = requestId;
    let resp = null;
    let error = null;
    try {
      resp = await invoke('run_request', args);
    } catch (e) {
      error = errorText(e);
    }
    const totalMs = performance.now() - started;
    clearInterval(timer);
    if (resp) {
      const rctx = { status: resp.status, status_text: resp.status_text, body: resp.body, headers: resp.headers,
        duration_ms: resp.duration_ms, stream_data: resp.event_stream_data };
      const post = [...(blank(current.post_script) ? [] : [{ code: current.post_script, label: 'Post-script' }]),
        ...folder.post.map((code) => ({ code, label: 'Folder post-script' }))];
      for (const { code, label } of post) {
        const out = await runScript(code, { ...vars }, { ...ctx, headers: { ...ctx.headers } }, rctx, resp.cookies_sent || {});
        takeVars(out);
        outcome.tests.push(...(out.test_results || []));
        await takeCookies(out, label, http.url);
        if (out.error) {
          if (label === 'Post-script') scripts.markError('post', out.error);
          outcome.errors.push(`${label}: ${scriptErrorText(out.error, code)}`);
          break;
        }
      }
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
    mine.resp = resp;
    mine.error = error;
    mine.totalMs = totalMs;
    if (mine === session) {
      showSendError(error || '');
      showResponseNow(mine);
      if (resp && resp.is_event_stream) respTabs.select('Events');
    }
    finish();
    saveHistory(kept, resp, error, current, workspaceId, env, hiddenValues);
  }

  // `http`: the request as sent but with the secret references unsubstituted. The auth goes with
  // the headers as one { auth } element (its secret field only as a reference), so that the entry
  // reopens with it. An error text can quote the URL that was sent: its secret values are masked.
  function saveHistory(http, resp, error, written, workspaceId, env, hiddenValues) {
    const auth = historyAuth(written.auth, http.auth);
    const entry = {
      workspaceId,
      method: http.method,
      url: withParams(http.url, http.params),
      requestHeaders: JSON.stringify(auth.type && auth.type !== 'none' ? [...http.headers, { auth }] : http.headers),
      responseHeaders: JSON.stringify(resp ? resp.headers : {}),
    };
    if (resp) {
      entry.status = resp.status;
      entry.durationMs = resp.duration_ms;
      entry.responseBody = resp.body;
    }
    if (http.body !== undefined) entry.requestBody = http.body;
    if (error) entry.error = maskValues(error, hiddenValues);
    if (env) entry.environmentName = env.name;
    invoke('save_history_entry', entry).catch(() => {});
  }

  function doCancel() {
    if (running) invoke('cancel_request', { cancelTokenId: running.token }).catch(() => {});
  }

  listen('sse-event', (ev) => {
    const p = ev.payload;
    if (!running || p.request_id !== running.requestId) return;
    const s = running.session;
    s.events.push(p);
    s.streamBytes += new TextEncoder().encode(p.data || '').length;
    if (s !== session) return;
    respEvents.append(eventNode(p));
    respSize.textContent = `${formatBytes(s.streamBytes)} so far`;
    respTabs.select('Events');
  });

  bodyType.addEventListener('change', () => { renderBodyType(); syncContentType(); });
  authType.addEventListener('change', () => { authFields.replaceChildren(); renderAuth(); });
  // Every edit of a stored field is saved after a short pause.
  const paramsPane = editors.Params;
  const syncParamsFromUrl = () => params.setRows([...queryRows(url.value), ...params.rows().filter((r) => r[2] === false)]);
  const syncUrlFromParams = () => { url.value = withQueryRows(url.value, params.rows()); };
  const onEdit = (ev) => {
    if (!(ev.target instanceof Element) || NOT_STORED.has(ev.target.id) || ev.target.closest('#response')) return;
    if (ev.target === url) syncParamsFromUrl();
    else if (paramsPane.contains(ev.target)) syncUrlFromParams();
    markDirty();
    renderVarStrip();
  };
  // (capture: a change event that does not bubble is an edit too)
  root.addEventListener('input', onEdit, true);
  root.addEventListener('change', onEdit, true);
  root.addEventListener('click', (ev) => {
    // Adding or removing a table row is an edit too.
    if (ev.target instanceof Element && ev.target.closest('.add-row, .kv-del button') && !ev.target.closest('#response')) {
      if (ev.composedPath().includes(paramsPane)) syncUrlFromParams();
      markDirty();
    }
  });
  send.addEventListener('click', doSend);
  cancel.addEventListener('click', doCancel);
  url.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') doSend(); });
  document.addEventListener('keydown', (ev) => {
    if (ev.ctrlKey && ev.key === 'Enter') { ev.preventDefault(); doSend(); }
    if (ev.key === 'Escape' && running) doCancel();
  });
  state.on((what) => {
    if (what === 'environment') renderVarStrip();
    // A request of another workspace does not stay open (its edits were stored before the switch).
    if (what === 'workspace' && req.workspace_id !== undefined && req.workspace_id !== state.workspaceId) load(blankRequest());
  });
  // A closing page stores what is left unsaved.
  window.addEventListener('beforeunload', () => { if (dirty) flush(); });

  load(req);
  return {
    load, open, read, flush, send: doSend,
    // Ctrl+S: store the fields now, also when nothing changed (a request opened from history).
    saveNow() { dirty = true; return flush(); }, showResponse, onShow() {},
    setStore(s) { store = s; },
    isDirty: () => dirty,
    current: () => req,
  };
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
    refreshEditors(body);
  }
  select(Object.keys(panes)[0]);
  return { node: el('div', { class: 'tabbed' }, strip, body), select };
}
