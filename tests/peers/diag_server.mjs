// A loopback stand-in for the beacon service and the update site. It records every request
// (method, path, headers, body, and the parts of a multipart form) and answers by path:
//   POST .../api/bug-report, .../api/telemetry   200 and 204
//   /status/N/...                          status N (an empty body)
//   /hold/N/...                            as the rest of the path, once N telemetry beacons have
//                                          arrived in all (or after 2 s)
//   POST /_put/NAME                        stores the body under NAME (not recorded)
//   GET /file/NAME                         the stored bytes, with their exact Content-Length
//   GET /truncated/NAME                    announces the whole length, sends half, then drops
//   GET /json/NAME/...                     the stored bytes as application/json
//   GET /_log                              the records so far (not recorded)
// A second port accepts connections and closes them at once, counting them.
// Prints {"http": port, "drop": port}.
import http from 'node:http';
import net from 'node:net';

const records = [];
const files = new Map();
let drops = 0;
let beacons = 0;
let waiters = [];
function beaconArrived() {
  beacons += 1;
  const ready = waiters.filter((w) => beacons >= w.count);
  waiters = waiters.filter((w) => beacons < w.count);
  for (const w of ready) w.resolve();
}
function beaconsSeen(count) {
  if (beacons >= count) return Promise.resolve();
  return new Promise((resolve) => waiters.push({ count, resolve }));
}

function multipart(contentType, body) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType || '');
  if (!m) return null;
  const boundary = '--' + (m[1] || m[2]);
  const text = body.toString('latin1');
  const parts = [];
  const pieces = text.split(boundary);
  for (const piece of pieces.slice(1)) {
    if (piece.startsWith('--')) break;
    const p = piece.replace(/^\r\n/, '');
    const split = p.indexOf('\r\n\r\n');
    const head = p.slice(0, split);
    let value = p.slice(split + 4);
    if (value.endsWith('\r\n')) value = value.slice(0, -2);
    const disposition = /content-disposition:([^\r\n]*)/i.exec(head);
    const name = disposition && /name="([^"]*)"/.exec(disposition[1]);
    const filename = disposition && /filename="([^"]*)"/.exec(disposition[1]);
    parts.push({
      name: name ? name[1] : null,
      filename: filename ? filename[1] : null,
      contentType: (/content-type:\s*([^\r\n]*)/i.exec(head) || [null, null])[1],
      value: Buffer.from(value, 'latin1').toString('utf8'),
    });
  }
  return parts;
}

async function answer(req, res, path, body) {
  let m = /^\/hold\/(\d+)(\/.*)$/.exec(path);
  if (m) {
    await Promise.race([beaconsSeen(Number(m[1])), new Promise((r) => setTimeout(r, 2000))]);
    return answer(req, res, m[2], body);
  }
  m = /^\/status\/(\d+)\//.exec(path);
  if (m) {
    res.writeHead(Number(m[1]));
    return res.end();
  }
  m = /^\/(file|truncated|json)\/([^/?]+)/.exec(path);
  if (m && req.method === 'GET') {
    const data = files.get(m[2]);
    if (!data) {
      res.writeHead(404);
      return res.end();
    }
    if (m[1] === 'json') {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': data.length });
      return res.end(data);
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': data.length });
    if (m[1] === 'file') return res.end(data);
    res.write(data.subarray(0, Math.floor(data.length / 2)), () => setTimeout(() => res.socket.destroy(), 50));
    return;
  }
  if (path.endsWith('/api/bug-report') && req.method === 'POST') {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    return res.end('thanks');
  }
  if (path.endsWith('/api/telemetry') && req.method === 'POST') {
    res.writeHead(204);
    return res.end();
  }
  res.writeHead(404);
  res.end();
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const path = req.url.split('?')[0];
    if (path === '/_log') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ records, drops }));
    }
    if (path.startsWith('/_put/') && req.method === 'POST') {
      files.set(path.slice(6), body);
      res.writeHead(204);
      return res.end();
    }
    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    records.push({
      method: req.method,
      path: req.url,
      headers,
      body: body.toString('utf8'),
      parts: multipart(req.headers['content-type'], body),
    });
    if (path.endsWith('/api/telemetry')) beaconArrived();
    answer(req, res, path, body);
  });
});

const dropper = net.createServer((socket) => {
  drops += 1;
  socket.destroy();
});

server.listen(0, '127.0.0.1', () => {
  dropper.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ http: server.address().port, drop: dropper.address().port }) + '\n');
  });
});
