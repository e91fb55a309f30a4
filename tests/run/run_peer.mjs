// Local servers for the run_request tests: plain HTTP/1.1 and HTTPS with h2 (ALPN) on
// 127.0.0.1, port 0; the ports go out as one JSON line on stdout. A line "release <key>" on stdin
// lets the event stream opened with that key send its last event and end. The process ends when
// its stdin closes.
//
//   node run_peer.mjs <cert.pem> <key.pem>
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import readline from 'node:readline';

const waiting = new Map();  // key -> function that sends the last event
const released = new Set();

function collect(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

async function handle(req, res) {
  res.on('error', () => {});
  const u = new URL(req.url, 'http://peer');
  const p = u.pathname;
  const q = u.searchParams;
  if (p === '/echo' || p.startsWith('/app')) {
    const body = await collect(req);
    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i].toLowerCase(), req.rawHeaders[i + 1]]);
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify({ method: req.method, url: req.url, version: req.httpVersion, headers,
      body: body.toString('latin1') }));
    return;
  }
  if (p === '/exact') {
    await collect(req);
    // Raw header list: a repeated name, a value with a byte above 126 alone and beside a clean one.
    res.writeHead(201, 'Whatever The Server Says', [
      'Content-Type', 'text/plain',
      'X-A', '1',
      'X-A', '2',
      'X-Bin', Buffer.from('caf\xe9', 'latin1').toString('latin1'),
      'X-Mixed', Buffer.from('caf\xe9', 'latin1').toString('latin1'),
      'X-Mixed', 'ok',
      'Content-Length', '4',
    ]);
    res.end(Buffer.from([0x68, 0xff, 0x69, 0x21]));
    return;
  }
  if (p === '/set-cookie') {
    res.setHeader('set-cookie', [
      'sid=abc; Path=/',
      'scoped=1; Path=/app',
      'foreign=1; Domain=example.com',
      'sec=1; Secure',
      'gone=1; Max-Age=0',
      'attrs=v; Path=/app; Domain=.LOCALHOST; HttpOnly; SameSite=strict',
    ]);
    res.end('set');
    return;
  }
  if (p === '/status') {
    res.writeHead(Number(q.get('code')));
    res.end('status');
    return;
  }
  if (p === '/never') return;  // accepts and never answers
  if (p === '/silent-head') {
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.write('x');
    return;
  }
  if (p === '/drip') {
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.write('first;');
    const t = setInterval(() => { if (!res.destroyed) res.write('more;'); }, 100);
    res.on('close', () => clearInterval(t));
    return;
  }
  if (p === '/sse') {
    const key = q.get('key') || '';
    res.writeHead(200, { 'content-type': 'Text/Event-Stream; charset=utf-8', 'cache-control': 'no-cache' });
    res.write(': hello\n\nid: 7\ndata: first\ndata: line\n\n');
    const last = () => {
      if (res.destroyed) return;
      res.write('event: last\ndata: second\n\n');
      res.end('data: tail\n');
    };
    if (released.has(key)) last();
    else waiting.set(key, last);
    res.on('close', () => waiting.delete(key));
    return;
  }
  if (p === '/bytes') {
    const n = Number(q.get('n'));
    const block = Buffer.alloc(65536, 97);
    res.writeHead(200, { 'content-length': n, 'content-type': 'text/plain' });
    let left = n;
    // The client may stop reading early (the 100 MB cut): stop pumping, ignore the broken pipe.
    res.on('error', () => {});
    res.on('close', () => { left = 0; });
    const pump = () => {
      while (left > 0) {
        const part = left >= block.length ? block : block.subarray(0, left);
        left -= part.length;
        if (!res.write(part)) return res.once('drain', pump);
      }
      res.end();
    };
    pump();
    return;
  }
  res.writeHead(404);
  res.end('not found');
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

const plain = http.createServer({ keepAlive: true }, handle);
const tls = http2.createSecureServer({
  allowHTTP1: true,
  cert: fs.readFileSync(process.argv[2]),
  key: fs.readFileSync(process.argv[3]),
}, handle);

const ports = { http: await listen(plain), https: await listen(tls) };
process.stdout.write(JSON.stringify(ports) + '\n');

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const [cmd, key] = line.trim().split(/\s+/);
  if (cmd !== 'release') return;
  released.add(key);
  const send = waiting.get(key);
  if (send) { waiting.delete(key); send(); }
});
rl.on('close', () => process.exit(0));
