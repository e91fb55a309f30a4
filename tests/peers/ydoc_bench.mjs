// The yjs side of bench/ydoc.cpp: the same workloads, timed in this process. Prints one JSON
// line: {"apply_ms":..., "encode_ms":..., "state_bytes":..., "local_ms":..., "late_ms":...,
// "waiting_ms":...}.
import * as Y from 'yjs';

const APPLY = 10000;
const ENTRIES = 5000;
const ENCODE_REPEAT = 20;
const KNOWN_CLIENTS = 10000;
const LOCAL_EDITS = 1000;
const LATE_CLIENTS = 8000;
const WAITING_CLIENTS = 1000;

// The updates of `client` setting each of `values` at `key` of root map "m", in turn.
const editsOf = (client, key, values) => {
  const d = new Y.Doc();
  d.clientID = client;
  const out = [];
  d.on('update', (u) => out.push(u));
  for (const v of values) d.getMap('m').set(key, v);
  return out;
};

// 10,000 single-key map updates from one writer.
const src = new Y.Doc();
src.clientID = 1;
const updates = [];
src.on('update', (u) => updates.push(u));
const m = src.getMap('m');
for (let i = 0; i < APPLY; i++) m.set(`key${i}`, `value ${i}`);

const target = new Y.Doc();
let t0 = process.hrtime.bigint();
for (const u of updates) Y.applyUpdate(target, u);
const applyMs = Number(process.hrtime.bigint() - t0) / 1e6;

// A document with 5,000 nested entries of a few fields each.
const big = new Y.Doc();
big.clientID = 2;
big.transact(() => {
  const requests = big.getMap('requests');
  for (let i = 0; i < ENTRIES; i++) {
    const e = new Y.Map();
    requests.set(`entry-${i}`, e);
    e.set('name', `Request ${i}`);
    e.set('url', `https://api.test/items/${i}`);
    e.set('position', i);
  }
});
let bytes = 0;
t0 = process.hrtime.bigint();
for (let r = 0; r < ENCODE_REPEAT; r++) bytes = Y.encodeStateAsUpdate(big).length;
const encodeMs = Number(process.hrtime.bigint() - t0) / 1e6 / ENCODE_REPEAT;

// 1,000 local transactions in a document that knows 10,000 clients.
const many = new Y.Doc();
many.clientID = 2 ** 30;
const seed = [];
for (let c = 1; c <= KNOWN_CLIENTS; c++) seed.push(editsOf(c, `c${c}`, ['x'])[0]);
many.transact(() => {
  for (const u of seed) Y.applyUpdate(many, u);
});
let observed = 0;
many.on('update', (u) => { observed += u.length; });
const mm = many.getMap('m');
t0 = process.hrtime.bigint();
for (let i = 0; i < LOCAL_EDITS; i++) mm.set(`local${i % 50}`, i);
const localMs = Number(process.hrtime.bigint() - t0) / 1e6;
if (observed === 0) throw new Error('no updates observed');

// Second updates before first ones: one client at a time, then all seconds before all firsts.
const lateRun = (clients, interleaved) => {
  const firsts = [];
  const seconds = [];
  for (let c = 1; c <= clients; c++) {
    const [a, b] = editsOf(c, `late${c}`, ['first', 'second']);
    firsts.push(a);
    seconds.push(b);
  }
  const late = new Y.Doc();
  late.clientID = 2 ** 30;
  const start = process.hrtime.bigint();
  for (let c = 0; c < clients; c++) {
    Y.applyUpdate(late, seconds[c]);
    if (interleaved) Y.applyUpdate(late, firsts[c]);
  }
  if (!interleaved) for (const u of firsts) Y.applyUpdate(late, u);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (late.getMap('m').size !== clients) throw new Error('late structs were not all integrated');
  return ms;
};
const lateMs = lateRun(LATE_CLIENTS, true);
const waitingMs = lateRun(WAITING_CLIENTS, false);

console.log(JSON.stringify({ apply_ms: applyMs, encode_ms: encodeMs, state_bytes: bytes, local_ms: localMs, late_ms: lateMs, waiting_ms: waitingMs }));
