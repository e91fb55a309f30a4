// A loopback OAuth2 token endpoint for the tests. It records every request it receives (method,
// target, raw header pairs in arrival order, body) and answers by path:
//   /reply?status=N&type=CT&b64=BODY    that status, Content-Type and body (base64)
//   /grant?cc=..&refresh=..&code=..&expires=S
//       answers by the form's grant_type: "ok" a token reply (access token "<grant>-<n>",
//       token_type Bearer, expires_in S (default 3600), a refresh token "rt-<n>"), "ok-norefresh"
//       the same without refresh token, a number that status with an error body, "close" drops
//       the connection without an answer
//   /redirect?status=N&to=URL           a redirect to URL
//   GET /_log                           the records so far as JSON (the call itself not recorded)
// Usage: node token_server.mjs [cert.pem key.pem]; prints {"http":port,"https":port|null}.
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';

const records = [];
let counter = 0;

function tokenReply(res, grant, mode, expires) {
  if (mode === 'close') {
    res.socket.destroy();
    return;
  }
  if (/^\d+$/.test(mode)) {
    res.writeHead(Number(mode), { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ error: 'invalid_grant' }));
    return;
  }
  counter += 1;
  const body = { access_token: `${grant}-${counter}`, token_type: 'Bearer', expires_in: expires };
  if (mode === 'ok') body.refresh_token = `rt-${counter}`;
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
}

function handler(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'GET' && url.pathname === '/_log') {
      const text = JSON.stringify(records);
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
      return;
    }
    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    const form = new URLSearchParams(body);
    records.push({ method: req.method, target: req.url, headers, body, grant: form.get('grant_type') });
    const q = url.searchParams;
    if (url.pathname === '/reply') {
      const headersOut = {};
      if (q.get('type')) headersOut['Content-Type'] = q.get('type');
      res.writeHead(Number(q.get('status') || 200), headersOut);
      res.end(Buffer.from(q.get('b64') || '', 'base64'));
    } else if (url.pathname === '/grant') {
      const grant = form.get('grant_type');
      const key = { client_credentials: 'cc', refresh_token: 'refresh', authorization_code: 'code' }[grant];
      tokenReply(res, grant, (key && q.get(key)) || '400', Number(q.get('expires') || 3600));
    } else if (url.pathname === '/redirect') {
      res.writeHead(Number(q.get('status') || 307), { Location: q.get('to') });
      res.end();
    } else {
      res.writeHead(404);
      res.end('no such path');
    }
  });
}

const plain = http.createServer(handler);
await new Promise((r) => plain.listen(0, '127.0.0.1', r));
let securePort = null;
if (process.argv[3]) {
  const secure = https.createServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) },
                                    handler);
  await new Promise((r) => secure.listen(0, '127.0.0.1', r));
  securePort = secure.address().port;
}
process.stdout.write(JSON.stringify({ http: plain.address().port, https: securePort }) + '\n');
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
