// Interoperation of our document layer (through korvelan-ydoc) with the yjs package.
// KORVELAN_YDOC names the tool binary.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import * as Y from 'yjs';
import { YdocTool, toB64, fromB64 } from './ydoc_client.mjs';

const binary = process.env.KORVELAN_YDOC;
if (!binary) throw new Error('KORVELAN_YDOC is not set');
const tools = [];
const tool = async (client) => {
  const t = new YdocTool(binary);
  tools.push(t);
  await t.ok({ op: 'new', client });
  return t;
};
after(() => Promise.all(tools.map((t) => t.close())));

// JSON as our tool renders it: big integers as numbers, bytes as arrays of numbers.
const plain = (v) => JSON.parse(JSON.stringify(v, (k, x) => {
  if (typeof x === 'bigint') return Number(x);
  if (x instanceof Uint8Array) return Array.from(x);
  return x;
}));
const docJson = (doc) => {
  const out = {};
  for (const name of doc.share.keys()) out[name] = doc.getMap(name).toJSON();
  return plain(out);
};

// Runs the same edits in a yjs doc; a path is [root, key, ..., key].
const yjsEdit = (doc, edits) => {
  const updates = [];
  const h = (u) => updates.push(u);
  doc.on('update', h);
  doc.transact(() => {
    for (const e of edits) {
      const path = e.set ?? e.map ?? e.remove;
      let m = doc.getMap(path[0]);
      for (const k of path.slice(1, -1)) m = m.get(k);
      const key = path[path.length - 1];
      if (e.set) m.set(key, e.yjs ?? e.value);
      else if (e.map) m.set(key, new Y.Map());
      else m.delete(key);
    }
  });
  doc.off('update', h);
  assert.ok(updates.length <= 1);
  return updates[0] ?? null;
};
const oursEdits = (edits) => edits.map(({ yjs, ...e }) => e);

// Transactions exercising every value we write; `yjs` gives the JS value where it differs.
const scenario = [
  [
    { set: ['requests', 'name'], value: 'Get users' },
    { set: ['requests', 'small'], value: 3 },
    { set: ['requests', 'neg'], value: -70000 },
    { set: ['requests', 'half'], value: 1.5 },
    { set: ['requests', 'tenth'], value: 0.1 },
    { set: ['requests', 'two31'], value: 2147483648 },
    { set: ['requests', 'safe'], value: 9007199254740991 },
    { set: ['requests', 'big'], value: 9007199254740992, yjs: 9007199254740992n },
    // Past 2^63-1 no big integer holds it: a float on both sides.
    { set: ['requests', 'two63'], value: 2 ** 63 },
    { set: ['requests', 'two64'], value: 2 ** 64 },
    { set: ['requests', 'unicode'], value: 'żółw 🐢' },
    { map: ['requests', 'r1'] },
    { set: ['requests', 'r1', 'url'], value: 'https://example.test/' },
    { map: ['requests', 'r1', 'headers'] },
    { set: ['requests', 'r1', 'headers', 'h'], value: 'v' },
  ],
  [
    { set: ['requests', 'name'], value: 'List users' },
    { remove: ['requests', 'small'] },
    { set: ['folders', 'f'], value: 'x' },
  ],
  [
    { set: ['requests', 'name'], value: 'a' },
    { set: ['requests', 'name'], value: 'b' },
    { set: ['requests', 'name'], value: 'c' },
    { remove: ['requests', 'r1'] },
  ],
  [{ map: ['requests', 'r1'] }, { set: ['requests', 'r1', 'url'], value: 'again' }],
];

test('our updates are byte-identical to yjs and give the same JSON there', async () => {
  const ours = await tool(4242);
  const theirs = new Y.Doc();
  theirs.clientID = 4242;
  const replay = new Y.Doc();
  for (const edits of scenario) {
    const r = await ours.ok({ op: 'transact', edits: oursEdits(edits) });
    const expected = yjsEdit(theirs, edits);
    assert.equal(r.update, toB64(expected));
    Y.applyUpdate(replay, fromB64(r.update));
  }
  const { value } = await ours.ok({ op: 'json' });
  assert.deepEqual(value, docJson(theirs));
  assert.deepEqual(docJson(replay), docJson(theirs));
  const state = await ours.ok({ op: 'state' });
  assert.equal(state.update, toB64(Y.encodeStateAsUpdate(theirs)));
  const fresh = new Y.Doc();
  Y.applyUpdate(fresh, fromB64(state.update));
  assert.deepEqual(docJson(fresh), docJson(theirs));
});

