// A fake sync server on 127.0.0.1 for the client tests: workspaces, document updates (applied to a
// yjs document per workspace, which gives the snapshots), wrapped keys, organisations, members,
// public keys, invitations and pending shares, all in memory. Every API call needs
// "Authorization: Bearer <a known token>". Control calls under /__control/ seed data, make the
// next matching call fail, redirect calls elsewhere, read the request log and stop the server.
// GET /workspaces/events is the event stream: every accepted post of updates sends an "update"
// block to every open stream; /__control/event writes raw text to the open streams and
// /__control/drop_streams ends them. A failure rule may fail the next N calls (`times`), never
// answer (`hang`) or answer after `delayMs`. Keys posted for a user (the user of a token is
// `tokenUsers[token]`) become that user's my-key answer and leave the pending-share list.
//
// Prints {"port": N} on its first line. Stops on /__control/stop, when stdin closes (the test
// that started it went away), or after 120 s without a request.
import http from 'node:http';
import * as Y from 'yjs';
import { createAccountApi } from './fake_account_server.mjs';

const initialState = () => ({
  tokens: new Set(['tok']),
  orgs: [],
  members: {},
  pubkeys: {},
  invitations: [],
  pendingShares: [],
  workspaces: new Map(), // uuid -> {uuid, name, org_uuid, created_at, updated_at, locked?, doc, updates: [], keys: []}
  myKeys: {}, // workspace uuid -> MyKeyResp JSON
  nextSeq: 1,
  pageSize: 100,
  tokenUsers: {}, // token -> user id
  applyAtMost: null, // a post applies (and acknowledges) at most this many updates
});
let state = initialState();
const streams = new Set(); // open event-stream responses
const failures = []; // {method, path (regex text), status, body, times}
let redirectTo = null;
// The account routes on the same base URL; their access tokens are accepted by the sync routes.
const account = createAccountApi({ onAccessToken: (t) => state.tokens.add(t) });
const log = [];

const now = () => new Date().toISOString();
const b64 = (u8) => Buffer.from(u8).toString('base64');
const STD_B64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function send(res, status, value, raw = false) {
  const body = value === undefined ? '' : raw ? value : JSON.stringify(value);
  res.writeHead(status, body ? { 'content-type': 'application/json' } : {});
  res.end(body);
}
const callerToken = (req) => (req.headers.authorization || '').slice(7);
const error = (res, status, code) => send(res, status, { error: { code, message: code } });

function workspaceRecord(w) {
  const r = { uuid: w.uuid, name: w.name, org_uuid: w.org_uuid, updated_at: w.updated_at };
  if (w.locked !== undefined) r.locked = w.locked;
  return r;
}

