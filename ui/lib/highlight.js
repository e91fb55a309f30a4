// "{{name}}" references marked inside a text field. A backdrop behind the field (whose own
// background is made transparent) repeats the field's text with each reference in a mark, resolved
// or unresolved; the backdrop follows the field's scrolling, and hovering a mark shows its
// description (the value, or a mask for a secret) as the field's tooltip.
import { el } from './dom.js';

const REFERENCE = /\{\{([^{}]*)\}\}/g;

// describe(name) -> { known, title }. Returns { node, update }: the node goes where the field was
// meant to go; update() redraws the marks (after the field's value or the variables changed).
export function markVariables(field, describe) {
  const multi = field.tagName === 'TEXTAREA';
  const backdrop = el('div', { class: `hl-backdrop${multi ? ' hl-multi' : ''}${field.classList.contains('mono') ? ' mono' : ''}`, 'aria-hidden': 'true' });
  field.classList.add('hl-input');
  const node = el('div', { class: `hl-field${multi ? ' hl-field-multi' : ''}` }, backdrop, field);

  const sync = () => {
    backdrop.scrollLeft = field.scrollLeft;
    backdrop.scrollTop = field.scrollTop;
  };

  function update() {
    const text = field.value;
    const parts = [];
    let last = 0;
    for (const m of text.matchAll(REFERENCE)) {
      if (m.index > last) parts.push(text.slice(last, m.index));
      const name = m[1].trim();
      const d = describe(name);
      parts.push(el('mark', { class: `var-mark ${d.known ? 'var-ok' : 'var-missing'}`, title: d.title, dataset: { name, resolved: String(d.known) }, text: m[0] }));
      last = m.index + m[0].length;
    }
    // (a textarea's last line break still takes a line)
    parts.push(text.slice(last) + (multi ? '\n' : ''));
    backdrop.replaceChildren(...parts);
    sync();
  }

  field.addEventListener('input', update);
  field.addEventListener('scroll', sync);
  for (const type of ['keyup', 'mouseup', 'focus', 'blur']) field.addEventListener(type, sync);
  field.addEventListener('mousemove', (ev) => {
    const mark = document.elementsFromPoint(ev.clientX, ev.clientY).find((n) => n.classList.contains('var-mark') && backdrop.contains(n));
    field.title = mark ? mark.title : '';
  });
  field.addEventListener('mouseleave', () => { field.title = ''; });
  update();
  return { node, update, field };
}
