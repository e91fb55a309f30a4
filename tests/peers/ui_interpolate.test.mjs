// The web UI's interpolation module against the case table the native implementation passes too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const src = readFileSync(path.join(root, 'ui/lib/interpolate.js'), 'utf8');
const mod = await import('data:text/javascript,' + encodeURIComponent(src));
const table = JSON.parse(readFileSync(path.join(root, 'tests/fixtures/interpolate/cases.json'), 'utf8'));

test('shared substitution table', () => {
  assert.ok(table.cases.length > 0);
  for (const c of table.cases) assert.equal(mod.interpolateStr(c.input, table.variables), c.expected, c.input);
});

test('dynamic values have their formats', () => {
  const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
  const [a, b] = mod.interpolateStr('{{$uuid}} {{ $guid }}', {}).split(' ');
  assert.match(a, uuid);
  assert.match(b, uuid);
  assert.notEqual(a, b);
  assert.match(mod.interpolateStr('{{$isoTimestamp}}', {}), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  const now = Math.floor(Date.now() / 1000);
  assert.ok(Math.abs(Number(mod.interpolateStr('{{$timestamp}}', {})) - now) <= 2);
  for (let i = 0; i < 2000; i++) {
    const n = mod.interpolateStr('{{$randomInt}}', {});
    assert.match(n, /^(0|[1-9]\d{0,5})$/);
    assert.match(mod.interpolateStr('{{$randomString}}', {}), /^[A-Za-z0-9]{16}$/);
  }
  assert.equal(mod.interpolateStr('{{$randomAlphaNumeric}}', { $randomAlphaNumeric: 'mine' }), 'mine');
});