function control(req, res, path, body) {
  if (path === '/__control/seed') {
    const s = JSON.parse(body || '{}');
    for (const k of ['orgs', 'members', 'pubkeys', 'invitations', 'pendingShares', 'myKeys', 'pageSize', 'tokenUsers', 'applyAtMost'])
      if (s[k] !== undefined) state[k] = s[k];
    if (s.tokens) state.tokens = new Set(s.tokens);
    for (const w of s.workspaces || [])
      state.workspaces.set(w.uuid, { created_at: now(), updated_at: now(), ...w, doc: new Y.Doc(), updates: [], keys: [] });
    for (const uuid of s.removeWorkspaces || []) state.workspaces.delete(uuid);
    for (const [uuid, n] of Object.entries(s.truncateUpdates || {})) state.workspaces.get(uuid).updates.length = n;
    // Update rows stored as given, not applied to the server's document (bad payloads).
    for (const [uuid, payloads] of Object.entries(s.rawUpdates || {}))
      for (const p of payloads) state.workspaces.get(uuid).updates.push({ seq: state.nextSeq++, payload_b64: p, created_at: now() });
    for (const [uuid, patch] of Object.entries(s.patchWorkspaces || {})) Object.assign(state.workspaces.get(uuid), patch);
    return send(res, 204);
  }
  if (path === '/__control/reset') {
    // Everything back to the start, for the next test of a binary that shares the server.
    state = initialState();
    failures.length = 0;
    log.length = 0;
    redirectTo = null;
    for (const r of streams) r.destroy();
    streams.clear();
    return send(res, 204);
  }
  if (path === '/__control/event') {
    for (const r of streams) r.write(JSON.parse(body).text);
    return send(res, 200, { streams: streams.size });
  }
  if (path === '/__control/drop_streams') {
    const n = streams.size;
    for (const r of streams) r.destroy();
    streams.clear();
    return send(res, 200, { dropped: n });
  }
  if (path === '/__control/streams') return send(res, 200, { streams: streams.size });
  if (path === '/__control/clear_log') {
    log.length = 0;
    return send(res, 204);
  }
  if (path === '/__control/docs') {
    // The whole document of every workspace as JSON, for equality checks.
    const out = {};
    for (const [uuid, w] of state.workspaces) {
      const d = {};
      for (const k of ['workspace_metadata', 'folders', 'requests', 'environments', 'env_vars', 'folder_vars'])
        d[k] = w.doc.getMap(k).toJSON();
      out[uuid] = d;
    }
    return send(res, 200, out);
  }
  if (path === '/__control/fail') {
    failures.push({ times: 1, ...JSON.parse(body) });
    return send(res, 204);
  }
  if (path === '/__control/redirect') {
    redirectTo = JSON.parse(body).to || null;
    return send(res, 204);
  }
  if (path === '/__control/log') return send(res, 200, log);
  if (path === '/__control/state') {
    const out = {};
    for (const [uuid, w] of state.workspaces)
      out[uuid] = { name: w.name, updates: w.updates.map((u) => u.seq), keys: w.keys, doc: w.doc.getMap('workspace_metadata').toJSON() };
    return send(res, 200, out);
  }
  if (path === '/__control/stop') {
    send(res, 204);
    server.close();
    setTimeout(() => process.exit(0), 10);
    return undefined;
  }
  return send(res, 404, { error: { code: 'no_such_control' } });
}

