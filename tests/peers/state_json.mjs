// Decodes whole document states with the yjs package: for each {state, roots, updates} (standard
// base64 and root map names; `updates`, optional, are applied in order after the state, which may
// then be empty) prints {json, pending}: every named root's toJSON, and whether yjs holds structs
// or deletions it could not apply. One JSON array on stdout.
import { readFileSync } from 'node:fs';
import * as Y from 'yjs';

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const results = cases.map(({ state, roots, updates = [] }) => {
  const doc = new Y.Doc();
  for (const u of state ? [state, ...updates] : updates) Y.applyUpdate(doc, new Uint8Array(Buffer.from(u, 'base64')));
  const json = {};
  for (const r of roots) json[r] = doc.getMap(r).toJSON();
  return { json, pending: doc.store.pendingStructs !== null || doc.store.pendingDs !== null };
});
process.stdout.write(JSON.stringify(results));
