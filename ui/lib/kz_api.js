// The names a script reaches through `kz`, as the script engine defines them, for completion in
// the script editors; and where the engine puts the user's text in the source it evaluates.

// The members of `kz` and of the objects it hands out.
export const KZ_NAMES = [
  'kz.env', 'kz.env.get', 'kz.env.set',
  'kz.request', 'kz.request.method', 'kz.request.url', 'kz.request.headers', 'kz.request.body',
  'kz.response', 'kz.response.status', 'kz.response.status_text', 'kz.response.statusText', 'kz.response.headers',
  'kz.response.body', 'kz.response.duration_ms', 'kz.response.stream_data', 'kz.response.streamData',
  'kz.response.cookies', 'kz.response.json',
  'kz.cookies', 'kz.cookies.get', 'kz.cookies.all', 'kz.cookies.jar', 'kz.cookies.set', 'kz.cookies.delete',
  'kz.test', 'kz.expect',
];

// The matchers of kz.expect(value) and of its `not`.
export const KZ_MATCHERS = [
  'toBe', 'toEqual', 'toBeGreaterThan', 'toBeGreaterThanOrEqual', 'toBeLessThan', 'toBeLessThanOrEqual',
  'toContain', 'toMatch', 'toBeDefined', 'toBeUndefined', 'toBeNull', 'not',
];
export const KZ_NOT_MATCHERS = ['toBe', 'toEqual', 'toContain', 'toBeDefined'];

// The engine wraps a script: one line that opens the wrapping function and the 166 lines of the
// API before it, so the user's first line is line 168 of the source named "eval_script".
export const SCRIPT_LINE_OFFSET = 167;
const SOURCE_NAME = 'eval_script';

// A CodeMirror hint function over the names above.
export function kzHint(cm) {
  const cur = cm.getCursor();
  const before = cm.getLine(cur.line).slice(0, cur.ch);
  const matcher = /\)\.(not\.)?([\w$]*)$/.exec(before);
  if (matcher) {
    const word = matcher[2];
    const list = (matcher[1] ? KZ_NOT_MATCHERS : KZ_MATCHERS).filter((n) => n.startsWith(word));
    return { list, from: { line: cur.line, ch: cur.ch - word.length }, to: cur };
  }
  const m = /[\w$.]*$/.exec(before);
  const word = m ? m[0] : '';
  const list = KZ_NAMES.filter((n) => n.startsWith(word) && n !== word);
  return { list, from: { line: cur.line, ch: cur.ch - word.length }, to: cur };
}

// The user's own line (1-based) and column where a script's error text points inside its text of
// `lineCount` lines (the innermost frame there), or null.
export function scriptErrorPosition(error, lineCount) {
  const frames = new RegExp(`${SOURCE_NAME}:(\\d+)(?::(\\d+))?`, 'g');
  for (const m of String(error || '').matchAll(frames)) {
    const line = Number(m[1]) - SCRIPT_LINE_OFFSET;
    if (line >= 1 && line <= lineCount) return { line, column: m[2] ? Number(m[2]) : null };
  }
  return null;
}

// The error text with the engine's positions told as the user's lines: a position inside the
// user's text becomes "line N:C", one inside the API is left out.
export function userErrorText(error, lineCount) {
  const text = String(error || '');
  const lines = text.split('\n');
  const head = lines[0];
  const pos = scriptErrorPosition(text, lineCount);
  const frames = lines.slice(1).map((l) => l.replace(new RegExp(`${SOURCE_NAME}:(\\d+)(:\\d+)?`, 'g'), (all, n, c) => {
    const line = Number(n) - SCRIPT_LINE_OFFSET;
    return line >= 1 && line <= lineCount ? `line ${line}${c || ''}` : '';
  })).filter((l) => /line \d/.test(l));
  const where = pos ? ` (line ${pos.line}${pos.column ? `, column ${pos.column}` : ''})` : '';
  return head + where + (frames.length > 1 ? '\n' + frames.join('\n') : '');
}
