// Checks queued document updates with the yjs package: for each {prev, update, next} (standard
// base64; prev may be empty for no state), applying `update` to the state `prev` must give the
// same document as the state `next`. Prints one JSON array of {ok, got, want}.
import { readFileSync } from 'node:fs';
import * as Y from 'yjs';

const fromB64 = (s) => new Uint8Array(Buffer.from(s, 'base64'));
const roots = ['workspace_metadata', 'folders', 'requests', 'environments', 'env_vars', 'folder_vars'];
const canonical = (doc) => {
  const sort = (v) => (v && typeof v === 'object' && !Array.isArray(v)
    ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sort(v[k])])) : v);
  const out = {};
  for (const r of roots) out[r] = sort(doc.getMap(r).toJSON());
  return JSON.stringify(out, (k, v) => (typeof v === 'bigint' ? `${v}n` : v));
};

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const results = cases.map(({ prev, update, next }) => {
  const a = new Y.Doc();
  if (prev) Y.applyUpdate(a, fromB64(prev));
  Y.applyUpdate(a, fromB64(update));
  const b = new Y.Doc();
  Y.applyUpdate(b, fromB64(next));
  const got = canonical(a);
  const want = canonical(b);
  const pending = a.store.pendingStructs !== null || a.store.pendingDs !== null;
  return { ok: got === want && !pending, got: got === want ? '' : got, want: got === want ? '' : want, pending };
});
process.stdout.write(JSON.stringify(results));
