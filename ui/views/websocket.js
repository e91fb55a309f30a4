// The WebSocket mode of the request panel: the request line connects and disconnects, the panel
// below it holds the subprotocols, the connection status, a message composer and the message log.
// The URL, headers, authentication and TLS setting come from the request panel's own editors.
// Everything the log shows comes from "websocket-event" notifications of the native side, except
// a close the user asked for: the native side reports nothing after ws_close.
import { invoke, listen, errorText } from '../lib/bridge.js';
import { el, formatBytes } from '../lib/dom.js';
import { state } from '../lib/state.js';
import { interpolateStr } from '../lib/interpolate.js';

// The log keeps the newest entries; the shown data of one entry is cut after this many characters.
const MAX_ENTRIES = 1000;
const MAX_SHOWN_CHARS = 4096;
// Tabs of the request panel that play no part in a WebSocket connection.
const HTTP_ONLY_TABS = ['req-tab-params', 'req-tab-body', 'req-tab-scripts'];

let nextLocalId = 1;

export function parseSubprotocols(text) {
  return String(text || '').split(',').map((s) => s.trim()).filter((s) => s.length > 0);
}

// Bytes of a message as the log shows them: UTF-8 length of a text, decoded length of base64.
export function messageSize(msgType, data) {
  if (msgType !== 'binary') return new TextEncoder().encode(data).length;
  const clean = data.replace(/=+$/, '');
  return Math.floor((clean.length * 3) / 4);
}

