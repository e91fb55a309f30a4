// Code and data editors on CodeMirror 5. An editor's node stands where a text field stood: it has
// the id, a `value` property and an "input" event for every edit the user makes, so the views read
// and store it like a field.
// CodeMirror is loaded with the first editor that is shown, not with the page, and each editor is
// made when it first shows: until then a plain text area holds the text, and what was typed there
// (with the cursor and the focus) moves into the editor.
import { el } from './dom.js';

const CM = () => window.CodeMirror;

// The classic scripts of CodeMirror and the add-ons the editors use, in the order they load.
const CODEMIRROR_SCRIPTS = [
  'lib/codemirror.js', 'mode/javascript/javascript.js', 'addon/edit/matchbrackets.js', 'addon/fold/foldcode.js',
  'addon/fold/foldgutter.js', 'addon/fold/brace-fold.js', 'addon/search/searchcursor.js', 'addon/dialog/dialog.js',
  'addon/search/search.js', 'addon/hint/show-hint.js',
].map((f) => `/vendor/codemirror/${f}`);
let codeMirrorLoading = null;

// Resolves once CodeMirror and its add-ons have run (each script runs once, in order).
export function loadCodeMirror() {
  if (!codeMirrorLoading) {
    codeMirrorLoading = new Promise((resolve, reject) => {
      let last = null;
      for (const src of CODEMIRROR_SCRIPTS) {
        last = document.createElement('script');
        last.src = src;
        last.async = false; // inserted scripts run in insertion order
        last.onerror = () => reject(new Error(`${src} did not load`));
        document.head.append(last);
      }
      last.onload = () => resolve();
    });
    codeMirrorLoading.catch((e) => console.error(String(e.message || e)));
  }
  return codeMirrorLoading;
}

export const REFERENCE = /\{\{[^{}]*\}\}/g;

// A mode that shows each "{{name}}" reference as one token over another mode's highlighting. The
// inner mode reads every other character; a token of it that holds a reference is handed out in
// pieces around the reference (its state has already moved past the whole token).
function defineReferenceMode() {
  const cm = CM();
  if (!cm || cm.getMode({}, 'korvelan-refs').name === 'korvelan-refs') return;
  cm.defineMode('korvelan-refs', (config, options) => {
    const inner = cm.getMode(config, options.inner || 'text/plain');
    const ref = /^\{\{[^{}]*\}\}/;
    const nextRef = (line, from) => {
      REFERENCE.lastIndex = from;
      const m = REFERENCE.exec(line);
      return m ? m.index : -1;
    };
    return {
      name: 'korvelan-refs',
      startState: () => ({ inner: cm.startState(inner), pendEnd: -1, pendStyle: null }),
      copyState: (s) => ({ inner: cm.copyState(inner, s.inner), pendEnd: s.pendEnd, pendStyle: s.pendStyle }),
      token(stream, state) {
        if (stream.sol()) state.pendEnd = -1;
        if (stream.match(ref)) {
          if (state.pendEnd <= stream.pos) state.pendEnd = -1;
          return 'variable-ref';
        }
        if (state.pendEnd > stream.pos) {
          const at = nextRef(stream.string, stream.pos);
          const stop = at >= 0 && at < state.pendEnd ? at : state.pendEnd;
          stream.pos = stop;
          const style = state.pendStyle;
          if (stop === state.pendEnd) state.pendEnd = -1;
          return style;
        }
        const start = stream.pos;
        const style = inner.token(stream, state.inner);
        const at = nextRef(stream.string, start + 1);
        if (at >= 0 && at < stream.pos) {
          state.pendEnd = stream.pos;
          state.pendStyle = style;
          stream.pos = at;
        }
        return style;
      },
      indent: inner.indent ? (s, after, line) => inner.indent(s.inner, after, line) : undefined,
      blankLine: inner.blankLine ? (s) => inner.blankLine(s.inner) : undefined,
      electricInput: inner.electricInput,
      electricChars: inner.electricChars,
      blockCommentStart: inner.blockCommentStart,
      blockCommentEnd: inner.blockCommentEnd,
      lineComment: inner.lineComment,
      closeBrackets: inner.closeBrackets,
      fold: inner.fold,
      innerMode: (s) => ({ state: s.inner, mode: inner }),
    };
  });
}

