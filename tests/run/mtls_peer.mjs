// An HTTPS server on 127.0.0.1 (port 0) that demands a client certificate signed by ca3.pem of
// make_certs.sh's folder; its own certificate is server.pem, signed by ca1.pem. Each request is
// answered with the subject CN of the client's certificate as JSON. The port goes out as one JSON
// line on stdout; the process ends when its stdin closes.
//
//   node mtls_peer.mjs <certs dir>
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const dir = process.argv[2];
const server = https.createServer({
  key: fs.readFileSync(path.join(dir, 'server.key')),
  cert: fs.readFileSync(path.join(dir, 'server.pem')),
  ca: fs.readFileSync(path.join(dir, 'ca3.pem')),
  requestCert: true,
  rejectUnauthorized: true,
}, (req, res) => {
  const peer = req.socket.getPeerCertificate();
  res.setHeader('content-type', 'application/json');
  res.end(JSON.stringify({ cn: peer && peer.subject ? peer.subject.CN : null, host: req.headers.host }));
});
server.on('tlsClientError', () => {});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
process.stdin.on('close', () => process.exit(0));