function clock(ts) {
  const d = new Date(ts);
  const pad = (n, w = 2) => String(n).padStart(w, '0');
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

// The saved-request record ws_connect reads, with the variables of the environment substituted.
export function buildSavedRequest(req, requestId, vars, workspaceId) {
  const sub = (t) => interpolateStr(t ?? '', vars);
  const auth = { ...(req.auth || { type: 'none' }) };
  for (const [k, v] of Object.entries(auth)) if (k !== 'type' && typeof v === 'string') auth[k] = sub(v);
  return {
    id: requestId,
    name: req.name || 'WebSocket',
    method: 'GET',
    url: sub(req.url).trim(),
    headers: (req.headers || []).map((r) => [sub(r[0]), sub(r[1]), r[2] === false || r[2] === '0' ? '0' : '1']),
    params: [],
    position: 0,
    ssl_verify: req.ssl_verify !== false,
    workspace_id: workspaceId ?? 0,
    auth,
    protocol: 'ws',
    subprotocols: req.subprotocols || [],
  };
}

// root: the request view; requestLine: its request line; read(): the request as the editors hold it.
export function mountWebSocketPanel(root, { requestLine, read }) {
  let active = false;
  let conn = null;  // { id, state: 'connecting' | 'open' | 'ended', closeWanted }
  let localId = null;

  const protocol = el('select', { id: 'req-protocol', class: 'protocol', title: 'Protocol' },
    el('option', { value: 'http', text: 'HTTP' }), el('option', { value: 'ws', text: 'WebSocket' }));
  const connect = el('button', { id: 'ws-connect', class: 'primary ws-only', text: 'Connect' });
  const disconnect = el('button', { id: 'ws-disconnect', class: 'danger ws-only', text: 'Disconnect', hidden: true });
  requestLine.prepend(protocol);
  requestLine.append(connect, disconnect);

  const subprotocols = el('input', { id: 'ws-subprotocols', class: 'mono', placeholder: 'chat, superchat', spellcheck: false });
  const status = el('span', { id: 'ws-status', class: 'pill' });
  const connectError = el('div', { id: 'ws-error', class: 'error', hidden: true });
  const closeCode = el('input', { id: 'ws-close-code', class: 'mono', type: 'text', inputmode: 'numeric', placeholder: '1000' });
  const closeReason = el('input', { id: 'ws-close-reason', placeholder: 'Reason' });
  const msgType = el('select', { id: 'ws-msg-type' },
    el('option', { value: 'text', text: 'Text' }), el('option', { value: 'binary', text: 'Binary (base64)' }));
  const message = el('textarea', { id: 'ws-message', class: 'mono code ws-message', spellcheck: false, placeholder: 'Message' });
  const sendButton = el('button', { id: 'ws-send', class: 'primary', text: 'Send' });
  const sendError = el('div', { id: 'ws-send-error', class: 'error', hidden: true });
  const count = el('span', { id: 'ws-count', class: 'muted' });
  const clear = el('button', { id: 'ws-clear', class: 'small', text: 'Clear' });
  const log = el('ul', { id: 'ws-log', class: 'list ws-log' });

  const panel = el('section', { id: 'ws-panel', class: 'ws-panel ws-only' },
    el('div', { class: 'ws-row' },
      el('label', { class: 'field ws-subprotocols' }, el('span', { text: 'Subprotocols' }), subprotocols),
      status),
    connectError,
    el('div', { class: 'ws-row' },
      el('label', { class: 'field' }, el('span', { text: 'Close code' }), closeCode),
      el('label', { class: 'field ws-grow' }, el('span', { text: 'Reason' }), closeReason)),
    el('div', { class: 'ws-composer' },
      el('div', { class: 'ws-row' }, msgType, el('span', { class: 'spacer' }), sendButton),
      message,
      sendError),
    el('div', { class: 'ws-row ws-log-head' }, el('h3', { text: 'Messages' }), count, el('span', { class: 'spacer' }), clear),
    log);
  root.append(panel);

  function showError(node, text) {
    node.textContent = text || '';
    node.hidden = !text;
  }

  function setStatus(name, text) {
    panel.dataset.state = name;
    status.textContent = text;
    status.className = `pill ${{ open: 'pill-ok', connecting: 'pill-info', closing: 'pill-info', error: 'pill-error' }[name] || ''}`;
    const busy = conn !== null && conn.state !== 'ended';
    connect.hidden = busy;
    disconnect.hidden = !busy;
    sendButton.disabled = !(conn && conn.state === 'open');
    subprotocols.disabled = busy;
  }

  function updateCount() {
    const n = log.children.length;
    count.textContent = n === 1 ? '1 entry' : `${n} entries`;
    log.dataset.count = String(n);
  }

  function addEntry({ kind, direction = '', type = '', data = '', ts = Date.now(), note = '' }) {
    const shown = data.length > MAX_SHOWN_CHARS ? data.slice(0, MAX_SHOWN_CHARS) + '\u2026' : data;
    const arrow = direction === 'out' ? '\u2191' : direction === 'in' ? '\u2193' : '\u2022';
    const li = el('li', { class: `ws-entry ws-${kind} ws-${direction || 'none'}`, dataset: { kind, direction, type } },
      el('span', { class: 'ws-dir', title: direction === 'out' ? 'sent' : direction === 'in' ? 'received' : kind, text: arrow }),
      el('span', { class: 'ws-time muted mono', text: clock(ts) }),
      el('span', { class: 'ws-type muted', text: type || kind }),
      el('span', { class: 'ws-size muted', text: kind === 'message' ? formatBytes(messageSize(type, data)) : '' }),
      el('span', { class: 'ws-data mono', text: kind === 'message' ? shown : note }));
    if (kind === 'message' && data.length > MAX_SHOWN_CHARS) li.dataset.cut = '1';
    log.append(li);
    while (log.children.length > MAX_ENTRIES) log.firstElementChild.remove();
    updateCount();
  }

  function requestId() {
    const req = read();
    if (req.id !== null && req.id !== undefined) return req.id;
    if (localId === null) localId = -(1000000 + nextLocalId++);
    return localId;
  }

  // Frees the request id in the native registry once the connection has ended by itself.
  function release(id) {
    invoke('ws_close', { requestId: id }).catch(() => {});
  }

  async function doConnect() {
    if (conn && conn.state !== 'ended') return;
    showError(connectError, '');
    showError(sendError, '');
    const req = read();
    const id = requestId();
    const saved = buildSavedRequest(req, id, state.envVars, state.workspaceId);
    if (!saved.url) {
      showError(connectError, 'Enter a WebSocket URL (ws:// or wss://)');
      return;
    }
    const mine = { id, state: 'connecting', closeWanted: false };
    conn = mine;
    setStatus('connecting', 'Connecting\u2026');
    try {
      await invoke('ws_connect', { requestId: id, request: saved });
    } catch (e) {
      if (conn === mine) {
        mine.state = 'ended';
        setStatus('error', 'Not connected');
        showError(connectError, errorText(e));
      }
      return;
    }
    if (conn !== mine) {
      release(id);  // the panel moved on to another request meanwhile
      return;
    }
    if (mine.closeWanted) {
      await closeNow(mine);
      return;
    }
    if (mine.state === 'connecting') {
      mine.state = 'open';
      setStatus('open', 'Connected');
    }
  }

  function readCloseCode() {
    const text = closeCode.value.trim();
    if (!text) return { ok: true };
    if (!/^\d+$/.test(text)) return { ok: false, error: 'The close code must be a whole number from 0 to 65535' };
    return { ok: true, code: Number(text) };
  }

  async function closeNow(c) {
    const parsed = readCloseCode();
    if (!parsed.ok) {
      showError(connectError, parsed.error);
      if (c.closeWanted) { c.closeWanted = false; setStatus('open', 'Connected'); c.state = 'open'; }
      return;
    }
    const args = { requestId: c.id };
    if (parsed.code !== undefined) args.code = parsed.code;
    if (closeReason.value) args.reason = closeReason.value;
    const code = parsed.code !== undefined ? parsed.code : 1000;
    // The peer's answer to this close can arrive before ws_close answers: it is still ours.
    c.closedByYou = `Closed by you (${code}${closeReason.value ? ' ' + closeReason.value : ''})`;
    try {
      await invoke('ws_close', args);
    } catch (e) {
      c.closedByYou = null;
      showError(connectError, errorText(e));
      return;
    }
    endByYou(c);
  }

  function endByYou(c) {
    if (c.state === 'ended') return;
    c.state = 'ended';
    addEntry({ kind: 'close', note: c.closedByYou });
    setStatus('closed', 'Disconnected');
  }

  async function doDisconnect() {
    showError(connectError, '');
    if (!conn || conn.state === 'ended') return;
    if (conn.state === 'connecting') {
      // The connection is closed as soon as it is open: it has no registry entry before that.
      conn.closeWanted = true;
      setStatus('closing', 'Closing\u2026');
      return;
    }
    await closeNow(conn);
  }

  async function doSend() {
    showError(sendError, '');
    if (!conn || conn.state !== 'open') {
      showError(sendError, 'Not connected');
      return;
    }
    try {
      await invoke('ws_send', { requestId: conn.id, msgType: msgType.value, data: message.value });
    } catch (e) {
      showError(sendError, errorText(e));
    }
  }

  listen('websocket-event', (ev) => {
    const p = ev.payload;
    if (!conn || p.request_id !== conn.id) return;
    const c = conn;
    switch (p.kind) {
      case 'open':
        addEntry({ kind: 'open', ts: p.ts, note: 'Connected' });
        if (c.state === 'connecting' && !c.closeWanted) {
          c.state = 'open';
          setStatus('open', 'Connected');
        }
        break;
      case 'message':
        addEntry({ kind: 'message', direction: p.direction, type: p.msg_type, data: p.data, ts: p.ts });
        break;
      case 'close': {
        if (c.closedByYou) {
          endByYou(c);
          break;
        }
        const what = p.code === null ? 'Closed' : `Closed ${p.code}${p.reason ? ' ' + p.reason : ''}`;
        addEntry({ kind: 'close', ts: p.ts, note: what });
        if (c.state !== 'ended') {
          c.state = 'ended';
          setStatus('closed', what);
          release(c.id);
        }
        break;
      }
      case 'error':
        addEntry({ kind: 'error', ts: p.ts, note: p.error || 'error' });
        if (c.state !== 'ended') {
          c.state = 'ended';
          setStatus('error', 'Error');
          showError(connectError, p.error || '');
          release(c.id);
        }
        break;
      default:
        break;
    }
  });

  function setMode(mode) {
    active = mode === 'ws';
    protocol.value = active ? 'ws' : 'http';
    root.classList.toggle('mode-ws', active);
    for (const id of HTTP_ONLY_TABS) {
      const tab = document.getElementById(id);
      if (!tab) continue;
      if (active && tab.classList.contains('active')) document.getElementById('req-tab-headers')?.click();
    }
  }

  // Loading another request ends the connection of the one shown before.
  function load(req) {
    if (conn && conn.state !== 'ended') {
      if (conn.state === 'connecting') conn.closeWanted = true;
      else release(conn.id);
    }
    conn = null;
    localId = null;
    subprotocols.value = (req.subprotocols || []).join(', ');
    log.replaceChildren();
    updateCount();
    showError(connectError, '');
    showError(sendError, '');
    setStatus('disconnected', 'Disconnected');
    setMode(req.protocol === 'ws' ? 'ws' : 'http');
  }

  protocol.addEventListener('change', () => setMode(protocol.value));
  connect.addEventListener('click', doConnect);
  disconnect.addEventListener('click', doDisconnect);
  sendButton.addEventListener('click', doSend);
  clear.addEventListener('click', () => { log.replaceChildren(); updateCount(); });
  message.addEventListener('keydown', (ev) => {
    if (ev.ctrlKey && ev.key === 'Enter') { ev.preventDefault(); ev.stopPropagation(); doSend(); }
  });

  updateCount();
  setStatus('disconnected', 'Disconnected');

  return {
    active: () => active,
    load,
    // The fields of the request this panel edits.
    fields: () => ({ protocol: active ? 'ws' : 'http', subprotocols: parseSubprotocols(subprotocols.value) }),
    // Enter in the URL or Ctrl+Enter: connect when not connected, else send the composed message.
    submit: () => (conn && conn.state === 'open' ? doSend() : doConnect()),
  };
}
