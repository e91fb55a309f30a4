// Differential test: generates URL inputs with a fixed seed, parses each with Node's built-in
// URL and with korvelan-url, and reports every input on which the two disagree.
//   usage: node differential.mjs <path to korvelan-url> [count]
import { spawnSync } from 'node:child_process';

const tool = process.argv[2];
const count = Number(process.argv[3] ?? 600);

let state = 0x2545f491;
function next() {  // xorshift32: the same inputs on every run
  state ^= state << 13; state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5; state >>>= 0;
  return state;
}
const pick = (xs) => xs[next() % xs.length];
const maybe = (p) => next() % 100 < p;

const schemes = ['http', 'HTTPS', 'ws', 'wss', 'ftp', 'file', 'sc', 'mailto', 'javascript', 'data',
  'foo+bar.1', 'a-b', '1ab', ''];
const separators = ['://', ':', ':/', ':\\\\', ':///', '//', ':\\/', '\t:\n//'];
const userinfo = ['', '', '', 'user@', 'user:pass@', ':@', 'a:b:c@', 'u%40@', 'us er@', '@', 'a@b@',
  'ü:ß@'];
const hosts = ['example.com', 'EXAMPLE.COM', 'ex%41mple.com', '127.0.0.1', '0x7f.1', '0177.0.0.01',
  '4294967295', '4294967296', '1.2.3.4.5', '1.2.3.', '[::1]', '[1:2::3:4]', '[::ffff:1.2.3.4]', '[1::2::3]',
  '[::1', 'xn--nxasmq6b', 'bücher.de', 'ﬁ.com', 'a..b', '', 'a b', '%zz', 'a%2eb', 'localhost', 'ＡＢＣ',
  '-x-.com', 'a.b.c.0x', '0x', 'ab\u200dcd', '\u05d0\u05d1', 'a^b', 'xn--a', '%00'];
const ports = ['', '', '', ':80', ':443', ':0', ':65535', ':65536', ':08080', ':x', ':', ':21'];
const pathParts = ['/', '/a', '/./', '/../', '/%2e%2E/', '/.', '/..', '\\', '//', '/C|', '/c:', '/ü',
  '/ ', '/%', '/%zz', '/a b', '/`{}', '/^|', '/\t/', '/;=@', '/?', '/#', 'x', '.', '..'];
const queries = ['', '', '?', '?a=b&c', "?'\"<>", '?ü', '?%', '? x', '??', '?#'];
const fragments = ['', '', '#', '#x', '#`', '# y', '#ü', '##', '#<>'];
const bases = [null, null, 'http://example.org/foo/bar?q#f', 'file:///C:/dir/file', 'sc://host/a/b',
  'about:blank', 'mailto:x', 'https://u:p@h:8443/a/b/'];
const noise = ['\t', '\n', ' ', '\u0001', '\u00a0', '\\', '/', '@', ':', '%', '.', '?', '#', '[', ']',
  'é', '😀', '\u0000'];

function generate() {
  let s = '';
  if (maybe(85)) s += pick(schemes) + pick(separators);
  s += pick(userinfo) + pick(hosts) + pick(ports);
  const segments = next() % 4;
  for (let i = 0; i < segments; i++) s += pick(pathParts);
  s += pick(queries) + pick(fragments);
  if (maybe(30)) {  // a random edit somewhere
    const at = next() % (s.length + 1);
    s = s.slice(0, at) + pick(noise) + s.slice(at);
  }
  if (maybe(10)) s = ' ' + s + '\u0000';
  return [s, pick(bases)];
}

const fields = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname',
  'search', 'hash'];
function viaNode(input, base) {
  try {
    const u = base === null ? new URL(input) : new URL(input, base);
    const out = { ok: true };
    for (const f of fields) out[f] = u[f];
    return out;
  } catch {
    return { ok: false };
  }
}

const cases = [];
for (let i = 0; i < count; i++) cases.push(generate());
const stdin = cases.map(([input, base]) => JSON.stringify({ input, base })).join('\n') + '\n';
const run = spawnSync(tool, [], { input: stdin, encoding: 'utf8', maxBuffer: 64 << 20 });
if (run.status !== 0) {
  console.error(`korvelan-url exited with ${run.status}: ${run.stderr}`);
  process.exit(1);
}
const lines = run.stdout.trim().split('\n');
if (lines.length !== cases.length) {
  console.error(`korvelan-url answered ${lines.length} lines for ${cases.length} inputs`);
  process.exit(1);
}

// Node 20 resolves some scheme-less inputs that contain a ":" against a base with an opaque path
// ("a@b:80" against "mailto:x"), where the URL Standard fails every such input that does not
// start with "#". There the Standard decides instead of Node.
const opaqueBases = new Set(['about:blank', 'mailto:x']);
function standardSays(input, base) {
  if (!opaqueBases.has(base)) return null;
  const cleaned = input.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');
  if (/^[A-Za-z][A-Za-z0-9+.-]*:/.test(cleaned) || cleaned.startsWith('#')) return null;
  return { ok: false };
}

// Node 20 also drops the empty segment that a final ".." leaves in the path of a non-special URL
// with a host ("sc://h/.." is "sc://h/" by the Standard, "sc://h" by Node).
const special = new Set(['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:']);
function nodeDropsDotDotSegment(input, ours, theirs) {
  if (!ours.ok || !theirs.ok || special.has(ours.protocol)) return false;
  if (ours.pathname !== '/' || theirs.pathname !== '') return false;
  if (!/\/(\.|%2e){2}[\t\n\r]*([?#]|[\u0000-\u0020]*$)/i.test(input)) return false;
  return fields.every((f) => f === 'pathname' || f === 'href' || ours[f] === theirs[f]);
}

let mismatches = 0, parsed = 0, byStandard = 0;
cases.forEach(([input, base], i) => {
  const ours = JSON.parse(lines[i]);
  let theirs = standardSays(input, base);
  if (theirs) byStandard++;
  else theirs = viaNode(input, base);
  if (theirs.ok) parsed++;
  const problem = ours.ok !== theirs.ok ? `ok ${ours.ok} vs ${theirs.ok}`
    : !ours.ok ? null
    : fields.filter((f) => ours[f] !== theirs[f]).map((f) => `${f} ${JSON.stringify(ours[f])} vs ${JSON.stringify(theirs[f])}`).join(', ') || null;
  if (problem && nodeDropsDotDotSegment(input, ours, theirs)) {
    byStandard++;
  } else if (problem) {
    mismatches++;
    console.log(`MISMATCH ${JSON.stringify(input)} base ${JSON.stringify(base)}: ${problem}`);
  }
});
console.log(`differential: ${cases.length} inputs (${parsed} valid by Node, ${byStandard} decided by the Standard where Node 20 differs), ${mismatches} mismatches`);
process.exit(mismatches === 0 ? 0 : 1);
