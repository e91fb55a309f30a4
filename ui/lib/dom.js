// Small DOM helpers shared by the views (no inline styles: the policy makes them inert).
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
    else if (k in node && typeof v !== 'string') node[k] = v;
    else node.setAttribute(k, v);
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

// A toast for errors of sidebar actions, with the command's own text.
export function toast(text, kind = 'error') {
  const box = document.getElementById('toasts');
  if (!box) return;
  const t = el('div', { class: `toast toast-${kind}`, text });
  box.append(t);
  setTimeout(() => t.remove(), 6000);
}

export function formatBytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

// A key/value table with an enabled checkbox per row; rows() gives [key, value, enabled].
// `field(input)` gives the node each key and value input is shown in (the input itself by default).
export function kvTable(rows = [], { withEnabled = true, placeholder = ['Name', 'Value'], field = (input) => input } = {}) {
  const body = el('tbody');
  const table = el('table', { class: 'kv' }, body);
  const addRow = (key = '', value = '', enabled = true) => {
    const on = el('input', { type: 'checkbox', class: 'kv-on' });
    on.checked = enabled;
    const tr = el('tr', {},
      withEnabled ? el('td', { class: 'kv-check' }, on) : null,
      el('td', {}, field(el('input', { class: 'kv-key mono', value: key, placeholder: placeholder[0] }))),
      el('td', {}, field(el('input', { class: 'kv-value mono', value: value, placeholder: placeholder[1] }))),
      el('td', { class: 'kv-del' }, el('button', { class: 'icon', title: 'Remove', text: '\u2715', onclick: () => tr.remove() })));
    body.append(tr);
    return tr;
  };
  for (const r of rows) addRow(r[0], r[1], r[2] === undefined ? true : r[2] !== false && r[2] !== '0');
  const wrap = el('div', { class: 'kv-wrap' }, table,
    el('button', { class: 'small add-row', text: '+ Add', onclick: () => addRow() }));
  wrap.addRow = addRow;
  wrap.rows = () => Array.from(body.querySelectorAll('tr')).map((tr) => [
    tr.querySelector('.kv-key').value,
    tr.querySelector('.kv-value').value,
    withEnabled ? tr.querySelector('.kv-on').checked : true,
  ]);
  wrap.setRows = (list) => { body.replaceChildren(); for (const r of list) addRow(r[0], r[1], r[2] === undefined ? true : r[2] !== false && r[2] !== '0'); };
  return wrap;
}
