// The yjs side of bench/ydoc.cpp: the same two workloads, timed in this process.
// Prints one JSON line: {"apply_ms":..., "encode_ms":..., "state_bytes":...}.
import * as Y from 'yjs';

const APPLY = 10000;
const ENTRIES = 5000;
const ENCODE_REPEAT = 20;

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

console.log(JSON.stringify({ apply_ms: applyMs, encode_ms: encodeMs, state_bytes: bytes }));