const MODES = {
  json: { name: 'javascript', json: true },
  javascript: { name: 'javascript' },
  text: 'text/plain',
};

// Every editor, so that a view shown again can let its editors measure themselves.
const all = new Set();

// Redraws the editors inside `root` that are visible now (after a tab or view was shown).
export function refreshEditors(root = document) {
  for (const ed of all) if (root.contains(ed.node) && ed.node.offsetWidth) ed.refresh();
}

// options: id, mode ('json' | 'javascript' | 'text'), readOnly, placeholder, references (mark
// "{{name}}" with describe(name) -> { known, title }), hint (a CodeMirror hint function), gutter
// (line numbers and folding).
export function codeEditor({ id, mode = 'text', readOnly = false, placeholder = '', describe = null, hint = null, gutter = true, className = '' } = {}) {
  const node = el('div', { class: `code-editor ${className}`.trim(), id });
  // The stand-in until CodeMirror is there.
  let area = el('textarea', { class: 'code-standin', spellcheck: 'false', placeholder, 'aria-label': placeholder || id });
  area.readOnly = readOnly;
  node.append(area);
  let cm = null;
  let currentMode = mode;
  let refMarks = [];
  let errorLines = [];
  let pendingError = null; // [line, message] marked before the editor was made

  function makeEditor() {
    if (cm || !CM()) return;
    const text = area.value;
    const hadFocus = document.activeElement === area;
    const [selFrom, selTo] = [area.selectionStart, area.selectionEnd];
    cm = CM()(node, {
      value: text,
      mode: modeSpec(currentMode),
      readOnly,
      lineNumbers: gutter,
      foldGutter: gutter,
      gutters: gutter ? ['CodeMirror-linenumbers', 'CodeMirror-foldgutter', 'cm-error-gutter'] : [],
      matchBrackets: true,
      indentUnit: 2,
      tabSize: 2,
      extraKeys: {
        'Ctrl-Space': hint ? (c) => c.showHint({ hint, completeSingle: false }) : false,
        Tab: (c) => (c.somethingSelected() ? c.indentSelection('add') : c.replaceSelection('  ')),
        // The window's own shortcuts (send, save) reach the page.
        'Ctrl-Enter': false, 'Ctrl-S': false,
      },
      viewportMargin: 20,
      screenReaderLabel: placeholder || id,
    });
    area.remove();
    area = null;
    ed.cm = cm;
    // An edit by the user is an "input" event of the node (a value set by code is not).
    cm.on('changes', (c, changes) => {
      if (describe) updateReferences();
      if (changes.some((ch) => ch.origin !== 'setValue')) node.dispatchEvent(new Event('input', { bubbles: true }));
    });
    if (hint) {
      cm.on('inputRead', (c, change) => {
        if (c.state.completionActive || change.origin !== '+input') return;
        const cur = c.getCursor();
        const line = c.getLine(cur.line).slice(0, cur.ch);
        if (/(^|[^\w$.])kz(\.[\w$]*)*$|\)\.(not\.)?[\w$]*$/.test(line)) c.showHint({ hint, completeSingle: false });
      });
    }
    if (describe) updateReferences();
    if (pendingError) ed.markError(...pendingError);
    pendingError = null;
    if (hadFocus) {
      cm.focus();
      cm.setSelection(cm.posFromIndex(selFrom), cm.posFromIndex(selTo));
    }
    node.dataset.editor = 'ready';
  }

  // The editor is made when its node first shows on the screen (one never shown costs nothing).
  function whenShown() {
    if (cm) return;
    loadCodeMirror().then(() => makeEditor(), () => {});
  }
  if (typeof IntersectionObserver === 'function') {
    const seen = new IntersectionObserver((entries) => {
      if (!entries.some((e) => e.isIntersecting)) return;
      seen.disconnect();
      whenShown();
    });
    seen.observe(node);
  } else whenShown();

  // The references, each one mark with its name, whether it resolves and what hovering shows.
  function updateReferences() {
    if (!cm) return;
    cm.operation(() => {
      for (const m of refMarks) m.clear();
      refMarks = [];
      if (!describe || cm.getValue().length > 512 * 1024) return;
      cm.eachLine((line) => {
        const text = line.text;
        for (const m of text.matchAll(REFERENCE)) {
          const name = m[0].slice(2, -2).trim();
          const d = describe(name);
          const no = cm.getLineNumber(line);
          refMarks.push(cm.markText({ line: no, ch: m.index }, { line: no, ch: m.index + m[0].length }, {
            className: `var-mark ${d.known ? 'var-ok' : 'var-missing'}`,
            attributes: { 'data-name': name, 'data-resolved': String(d.known), title: d.title },
          }));
        }
      });
    });
  }
  if (describe) {
    node.classList.add('hl-field');
    node.addEventListener('mousemove', (ev) => {
      const mark = document.elementsFromPoint(ev.clientX, ev.clientY).find((n) => n.classList.contains('var-mark') && node.contains(n));
      node.title = mark ? mark.title : '';
    });
    node.addEventListener('mouseleave', () => { node.title = ''; });
  }

  function modeSpec(m) {
    const inner = MODES[m] || MODES.text;
    if (!describe) return inner;
    defineReferenceMode();
    return { name: 'korvelan-refs', inner };
  }

  const ed = {
    node,
    cm: null, // the CodeMirror instance once it is made
    // Resolves with the CodeMirror instance (made now if CodeMirror is loaded).
    async ready() {
      await loadCodeMirror();
      makeEditor();
      return cm;
    },
    get value() { return cm ? cm.getValue() : area.value; },
    set value(v) {
      const text = String(v ?? '');
      if (!cm) {
        area.value = text;
        return;
      }
      if (text !== cm.getValue()) cm.setValue(text);
      cm.clearHistory();
    },
    // The whole text replaced as one step the user can undo.
    replaceText(text) {
      if (cm) cm.setValue(text);
      else area.value = text;
    },
    lineCount() { return cm ? cm.lineCount() : area.value.split('\n').length; },
    get mode() { return currentMode; },
    setMode(m) {
      if (m === currentMode) return;
      currentMode = m;
      if (cm) cm.setOption('mode', modeSpec(m));
    },
    // A line (1-based) marked as holding an error; null clears the marks.
    markError(line, message = '') {
      if (!cm) {
        pendingError = line === null || line === undefined ? null : [line, message];
        return;
      }
      for (const l of errorLines) {
        cm.removeLineClass(l, 'background', 'cm-error-line');
        cm.setGutterMarker(l, 'cm-error-gutter', null);
      }
      errorLines = [];
      if (line === null || line === undefined) return;
      const at = Math.min(Math.max(line - 1, 0), cm.lineCount() - 1);
      const h = cm.addLineClass(at, 'background', 'cm-error-line');
      cm.setGutterMarker(at, 'cm-error-gutter', el('span', { class: 'cm-error-marker', title: message, text: '\u25cf' }));
      errorLines.push(h);
    },
    errorLine() {
      if (!cm) return pendingError ? pendingError[0] : null;
      for (const h of errorLines) {
        const no = cm.getLineNumber(h);
        if (no !== null) return no + 1;
      }
      return null;
    },
    refresh() {
      if (!node.offsetWidth) return;
      if (cm) cm.refresh();
      else whenShown();
    },
    updateReferences,
    focus() { if (cm) cm.focus(); else area.focus(); },
  };
  Object.defineProperty(node, 'value', { get: () => ed.value, set: (v) => { ed.value = v; }, configurable: true });
  node.editor = ed;
  all.add(ed);
  return ed;
}

