// Decodes one document update (standard base64 in the file named by the first argument) with
// the yjs package into a fresh document and prints its six root maps as JSON.
import { readFileSync } from 'node:fs';
import * as Y from 'yjs';

const doc = new Y.Doc();
Y.applyUpdate(doc, new Uint8Array(Buffer.from(readFileSync(process.argv[2], 'utf8').trim(), 'base64')));
const roots = ['workspace_metadata', 'folders', 'requests', 'environments', 'env_vars', 'folder_vars'];
const out = { pending: doc.store.pendingStructs !== null };
for (const r of roots) out[r] = doc.getMap(r).toJSON();
process.stdout.write(`${JSON.stringify(out, (k, v) => (typeof v === 'bigint' ? Number(v) : v))}\n`);
