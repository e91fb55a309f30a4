// The title-bar text of a workspace's sync state, from the status record the window reads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const src = readFileSync(path.resolve(here, '../../ui/views/sync.js'), 'utf8');
// Only the pure helper is needed: cut the module's imports so it loads outside the window.
const { describeSyncState } = await import('data:text/javascript,' + encodeURIComponent(src.replace(/^import .*$/gm, '')));

test('each status maps to its title-bar kind and text', () => {
  const s = (state, pending_count = 0, last_error = null) => ({ workspace_uuid: 'w', state, last_synced_seq: 0, pending_count, last_error });
  const cases = [
    [null, 'local', ''],
    [s('local-only'), 'local', ''],
    [s('synced-ok'), 'idle', 'Synced'],
    [s('synced-pending', 1), 'syncing', 'Syncing… 1 pending update'],
    [s('synced-pending', 3), 'syncing', 'Syncing… 3 pending updates'],
    [s('synced-error', 2, 'post_updates: network: error sending request for url (http://x/): connect'), 'offline', 'Offline'],
    [s('synced-error', 0, 'get_updates: server 500: internal'), 'error', 'Sync error: get_updates: server 500: internal'],
    // A server code that merely contains the word is no network failure.
    [s('synced-error', 0, 'post_updates: server 400: bad network: x'), 'error', 'Sync error: post_updates: server 400: bad network: x'],
    [s('synced-error', 0, ''), 'error', 'Sync error: '],
  ];
  for (const [input, kind, text] of cases) assert.deepEqual(describeSyncState(input), { kind, text }, JSON.stringify(input));
});