// A strict JSON reader that also takes a "{{name}}" reference where a value goes (it is
// substituted before the send). parse(text) -> { ok, value tree } or { ok: false, line, column,
// message }; the tree keeps every scalar as written so that formatting changes nothing else.
export function readJsonWithReferences(text) {
  let i = 0;
  const fail = (message) => {
    const before = text.slice(0, i);
    const line = before.split('\n').length;
    const column = i - before.lastIndexOf('\n');
    throw { json: true, line, column, message };
  };
  const ws = () => { while (i < text.length && ' \t\n\r'.includes(text[i])) i++; };
  const value = () => {
    ws();
    const c = text[i];
    if (c === undefined) fail('Unexpected end of the text');
    if (c === '{' && text[i + 1] === '{') {
      REFERENCE.lastIndex = i;
      const m = REFERENCE.exec(text);
      if (m && m.index === i) {
        i += m[0].length;
        return { raw: m[0] };
      }
    }
    if (c === '{') {
      i++;
      const members = [];
      ws();
      if (text[i] === '}') { i++; return { members }; }
      for (;;) {
        ws();
        if (text[i] !== '"') fail('Expected a property name in double quotes');
        const key = string();
        ws();
        if (text[i] !== ':') fail("Expected ':' after the property name");
        i++;
        members.push([key, value()]);
        ws();
        if (text[i] === ',') { i++; continue; }
        if (text[i] === '}') { i++; return { members }; }
        fail("Expected ',' or '}'");
      }
    }
    if (c === '[') {
      i++;
      const items = [];
      ws();
      if (text[i] === ']') { i++; return { items }; }
      for (;;) {
        items.push(value());
        ws();
        if (text[i] === ',') { i++; continue; }
        if (text[i] === ']') { i++; return { items }; }
        fail("Expected ',' or ']'");
      }
    }
    if (c === '"') return { raw: string() };
    const m = /^(-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?|true|false|null)/.exec(text.slice(i, i + 400));
    if (!m) fail(`Unexpected character '${c}'`);
    i += m[0].length;
    return { raw: m[0] };
  };
  const string = () => {
    const start = i++;
    while (i < text.length) {
      const c = text[i];
      if (c === '"') { i++; return text.slice(start, i); }
      if (c === '\\') {
        if (!/^(["\\/bfnrt]|u[0-9a-fA-F]{4})/.test(text.slice(i + 1, i + 6))) { i++; fail('Invalid escape in a string'); }
        i += text[i + 1] === 'u' ? 6 : 2;
        continue;
      }
      if (c < ' ') fail('Control character or line break in a string');
      i++;
    }
    fail('Unterminated string');
    return '';
  };
  try {
    const tree = value();
    ws();
    if (i < text.length) fail('Unexpected text after the value');
    return { ok: true, tree };
  } catch (e) {
    if (e && e.json) return { ok: false, line: e.line, column: e.column, message: e.message };
    throw e;
  }
}

// The tree of readJsonWithReferences, indented by two spaces a level.
export function formatJsonTree(tree, depth = 0) {
  const pad = (d) => '  '.repeat(d);
  if (tree.raw !== undefined) return tree.raw;
  if (tree.members) {
    if (!tree.members.length) return '{}';
    return `{\n${tree.members.map(([k, v]) => `${pad(depth + 1)}${k}: ${formatJsonTree(v, depth + 1)}`).join(',\n')}\n${pad(depth)}}`;
  }
  if (!tree.items.length) return '[]';
  return `[\n${tree.items.map((v) => pad(depth + 1) + formatJsonTree(v, depth + 1)).join(',\n')}\n${pad(depth)}]`;
}