test('a transaction that changes nothing gives no update', async () => {
  const ours = await tool(7);
  const r = await ours.ok({ op: 'transact', edits: [{ remove: ['m', 'absent'] }] });
  assert.equal(r.update, null);
  const empty = await ours.ok({ op: 'state' });
  assert.equal(empty.update, toB64(Y.encodeStateAsUpdate(new Y.Doc())));
  // Setting a key to the value it holds is still a change.
  await ours.ok({ op: 'transact', edits: [{ set: ['m', 'k'], value: 'v' }] });
  const again = await ours.ok({ op: 'transact', edits: [{ set: ['m', 'k'], value: 'v' }] });
  assert.notEqual(again.update, null);
});

test('yjs updates of every kind apply in ours', async () => {
  const doc = new Y.Doc();
  doc.clientID = 11;
  const m = doc.getMap('all');
  const updates = [];
  doc.on('update', (u) => updates.push(u));
  doc.transact(() => {
    m.set('int', 42);
    m.set('negint', -5);
    m.set('f32', 2.5);
    m.set('f64', 0.3);
    m.set('bigint', -(2n ** 60n));
    m.set('true', true);
    m.set('false', false);
    m.set('null', null);
    m.set('string', 'text');
    m.set('bytes', new Uint8Array([1, 2, 255]));
    m.set('array', [1, 'two', [3], { four: 4 }]);
    m.set('object', { a: { b: [true, null] } });
  });
  const nested = new Y.Map();
  m.set('nested', nested);
  nested.set('inner', 'value');
  const text = new Y.Text();
  m.set('text', text);
  text.insert(0, 'hello 🌍 world');
  text.delete(2, 2);
  const arr = new Y.Array();
  m.set('list', arr);
  arr.insert(0, [1, 2, 3]);
  arr.insert(1, ['x']);
  arr.delete(0, 1);
  const frag = new Y.XmlFragment();
  m.set('xml', frag);
  const el = new Y.XmlElement('P');
  el.setAttribute('id', '1');
  frag.insert(0, [el]);
  el.insert(0, [new Y.XmlText('hi')]);
  m.set('gone', 'soon');
  m.delete('gone');
  const doomed = new Y.Map();
  m.set('doomed', doomed);
  doomed.set('child', 'c');
  m.delete('doomed');

  const expected = plain(m.toJSON());
  expected.xml = frag.toString();

  const one = await tool(1);
  for (const u of updates) await one.ok({ op: 'apply', update: toB64(u) });
  assert.deepEqual((await one.ok({ op: 'json' })).value.all, expected);

  const two = await tool(2);
  await two.ok({ op: 'apply', update: toB64(Y.encodeStateAsUpdate(doc)) });
  assert.deepEqual((await two.ok({ op: 'json' })).value.all, expected);

  // Our re-encoding of all of it reads back in yjs.
  const back = new Y.Doc();
  Y.applyUpdate(back, fromB64((await two.ok({ op: 'state' })).update));
  assert.deepEqual(plain(back.getMap('all').toJSON()), plain(m.toJSON()));
  assert.deepEqual(Y.encodeStateVector(back), Y.encodeStateVector(doc));
});

