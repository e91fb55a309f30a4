// A fake account server on 127.0.0.1 for the sign-in tests: the login challenge and login with
// an Argon2id-derived authentication hash, token refresh with rotation, logout and the profile.
// Accounts are registered through control calls; the server derives their keys itself (Argon2id
// of hash-wasm, X25519 and AES-256-GCM of node:crypto), so the client's derivation is checked
// against an implementation of its own.
//
// As a module: createAccountApi() gives {handle(req, res, url, body) -> bool, state}; `handle`
// answers the account routes and the /__control/account/ calls and returns false for any other.
// Run directly it serves only those routes and prints {"port": N} on its first line; it stops
// when stdin closes or after 120 s without a request.
import crypto from 'node:crypto';
import http from 'node:http';
import { argon2id } from 'hash-wasm';

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const token = (prefix) => `${prefix}-${crypto.randomBytes(12).toString('hex')}`;

function sendJson(res, status, value) {
  const body = value === undefined ? '' : typeof value === 'string' ? value : JSON.stringify(value);
  res.writeHead(status, body ? { 'content-type': 'application/json' } : {});
  res.end(body);
}
const apiError = (res, status, code, message = code) => sendJson(res, status, { error: { code, message } });

function seal(key, plain) {
  const nonce = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce);
  const ct = Buffer.concat([c.update(plain), c.final()]);
  return Buffer.concat([nonce, ct, c.getAuthTag()]);
}

function x25519Pair() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('x25519');
  const pub = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const priv = Buffer.from(privateKey.export({ format: 'jwk' }).d, 'base64url');
  return { pub, priv };
}

