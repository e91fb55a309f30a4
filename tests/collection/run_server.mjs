// Local peer of the collection-run tests: a keep-alive HTTP/1.1 server and an HTTPS server that
// asks for a client certificate. Ports go out as one JSON line; the process ends when stdin closes.
//
//   node run_server.mjs [cert dir]   (server.pem/key signed by ca1, client identities by ca3;
//                                     without it only the plain server runs, https is 0)
//
//   /login        sets the cookie sid=abc and answers {"token":"t-1"}
//   /echo         answers the method, url and headers it received
//   /slow?ms=N    answers after N ms
//   /hits         answers how many requests reached the server before it
//   /whoami (tls) answers the CN of the client certificate, or "none"
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

const dir = process.argv[2];
let hits = 0;

function echo(req, res) {
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i].toLowerCase(), req.rawHeaders[i + 1]]);
  res.setHeader('content-type', 'application/json');
  res.end(JSON.stringify({ method: req.method, url: req.url, headers }));
}

function handle(req, res) {
  const u = new URL(req.url, 'http://peer');
  if (u.pathname !== '/hits') hits += 1;
  req.resume();
  req.on('end', () => {
    if (u.pathname === '/login') {
      res.setHeader('set-cookie', ['sid=abc; Path=/', 'evil=1; Domain=com']);
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({ token: 't-1' }));
    } else if (u.pathname === '/slow') {
      setTimeout(() => echo(req, res), Number(u.searchParams.get('ms') || 0));
    } else if (u.pathname === '/hits') {
      res.end(String(hits));
    } else if (u.pathname === '/whoami') {
      const cert = req.socket.getPeerCertificate ? req.socket.getPeerCertificate() : null;
      res.end(cert && cert.subject ? cert.subject.CN : 'none');
    } else {
      echo(req, res);
    }
  });
}

const plain = http.createServer({ keepAlive: true }, handle);
const tls = dir && https.createServer({
  cert: fs.readFileSync(path.join(dir, 'server.pem')),
  key: fs.readFileSync(path.join(dir, 'server.key')),
  ca: fs.readFileSync(path.join(dir, 'ca3.pem')),
  requestCert: true,
  rejectUnauthorized: true,
}, handle);
plain.keepAliveTimeout = 30000;
const ready = () => process.stdout.write(JSON.stringify({ http: plain.address().port, https: tls ? tls.address().port : 0 }) + '\n');
plain.listen(0, '127.0.0.1', () => {
  if (tls) tls.listen(0, '127.0.0.1', ready);
  else ready();
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
