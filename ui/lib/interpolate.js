// Substitution of "{{name}}" references before a request is sent, with the same rules as the
// native side: one left-to-right pass, the name trimmed of Unicode white space, a map entry wins
// over a dynamic "$" value, an unknown reference stays as written, values are never scanned again.

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
const TRIM = /^\p{White_Space}+|\p{White_Space}+$/gu;

function randomWord() {
  const w = new Uint32Array(1);
  crypto.getRandomValues(w);
  return w[0];
}

// 16 characters drawn uniformly from A-Z, a-z and 0-9 (rejection keeps every character equally likely).
export function randomAlphanumeric() {
  let out = '';
  while (out.length < 16) {
    const x = randomWord();
    if (x >= 4160749568) continue;
    out += ALPHABET[x >>> 26];
  }
  return out;
}

// A uniformly drawn integer from 0 to 999999 (widening multiply with rejection).
export function randomInt() {
  for (;;) {
    const m = BigInt(randomWord()) * 1000000n;
    if ((m & 0xffffffffn) >= 4096000000n) continue;
    return Number(m >> 32n);
  }
}

function uuidV4() {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

const DYNAMIC = {
  $uuid: uuidV4,
  $guid: uuidV4,
  $timestamp: () => String(Math.max(0, Math.floor(Date.now() / 1000))),
  $isoTimestamp: () => new Date().toISOString(),
  $randomInt: () => String(randomInt()),
  $randomString: randomAlphanumeric,
  $randomAlphaNumeric: randomAlphanumeric,
};

// `vars` is a plain object or a Map of name to text value. Never throws.
export function interpolateStr(text, vars) {
  return interpolateKeeping(text, vars, null)[0];
}

// One substitution pass with two results: the text as sent, and the same text in which every
// reference to a name of `hidden` (a Set) that had a value stays as written, so that a stored
// copy never holds that value. Every other reference (a dynamic one too) has the same value in both.
export function interpolateKeeping(text, vars, hidden) {
  const lookup = vars instanceof Map
    ? (k) => (vars.has(k) ? vars.get(k) : undefined)
    : (k) => (vars && Object.prototype.hasOwnProperty.call(vars, k) ? vars[k] : undefined);
  let out = '';
  let kept = '';
  let rest = String(text);
  for (;;) {
    const open = rest.indexOf('{{');
    if (open < 0) return [out + rest, kept + rest];
    out += rest.slice(0, open);
    kept += rest.slice(0, open);
    rest = rest.slice(open + 2);
    const close = rest.indexOf('}}');
    if (close < 0) {
      out += '{{';
      kept += '{{';
      continue;
    }
    const inner = rest.slice(0, close);
    const name = inner.replace(TRIM, '');
    const value = lookup(name);
    const written = '{{' + inner + '}}';
    if (value !== undefined) {
      out += String(value);
      kept += hidden && hidden.has(name) ? written : String(value);
    } else if (Object.prototype.hasOwnProperty.call(DYNAMIC, name)) {
      const made = DYNAMIC[name]();
      out += made;
      kept += made;
    } else {
      out += written;
      kept += written;
    }
    rest = rest.slice(close + 2);
  }
}