export function createAccountApi({ onAccessToken = () => {} } = {}) {
  const state = {
    accounts: new Map(), // normalised e-mail -> account
    refresh: new Map(), // refresh token -> e-mail
    access: new Map(), // access token -> e-mail
    revoked: [],
    expiresIn: 900, // the lifetime sent with each token (undefined: member left out)
    overrides: [], // {path, status, body, contentType, times, hang, drop}: the next answers of a route
    log: [],
  };

  const issue = (email) => {
    const a = token('acc');
    const r = token('ref');
    state.access.set(a, email);
    state.refresh.set(r, email);
    onAccessToken(a);
    const out = { access_token: a, refresh_token: r };
    if (state.expiresIn !== undefined) out.access_token_expires_in = state.expiresIn;
    return out;
  };

  async function register(res, body) {
    const s = JSON.parse(body);
    const salt = s.salt ? Buffer.from(s.salt, 'base64url') : crypto.randomBytes(16);
    const out = Buffer.from(await argon2id({
      password: s.password, salt, parallelism: 1, iterations: 2, memorySize: 19456, hashLength: 64, outputType: 'binary',
    }));
    const master = out.subarray(0, 32);
    const { pub, priv } = x25519Pair();
    const account = {
      user_id: s.user_id || crypto.randomUUID(),
      email: s.email,
      username: s.username || s.email.split('@')[0],
      salt,
      auth_hash: b64url(out.subarray(32)),
      public_key: pub,
      encrypted_private_key: seal(master, priv),
    };
    state.accounts.set(s.email, account);
    sendJson(res, 200, {
      user_id: account.user_id,
      master_key: b64url(master),
      private_key: b64url(priv),
      public_key: b64url(pub),
    });
  }

  // A login answer whose key material does not belong together.
  function tampered(account, mode, answer) {
    if (mode === 'foreign_private_key') answer.encrypted_private_key = b64url(seal(crypto.randomBytes(32), x25519Pair().priv));
    if (mode === 'other_public_key') answer.public_key = b64url(x25519Pair().pub);
    return answer;
  }

  function control(res, path, body) {
    if (path === '/__control/account/register') {
      register(res, body).catch((e) => apiError(res, 500, `fake_error: ${e.message}`));
      return true;
    }
    if (path === '/__control/account/set') {
      const s = JSON.parse(body || '{}');
      if ('expiresIn' in s) state.expiresIn = s.expiresIn === null ? undefined : s.expiresIn;
      if (s.tamper !== undefined) state.tamper = s.tamper;
      sendJson(res, 204);
      return true;
    }
    if (path === '/__control/account/override') {
      state.overrides.push({ times: 1, ...JSON.parse(body) });
      sendJson(res, 204);
      return true;
    }
    if (path === '/__control/account/log') {
      sendJson(res, 200, state.log);
      return true;
    }
    if (path === '/__control/account/state') {
      sendJson(res, 200, { refresh: [...state.refresh.keys()], access: [...state.access.keys()], revoked: state.revoked });
      return true;
    }
    if (path === '/__control/account/revoke_all') {
      state.refresh.clear();
      sendJson(res, 204);
      return true;
    }
    return false;
  }

  function handle(req, res, url, body) {
    const path = url.pathname;
    if (path.startsWith('/__control/account/')) return control(res, path, body);
    const routes = ['/auth/login-challenge', '/auth/login', '/auth/refresh', '/auth/logout', '/me'];
    if (!routes.includes(path)) return false;
    state.log.push({ method: req.method, url: req.url, headers: req.headers, body });
    const o = state.overrides.find((x) => x.times > 0 && x.path === path);
    if (o) {
      o.times -= 1;
      if (o.hang) return true;
      // The connection closed before any answer: a transport failure for the client.
      if (o.drop) return req.socket.destroy(), true;
      res.writeHead(o.status, o.contentType ? { 'content-type': o.contentType } : {});
      res.end(o.body ?? '');
      return true;
    }
    const json = () => { try { return JSON.parse(body); } catch { return null; } };
    const bearer = () => {
      const h = req.headers.authorization || '';
      return h.startsWith('Bearer ') ? state.access.get(h.slice(7)) : undefined;
    };
    if (req.method === 'POST' && path === '/auth/login-challenge') {
      const a = state.accounts.get(json()?.email);
      if (!a) return apiError(res, 404, 'unknown_email', 'no such account'), true;
      sendJson(res, 200, { master_key_salt: b64url(a.salt) });
      return true;
    }
    if (req.method === 'POST' && path === '/auth/login') {
      const b = json();
      const a = state.accounts.get(b?.email);
      if (!a || b.auth_hash !== a.auth_hash) return apiError(res, 401, 'invalid_credentials', 'wrong e-mail or password'), true;
      const answer = {
        user: { id: a.user_id, email: a.email },
        ...issue(a.email),
        public_key: b64url(a.public_key),
        encrypted_private_key: b64url(a.encrypted_private_key),
      };
      sendJson(res, 200, tampered(a, state.tamper, answer));
      state.tamper = undefined;
      return true;
    }
    if (req.method === 'POST' && path === '/auth/refresh') {
      const r = json()?.refresh_token;
      const email = state.refresh.get(r);
      if (!email) return apiError(res, 401, 'invalid_refresh_token', 'refresh token not valid'), true;
      state.refresh.delete(r);
      sendJson(res, 200, issue(email));
      return true;
    }
    if (req.method === 'POST' && path === '/auth/logout') {
      if (!bearer()) return apiError(res, 401, 'unauthorized'), true;
      const r = json()?.refresh_token;
      if (r && state.refresh.delete(r)) state.revoked.push(r);
      sendJson(res, 204);
      return true;
    }
    if (req.method === 'GET' && path === '/me') {
      const email = bearer();
      if (!email) return apiError(res, 401, 'unauthorized', 'token not valid'), true;
      const a = state.accounts.get(email);
      sendJson(res, 200, { user: { id: a.user_id, email: a.email, username: a.username, display_name: null } });
      return true;
    }
    return apiError(res, 405, 'method_not_allowed'), true;
  }

  return { handle, state };
}

// Standalone: only the account routes.
if (import.meta.url === `file://${process.argv[1]}`) {
  const api = createAccountApi();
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
      const url = new URL(req.url, 'http://127.0.0.1');
      if (!api.handle(req, res, url, Buffer.concat(chunks).toString('utf8'))) apiError(res, 404, 'no_route');
    });
  });
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
    touch();
  });
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}