test('merged updates with skips apply in ours, and the gap fills in later', async () => {
  const doc = new Y.Doc();
  doc.clientID = 30;
  const m = doc.getMap('m');
  const updates = [];
  doc.on('update', (u) => updates.push(u));
  for (let i = 0; i < 5; i++) m.set(`k${i}`, i);
  // Leave out the third update: the merge has a Skip where it was.
  const merged = Y.mergeUpdates([updates[0], updates[1], updates[3], updates[4]]);
  const ours = await tool(3);
  await ours.ok({ op: 'apply', update: toB64(merged) });
  assert.deepEqual((await ours.ok({ op: 'json' })).value.m, { k0: 0, k1: 1 });
  // The pending part travels with our state.
  const partial = fromB64((await ours.ok({ op: 'state' })).update);
  assert.deepEqual(Y.encodeStateVectorFromUpdate(partial), Y.encodeStateVectorFromUpdate(merged));
  await ours.ok({ op: 'apply', update: toB64(updates[2]) });
  assert.deepEqual((await ours.ok({ op: 'json' })).value.m, { k0: 0, k1: 1, k2: 2, k3: 3, k4: 4 });
  assert.equal((await ours.ok({ op: 'state' })).update, toB64(Y.encodeStateAsUpdate(doc)));
});

test('a withheld update keeps the next one pending until it arrives', async () => {
  const doc = new Y.Doc();
  doc.clientID = 50;
  const updates = [];
  doc.on('update', (u) => updates.push(u));
  const m = doc.getMap('m');
  const inner = new Y.Map();
  m.set('inner', inner);
  inner.set('a', 'A');
  m.set('x', 1);
  m.delete('x');
  const ours = await tool(5);
  // Updates 2..4 depend on the first (the nested map and the deleted key).
  for (const u of updates.slice(1).reverse()) await ours.ok({ op: 'apply', update: toB64(u) });
  assert.deepEqual((await ours.ok({ op: 'json' })).value, {});
  await ours.ok({ op: 'apply', update: toB64(updates[0]) });
  assert.deepEqual((await ours.ok({ op: 'json' })).value, { m: { inner: { a: 'A' } } });
  // A delete of something not yet received waits as well.
  const other = new Y.Doc();
  other.clientID = 51;
  const ups = [];
  other.on('update', (u) => ups.push(u));
  other.getMap('m').set('y', 'Y');
  other.getMap('m').delete('y');
  const late = await tool(6);
  await late.ok({ op: 'apply', update: toB64(ups[1]) });
  await late.ok({ op: 'apply', update: toB64(ups[0]) });
  assert.deepEqual((await late.ok({ op: 'json' })).value, { m: {} });
});

// A small seeded generator so that a failing order can be replayed.
const rng = (seed) => () => {
  seed = (seed * 1103515245 + 12345) & 0x7fffffff;
  return seed / 0x7fffffff;
};

test('concurrent edits converge in any order, with duplicates, on both sides', async () => {
  const rand = rng(20240611);
  for (let round = 0; round < 6; round++) {
    const oursClient = round % 2 ? 900 : 90;  // ours wins in odd rounds, yjs in even ones
    const ours = await tool(oursClient);
    const js = new Y.Doc();
    js.clientID = 500;
    const jsUpdates = [];
    js.on('update', (u) => jsUpdates.push(u));
    const oursUpdates = [];
    for (let i = 0; i < 4; i++) {
      const key = `k${i % 2}`;
      const r = await ours.ok({
        op: 'transact',
        edits: [{ set: ['m', key], value: `ours-${i}` }, { map: ['m', `n${i}`] }, { set: ['m', `n${i}`, 'v'], value: i }],
      });
      oursUpdates.push(fromB64(r.update));
      js.getMap('m').set(key, `js-${i}`);
      if (i === 3) js.getMap('m').delete('k0');
      if (i === 1) {
        // A nested map at the same key as ours, written into again later: one side's map loses.
        const jm = new Y.Map();
        js.getMap('m').set('n1', jm);
        jm.set('w', 'js');
      }
      if (i === 2) js.getMap('m').get('n1').set('late', 'x');
    }
    const all = [...oursUpdates, ...jsUpdates];
    const shuffled = [...all, ...all.filter(() => rand() < 0.5)].sort(() => rand() - 0.5);
    const oursSide = await tool(oursClient);
    const jsSide = new Y.Doc();
    for (const u of shuffled) {
      await oursSide.ok({ op: 'apply', update: toB64(u) });
      Y.applyUpdate(jsSide, u);
    }
    const ourJson = (await oursSide.ok({ op: 'json' })).value;
    assert.deepEqual(ourJson, docJson(jsSide));
    const expectK1 = oursClient > 500 ? 'ours-3' : 'js-3';
    assert.equal(ourJson.m.k1, expectK1);
    const sv = Y.encodeStateVectorFromUpdate(fromB64((await oursSide.ok({ op: 'state' })).update));
    assert.deepEqual(sv, Y.encodeStateVector(jsSide));
  }
});

