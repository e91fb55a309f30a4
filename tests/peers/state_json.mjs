// Decodes whole document states with the yjs package: for each {state, roots} (standard base64 and
// root map names) prints {json, pending}: every named root's toJSON, and whether yjs holds
// structs or deletions it could not apply. One JSON array on stdout.
import { readFileSync } from 'node:fs';
import * as Y from 'yjs';

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const results = cases.map(({ state, roots }) => {
  const doc = new Y.Doc();
  Y.applyUpdate(doc, new Uint8Array(Buffer.from(state, 'base64')));
  const json = {};
  for (const r of roots) json[r] = doc.getMap(r).toJSON();
  return { json, pending: doc.store.pendingStructs !== null || doc.store.pendingDs !== null };
});
process.stdout.write(JSON.stringify(results));
