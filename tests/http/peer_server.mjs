// Local test peers for the HTTP engine tests: a plain HTTP/1.1 server, an HTTPS server that
// speaks HTTP/1.1 and h2 (ALPN), a second HTTPS server with a certificate from another CA, and a
// forwarding proxy (absolute-form requests and CONNECT). All listen on 127.0.0.1, port 0; the
// ports go out as one JSON line on stdout. The process ends when its stdin closes.
//
//   node peer_server.mjs <cert dir>   (server.pem/server.key from CA 1, other.pem/other.key from CA 2)
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import path from 'node:path';
import zlib from 'node:zlib';

const dir = process.argv[2];
const text = 'The quick brown fox jumps over the lazy dog. '.repeat(40);
let proxyHits = 0;

function collect(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

async function handle(req, res) {
  const u = new URL(req.url, 'http://peer');
  const p = u.pathname;
  const q = u.searchParams;
  if (p === '/echo') {
    const body = await collect(req);
    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i].toLowerCase(), req.rawHeaders[i + 1]]);
    res.setHeader('content-type', 'application/json');
    res.setHeader('x-dup', ['1', '2']);
    res.end(JSON.stringify({ method: req.method, url: req.url, version: req.httpVersion, headers,
      body: body.toString('latin1') }));
    return;
  }
  if (p === '/gzip' || p === '/deflate' || p === '/br') {
    const enc = p.slice(1);
    const data = enc === 'gzip' ? zlib.gzipSync(text) : enc === 'deflate' ? zlib.deflateSync(text)
      : zlib.brotliCompressSync(text);
    res.setHeader('content-encoding', enc);
    res.setHeader('content-length', data.length);
    res.end(data);
    return;
  }
  if (p === '/text') {
    res.setHeader('content-length', Buffer.byteLength(text));
    res.end(text);
    return;
  }
  if (p.startsWith('/hops/')) {
    const n = Number(p.slice(6));
    if (n > 0) {
      res.writeHead(302, { location: `/hops/${n - 1}` });
      res.end('moved');
    } else {
      res.end('landed');
    }
    return;
  }
  if (p === '/redirect') {
    await collect(req);
    res.writeHead(Number(q.get('code') || 302), { location: q.get('to') });
    res.end();
    return;
  }
  if (p === '/never') return;  // accepts and never answers
  if (p === '/drip') {
    // The head, then one chunk every `every` ms, `count` times (forever when 0).
    const every = Number(q.get('every') || 100);
    const count = Number(q.get('count') || 0);
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.write('first;');
    let sent = 1;
    const t = setInterval(() => {
      if (res.destroyed || (count && sent >= count)) {
        clearInterval(t);
        if (!res.destroyed) res.end();
        return;
      }
      res.write(`chunk${sent++};`);
    }, every);
    res.on('close', () => clearInterval(t));
    return;
  }
  if (p === '/silent-head') {
    // The head arrives, the body never does.
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.flushHeaders();
    return;
  }
  if (p === '/bytes') {
    const n = Number(q.get('n'));
    const block = Buffer.alloc(65536, 97);
    res.writeHead(200, { 'content-length': n });
    let left = n;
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
  if (p === '/proxy-hits') {
    res.end(String(proxyHits));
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
  key: fs.readFileSync(path.join(dir, 'server.key')),
  cert: fs.readFileSync(path.join(dir, 'server.pem')),
}, handle);
const other = http2.createSecureServer({
  allowHTTP1: true,
  key: fs.readFileSync(path.join(dir, 'other.key')),
  cert: fs.readFileSync(path.join(dir, 'other.pem')),
}, handle);

const proxy = http.createServer((req, res) => {
  proxyHits++;
  const target = new URL(req.url);
  const up = http.request({ host: target.hostname, port: target.port, path: target.pathname + target.search,
    method: req.method, headers: { ...req.headers, 'x-via-proxy': '1' } }, (r) => {
    res.writeHead(r.statusCode, r.headers);
    r.pipe(res);
  });
  up.on('error', () => { res.writeHead(502); res.end(); });
  req.pipe(up);
});
proxy.on('connect', (req, socket, head) => {
  proxyHits++;
  const [host, port] = req.url.split(':');
  const up = net.connect(Number(port), host, () => {
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    up.write(head);
    up.pipe(socket);
    socket.pipe(up);
  });
  up.on('error', () => socket.destroy());
  socket.on('error', () => up.destroy());
});

const ports = {
  http: await listen(plain),
  https: await listen(tls),
  other: await listen(other),
  proxy: await listen(proxy),
};
process.stdout.write(JSON.stringify(ports) + '\n');
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
process.stdin.on('close', () => process.exit(0));
