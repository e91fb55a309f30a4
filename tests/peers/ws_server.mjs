// A WebSocket server for the client tests, on 127.0.0.1 and a port of the system's choice.
//   node ws_server.mjs [--tls cert.pem key.pem [--ca ca.pem]]
// Prints {"port":N} once listening, then one JSON line per thing it observes:
//   {"got":"text"|"binary","size":N,"head":"..."}  a message (head: its first 40 bytes as text)
//   {"pong":"payload"}  {"closed":code,"reason":"..."}  {"protocols":[...]}  {"client_cn":"..."}
//   {"open":{"path":"/...","headers":{name:value,...}}}  a connection opened (names in lower case)
// Commands sent as text messages (anything else is echoed back with its type):
//   close:CODE:REASON   the server closes with that code and reason ("close:" alone: no code)
//   ping:PAYLOAD        the server pings
//   fragments:A,B,C     one text message in three frames
//   binary:N            a binary message of N bytes (byte i = i % 251)
//   empty-binary        a binary message of zero bytes
//   burst:N             N text messages "m0".."mN-1"
// The query ?pick=NAME answers the subprotocol NAME; without it the first offered one is chosen.
// The query ?delay=MS holds the opening handshake back for MS milliseconds.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';

const args = process.argv.slice(2);
let server;
const tls = args.indexOf('--tls');
if (tls >= 0) {
  const opts = { cert: fs.readFileSync(args[tls + 1]), key: fs.readFileSync(args[tls + 2]) };
  const ca = args.indexOf('--ca');
  if (ca >= 0) {
    opts.ca = fs.readFileSync(args[ca + 1]);
    opts.requestCert = true;
    opts.rejectUnauthorized = false;
  }
  server = https.createServer(opts);
} else {
  server = http.createServer();
}
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');

const wss = new WebSocketServer({
  server,
  maxPayload: 200 * 1024 * 1024,
  verifyClient: (info, done) => {
    const delay = Number(new URL(info.req.url, 'http://x').searchParams.get('delay') ?? 0);
    if (delay > 0) setTimeout(() => done(true), delay);
    else done(true);
  },
  handleProtocols: (protocols, req) => {
    say({ protocols: [...protocols] });
    const pick = new URL(req.url, 'http://x').searchParams.get('pick');
    if (pick === 'none') return false;
    return pick ?? [...protocols][0];
  },
});

wss.on('connection', (ws, req) => {
  say({ open: { path: req.url, headers: req.headers } });
  const cert = req.socket.getPeerCertificate ? req.socket.getPeerCertificate() : null;
  if (cert && cert.subject) say({ client_cn: cert.subject.CN });
  ws.on('pong', (data) => say({ pong: data.toString() }));
  ws.on('close', (code, reason) => say({ closed: code, reason: reason.toString() }));
  ws.on('message', (data, isBinary) => {
    say({ got: isBinary ? 'binary' : 'text', size: data.length, head: data.subarray(0, 40).toString() });
    const text = isBinary ? '' : data.toString();
    if (!isBinary && text.startsWith('close:')) {
      const [, code, ...rest] = text.split(':');
      if (code === '') ws.close();
      else ws.close(Number(code), rest.join(':'));
    } else if (!isBinary && text.startsWith('ping:')) {
      ws.ping(text.slice(5));
    } else if (!isBinary && text.startsWith('fragments:')) {
      const parts = text.slice(10).split(',');
      parts.forEach((p, i) => ws.send(p, { fin: i === parts.length - 1 }));
    } else if (!isBinary && text.startsWith('binary:')) {
      const n = Number(text.slice(7));
      const b = Buffer.alloc(n);
      for (let i = 0; i < n; i++) b[i] = i % 251;
      ws.send(b, { binary: true });
    } else if (!isBinary && text === 'empty-binary') {
      ws.send(Buffer.alloc(0), { binary: true });
    } else if (!isBinary && text.startsWith('burst:')) {
      const n = Number(text.slice(6));
      for (let i = 0; i < n; i++) ws.send('m' + i);
    } else {
      ws.send(data, { binary: isBinary });
    }
  });
});

server.listen(0, '127.0.0.1', () => say({ port: server.address().port }));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
