// The runner view's choice of requests: a folder's requests and its subfolders' in tree order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const src = readFileSync(path.resolve(here, '../../ui/views/runner.js'), 'utf8');
// Only the pure helper is needed: cut the module's imports so it loads outside the window.
const mod = await import('data:text/javascript,' + encodeURIComponent(src.replace(/^import .*$/gm, '')));

const folders = [
  { id: 1, parent_folder_id: null, position: 1 },
  { id: 2, parent_folder_id: 1, position: 0 },
  { id: 3, parent_folder_id: null, position: 0 },
  { id: 4, parent_folder_id: 5, position: 0 },  // a cycle the walk must leave
  { id: 5, parent_folder_id: 4, position: 0 },
];
const requests = [
  { id: 10, folder_id: null, position: 2 },
  { id: 11, folder_id: 1, position: 1 },
  { id: 12, folder_id: 2, position: 0 },
  { id: 13, folder_id: 3, position: 0 },
  { id: 14, folder_id: 4, position: 0 },
];

test('requests of the workspace and of one folder in tree order', () => {
  assert.deepEqual(mod.requestsUnder(folders, requests, null), [13, 12, 11, 10]);
  assert.deepEqual(mod.requestsUnder(folders, requests, 1), [12, 11]);
  assert.deepEqual(mod.requestsUnder(folders, requests, 4), [14]);
  assert.deepEqual(mod.requestsUnder(folders, requests, 99), []);
});
