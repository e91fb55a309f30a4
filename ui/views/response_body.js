// The body of a response: a read-only editor with pretty and raw views, folding, search, copy and
// "Save to file". A body above PLAIN_VIEW_BYTES is shown in a plain view that draws only the lines
// in sight, so that a very large answer scrolls without holding the window.
import { invoke, errorText } from '../lib/bridge.js';
import { el, toast } from '../lib/dom.js';
import { codeEditor } from '../lib/editor.js';

// The editor shows a body up to this size and line count; a larger one goes to the plain view.
export const PLAIN_VIEW_BYTES = 1024 * 1024;
const PLAIN_VIEW_LINES = 40000;
// A line longer than this also sends the body to the plain view (the editor lays a line out whole).
const PLAIN_VIEW_LINE = 100000;
// The plain view's rows: a fixed height and at most this many characters each (longer lines go on
// over further rows).
const PLAIN_ROW_PX = 17;
const PLAIN_ROW_CHARS = 4000;
const MAX_SEARCH_MARKS = 2000;

function prettyJson(text, headers) {
  const type = Object.entries(headers || {}).find(([k]) => k.toLowerCase() === 'content-type')?.[1] || '';
  if (!/json/i.test(type) && !/^\s*[[{]/.test(text)) return null;
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch (e) {
    return null;
  }
}

// A view of many lines that keeps only the rows in sight in the page; it holds the text and the
// offsets of its rows, and cuts a row out when it is drawn.
function plainView() {
  const spacer = el('div', { class: 'plain-spacer' });
  const rows = el('div', { class: 'plain-rows mono' });
  const node = el('div', { class: 'plain-view', id: 'resp-plain', tabindex: '0' }, spacer, rows);
  let text = '';
  let starts = new Uint32Array(1);
  let count = 0;
  let hits = null;
  const row = (k) => {
    const from = starts[k];
    const to = k + 1 < count ? starts[k + 1] : text.length;
    return text.slice(from, text[to - 1] === '\n' ? to - 1 : to);
  };
  const draw = () => {
    const first = Math.max(0, Math.floor(node.scrollTop / PLAIN_ROW_PX) - 5);
    const shown = Math.min(count - first, Math.ceil((node.clientHeight || 400) / PLAIN_ROW_PX) + 10);
    const list = [];
    for (let k = first; k < first + shown; k++) {
      list.push(el('div', { class: `plain-row${hits && hits.has(k) ? ' plain-hit' : ''}`, text: row(k) || '\u200b' }));
    }
    rows.replaceChildren(...list);
    rows.style.setProperty('transform', `translateY(${first * PLAIN_ROW_PX}px)`);
  };
  node.addEventListener('scroll', () => requestAnimationFrame(draw));
  return {
    node,
    set(t) {
      text = t;
      const list = [0];
      for (let at = 0; at < t.length;) {
        const nl = t.indexOf('\n', at);
        const end = nl < 0 ? t.length : nl;
        for (let k = at + PLAIN_ROW_CHARS; k < end; k += PLAIN_ROW_CHARS) list.push(k);
        if (nl < 0) break;
        at = nl + 1;
        list.push(at);
      }
      starts = Uint32Array.from(list);
      count = t === '' ? 0 : list.length;
      hits = null;
      spacer.style.setProperty('height', `${count * PLAIN_ROW_PX}px`);
      node.scrollTop = 0;
      draw();
    },
    // Marks the rows holding `q` and scrolls to the first; the count of rows.
    search(q) {
      hits = q ? new Set() : null;
      if (q) for (let k = 0; k < count; k++) if (row(k).includes(q)) hits.add(k);
      const first = hits && hits.size ? hits.values().next().value : null;
      if (first !== null) node.scrollTop = first * PLAIN_ROW_PX;
      draw();
      return hits ? hits.size : 0;
    },
    draw,
  };
}

export function mountResponseBody() {
  const editor = codeEditor({ id: 'resp-editor', mode: 'json', readOnly: true, className: 'resp-editor' });
  const plain = plainView();
  const pretty = el('button', { class: 'seg active', id: 'resp-pretty', text: 'Pretty' });
  const raw = el('button', { class: 'seg', id: 'resp-raw', text: 'Raw' });
  const search = el('input', { type: 'search', id: 'resp-search', placeholder: 'Search in body' });
  const found = el('span', { class: 'muted', id: 'resp-found' });
  const copy = el('button', { class: 'small', id: 'resp-copy', text: 'Copy' });
  const save = el('button', { class: 'small', id: 'resp-save', text: 'Save to file' });
  const note = el('span', { class: 'muted', id: 'resp-plain-note', hidden: true, text: 'Large body: plain view' });
  const bar = el('div', { class: 'resp-bar' }, el('span', { class: 'segmented' }, pretty, raw), search, found, note, el('span', { class: 'spacer' }), copy, save);
  const box = el('div', { class: 'resp-body', id: 'resp-body' }, editor.node, plain.node);
  const node = el('div', { class: 'resp-body-pane' }, bar, box);

  let body = { raw: '', pretty: null, message: 'No response yet' };
  let mode = 'pretty';
  let marks = [];
  let shown = '';

  const isPlain = (text) => {
    if (text.length > PLAIN_VIEW_BYTES) return true;
    let lines = 0;
    for (let at = 0; at <= text.length; lines++) {
      const nl = text.indexOf('\n', at);
      const end = nl < 0 ? text.length : nl;
      if (end - at > PLAIN_VIEW_LINE || lines > PLAIN_VIEW_LINES) return true;
      if (nl < 0) break;
      at = nl + 1;
    }
    return false;
  };

  function render() {
    const usePretty = mode === 'pretty' && body.pretty !== null;
    shown = body.message !== null ? body.message : usePretty ? body.pretty : body.raw;
    const big = isPlain(shown);
    box.classList.toggle('plain', big);
    box.dataset.view = big ? 'plain' : 'editor';
    note.hidden = !big;
    pretty.classList.toggle('active', mode === 'pretty');
    raw.classList.toggle('active', mode === 'raw');
    for (const m of marks) m.clear();
    marks = [];
    if (big) {
      editor.value = '';
      plain.set(shown);
    } else {
      plain.set('');
      editor.setMode(usePretty ? 'json' : 'text');
      editor.value = shown;
      editor.refresh();
    }
    if (search.value) doSearch();
    else found.textContent = '';
  }

  function doSearch() {
    const q = search.value;
    for (const m of marks) m.clear();
    marks = [];
    if (box.classList.contains('plain')) {
      const n = plain.search(q);
      found.textContent = q ? `${n} lines` : '';
      return;
    }
    if (!q) {
      found.textContent = '';
      return;
    }
    const cm = editor.cm;
    if (!cm) { // the editor is being made: the search runs once it is there
      editor.ready().then(() => { if (search.value === q) doSearch(); }, () => {});
      return;
    }
    const cursor = cm.getSearchCursor(q, { line: 0, ch: 0 }, { caseFold: true });
    let n = 0;
    cm.operation(() => {
      while (cursor.findNext() && n < MAX_SEARCH_MARKS) {
        marks.push(cm.markText(cursor.from(), cursor.to(), { className: 'cm-search-hit' }));
        if (n === 0) cm.scrollIntoView({ from: cursor.from(), to: cursor.to() }, 40);
        n++;
      }
    });
    found.textContent = `${n}${n === MAX_SEARCH_MARKS ? '+' : ''} found`;
  }

  pretty.addEventListener('click', () => { mode = 'pretty'; render(); });
  raw.addEventListener('click', () => { mode = 'raw'; render(); });
  search.addEventListener('input', doSearch);
  copy.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(shown);
      toast('Copied', 'info');
    } catch (e) {
      toast(`Not copied: ${errorText(e)}`);
    }
  });
  save.addEventListener('click', async () => {
    try {
      const path = await invoke('plugin:dialog|save', { title: 'Save the response body', defaultPath: body.pretty !== null ? 'response.json' : 'response.txt' });
      if (!path) return;
      await invoke('write_text_file', { path, content: shown });
      toast(`Saved to ${path}`, 'info');
    } catch (e) {
      toast(`Not saved: ${errorText(e)}`);
    }
  });
  Object.defineProperty(box, 'value', { get: () => shown, configurable: true });

  return {
    node,
    editor,
    // A body to show (pretty when it reads as JSON), or a message in its place.
    show(text, headers) {
      const t = String(text ?? '');
      body = { raw: t, pretty: prettyJson(t, headers), message: null };
      render();
    },
    message(text) {
      body = { raw: '', pretty: null, message: text };
      render();
    },
    isJson: () => body.pretty !== null,
    refresh() { if (box.classList.contains('plain')) plain.draw(); else editor.refresh(); },
  };
}
