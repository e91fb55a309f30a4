// The folder context shared by a single send and a collection run: the requests of a folder in tree
// order, the folder chain, and the variables and scripts along it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const src = readFileSync(path.resolve(here, '../../ui/lib/chain.js'), 'utf8');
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

test('the folder chain is outermost first and cut at 65 ids', () => {
  assert.deepEqual(mod.folderChain(folders, 2), [1, 2]);
  assert.deepEqual(mod.folderChain(folders, null), []);
  const cyc = mod.folderChain(folders, 4);
  assert.equal(cyc.length, 65);
  assert.equal(cyc[64], 4);
});

test('folder variables and scripts along the chain', () => {
  const details = new Map([
    [1, { pre_script: 'top-pre', post_script: 'top-post', vars: [{ key: 'base', value: 'top' }, { key: 'only', value: 't' }] }],
    [2, { pre_script: '  \n ', post_script: 'leaf-post', vars: [{ key: 'base', value: 'leaf' }, { key: '', value: 'x' }] }],
  ]);
  const ctx = mod.folderContext([1, 2], details);
  assert.deepEqual(ctx.vars, { base: 'leaf', only: 't' });
  assert.deepEqual(ctx.pre, ['top-pre']);
  assert.deepEqual(ctx.post, ['leaf-post', 'top-post']);
});