function api(req, res, url, body) {
  const path = url.pathname;
  const m = (re) => path.match(re);
  let hit;
  if (req.method === 'GET' && path === '/workspaces/events') {
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.write(': open\n\n');
    streams.add(res);
    res.on('close', () => streams.delete(res));
    return undefined;
  }
  if (req.method === 'GET' && path === '/orgs') return send(res, 200, state.orgs);
  if (req.method === 'GET' && (hit = m(/^\/orgs\/([^/]+)\/members$/)))
    return send(res, 200, state.members[decodeURIComponent(hit[1])] || []);
  if (req.method === 'GET' && path === '/workspaces') return send(res, 200, [...state.workspaces.values()].map(workspaceRecord));
  if (req.method === 'POST' && path === '/workspaces') {
    const { uuid, name, org_uuid } = JSON.parse(body);
    if (state.workspaces.has(uuid)) return error(res, 409, 'workspace_already_exists');
    const w = { uuid, name, org_uuid, created_at: now(), updated_at: now(), doc: new Y.Doc(), updates: [], keys: [] };
    state.workspaces.set(uuid, w);
    return send(res, 200, { uuid, name, org_uuid, created_at: w.created_at, updated_at: w.updated_at });
  }
  if ((hit = m(/^\/workspaces\/([^/]+)(\/[a-z_-]+)?$/))) {
    const uuid = decodeURIComponent(hit[1]);
    const sub = hit[2] || '';
    const w = state.workspaces.get(uuid);
    if (req.method === 'GET' && sub === '/my-key') {
      let k = state.myKeys[uuid];
      const user = state.tokenUsers[callerToken(req)];
      const posted = !k && w && user !== undefined ? w.keys.filter((e) => e.user_id === user).pop() : undefined;
      if (posted)
        k = { workspace_uuid: uuid, wrapped_data_key: posted.wrapped_data_key, sender_pubkey: posted.sender_pubkey, key_version: 1 };
      return k ? send(res, 200, k, typeof k === 'string') : error(res, 404, 'no_key');
    }
    if (!w) return error(res, 404, 'workspace_not_found');
    if (req.method === 'DELETE' && sub === '') {
      state.workspaces.delete(uuid);
      return send(res, 204);
    }
    if (req.method === 'GET' && sub === '/updates') {
      const since = BigInt(url.searchParams.get('since'));
      const after = w.updates.filter((u) => BigInt(u.seq) > since);
      const page = after.slice(0, state.pageSize);
      const next = page.length ? page[page.length - 1].seq : Number(since);
      return send(res, 200, { updates: page, next_since: next, has_more: after.length > page.length });
    }
    if (req.method === 'POST' && sub === '/updates') {
      const { updates, metadata } = JSON.parse(body);
      const applied = [];
      for (const u of state.applyAtMost === null ? updates : updates.slice(0, state.applyAtMost)) {
        if (!STD_B64.test(u)) return error(res, 400, 'bad_base64');
        Y.applyUpdate(w.doc, new Uint8Array(Buffer.from(u, 'base64')));
        const seq = state.nextSeq++;
        w.updates.push({ seq, payload_b64: u, author_user_id: 'user-1', created_at: now() });
        applied.push(seq);
      }
      if (metadata) w.name = metadata.name;
      w.updated_at = now();
      if (applied.length) for (const r of streams) r.write('event: update\ndata: {"workspace_uuid":"' + uuid + '"}\n\n');
      return send(res, 200, { applied_seqs: applied });
    }
    if (req.method === 'GET' && sub === '/snapshot') {
      const base = w.updates.length ? w.updates[w.updates.length - 1].seq : 0;
      return send(res, 200, { snapshot_b64: b64(Y.encodeStateAsUpdate(w.doc)), base_seq: base });
    }
    if (req.method === 'POST' && sub === '/keys') {
      const entries = JSON.parse(body);
      w.keys.push(...entries);
      const served = new Set(entries.map((e) => e.user_id));
      state.pendingShares = state.pendingShares
        .map((p) => (p.workspace_uuid === uuid ? { ...p, user_ids_needing_wrap: p.user_ids_needing_wrap.filter((u) => !served.has(u)) } : p))
        .filter((p) => p.user_ids_needing_wrap.length > 0);
      return send(res, 204);
    }
  }
  if (req.method === 'GET' && (hit = m(/^\/users\/([^/]+)\/pubkey$/))) {
    const k = state.pubkeys[decodeURIComponent(hit[1])];
    return k !== undefined ? send(res, 200, k, typeof k === 'string') : error(res, 404, 'no_user');
  }
  if (req.method === 'GET' && path === '/me/invitations') return send(res, 200, state.invitations);
  if (req.method === 'GET' && path === '/me/pending_shares') return send(res, 200, state.pendingShares);
  return error(res, 404, 'no_route');
}

let idle = null;
const touch = () => {
  clearTimeout(idle);
  idle = setTimeout(() => process.exit(0), 120000);
};

const server = http.createServer((req, res) => {
  touch();
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://127.0.0.1');
    if (account.handle(req, res, url, body)) return undefined;
    if (url.pathname.startsWith('/__control/')) return control(req, res, url.pathname, body);
    log.push({ method: req.method, url: req.url, headers: req.headers, body, at: Date.now() });
    if (redirectTo) {
      res.writeHead(307, { location: redirectTo + req.url });
      return res.end();
    }
    const auth = req.headers.authorization || '';
    if (!auth.startsWith('Bearer ') || !state.tokens.has(auth.slice(7))) return error(res, 401, 'unauthorized');
    const f = failures.find((x) => x.times > 0 && (!x.method || x.method === req.method) && new RegExp(x.path).test(url.pathname));
    if (f) {
      f.times -= 1;
      if (f.hang) return undefined; // never answers
      if (f.delayMs && !f.status) {
        setTimeout(() => {
          try {
            api(req, res, url, body);
          } catch (e) {
            error(res, 500, `fake_error: ${e.message}`);
          }
        }, f.delayMs);
        return undefined;
      }
      const answer = () => {
        res.writeHead(f.status, f.contentType ? { 'content-type': f.contentType } : {});
        res.end(f.body ?? '');
      };
      if (f.delayMs) setTimeout(answer, f.delayMs);
      else answer();
      return undefined;
    }
    try {
      return api(req, res, url, body);
    } catch (e) {
      return error(res, 500, `fake_error: ${e.message}`);
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
  touch();
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