test('late structs of many clients settle as in yjs, and later updates match there', async () => {
  const rand = rng(4711);
  const firsts = [];
  const seconds = [];
  for (let c = 1; c <= 120; c++) {
    const d = new Y.Doc();
    d.clientID = 1000 + c;
    const ups = [];
    d.on('update', (u) => ups.push(u));
    const m = d.getMap('m');
    m.set(`k${c}`, 'first');
    if (c % 3 === 0) m.set(`n${c}`, new Y.Map());
    m.set(`k${c}`, 'second');
    firsts.push(ups[0]);
    seconds.push(...ups.slice(1));
  }
  // Every client's later updates before its first one, in a shuffled order.
  const order = [...seconds.sort(() => rand() - 0.5), ...firsts.sort(() => rand() - 0.5)];
  const ours = await tool(4242);
  const theirs = new Y.Doc();
  theirs.clientID = 4242;
  for (const u of order) {
    await ours.ok({ op: 'apply', update: toB64(u) });
    Y.applyUpdate(theirs, u);
  }
  assert.equal((await ours.ok({ op: 'state' })).update, toB64(Y.encodeStateAsUpdate(theirs)));
  // A local transaction in a document that knows all of them writes what yjs writes.
  const edits = [{ set: ['m', 'k7'], value: 'local' }, { map: ['m', 'mine'] }, { set: ['m', 'mine', 'x'], value: 1 }];
  const r = await ours.ok({ op: 'transact', edits });
  assert.equal(r.update, toB64(yjsEdit(theirs, edits)));
  assert.deepEqual((await ours.ok({ op: 'json' })).value, docJson(theirs));
});

test('a client id past 2^53 - 1 is refused', async () => {
  const t = new YdocTool(binary);
  tools.push(t);
  for (const client of [2 ** 53, 2 ** 63]) {
    const r = await t.request({ op: 'new', client });
    assert.equal(r.ok, false);
    assert.match(r.error, /must be below 2\^53/);
  }
  await t.ok({ op: 'new', client: 2 ** 53 - 1 });
  const r = await t.ok({ op: 'transact', edits: [{ set: ['m', 'k'], value: 'v' }] });
  const doc = new Y.Doc();
  Y.applyUpdate(doc, fromB64(r.update));
  assert.deepEqual(docJson(doc), { m: { k: 'v' } });
  assert.deepEqual([...Y.decodeStateVector(Y.encodeStateVector(doc)).keys()], [2 ** 53 - 1]);
});

test('malformed bytes give decode errors and the tool keeps going', async () => {
  const doc = new Y.Doc();
  const m = doc.getMap('m');
  m.set('a', 'text');
  m.set('n', new Y.Map());
  m.get('n').set('deep', [1, 2, { x: 'y' }]);
  const good = Y.encodeStateAsUpdate(doc);
  const ours = await tool(8);
  for (let cut = 1; cut < good.length; cut++) {
    const r = await ours.request({ op: 'apply', update: toB64(good.slice(0, cut)) });
    if (!r.ok) assert.match(r.error, /^decode: /);
  }
  const rand = rng(99);
  for (let i = 0; i < 300; i++) {
    const bad = Uint8Array.from(good);
    bad[Math.floor(rand() * bad.length)] = Math.floor(rand() * 256);
    const r = await ours.request({ op: 'apply', update: toB64(bad) });
    if (!r.ok) assert.match(r.error, /^(decode|apply): /);
  }
  const r = await ours.request({ op: 'apply', update: 'not base64!' });
  assert.equal(r.ok, false);
  assert.equal((await ours.ok({ op: 'json' })).ok, true);
});
