// The confirmation of a destructive action: a dialog in the middle of the window naming what goes,
// with Cancel focused, and the action button out of the pointer's way. Escape or Cancel keeps
// everything; only a click on the action button (or Enter on it) goes ahead.
import { el } from './dom.js';

export function confirmDanger({ title, text, action = 'Delete' }) {
  return new Promise((resolve) => {
    const cancel = el('button', { id: 'confirm-cancel', class: 'small', text: 'Cancel' });
    const go = el('button', { id: 'confirm-ok', class: 'danger', text: action });
    const box = el('div', { class: 'confirm-box', role: 'alertdialog', 'aria-modal': 'true' },
      el('h3', { text: title }), el('p', { id: 'confirm-text', text }), el('div', { class: 'confirm-actions' }, cancel, go));
    const overlay = el('div', { class: 'confirm-overlay', id: 'confirm' }, box);
    const done = (yes) => {
      overlay.remove();
      document.removeEventListener('keydown', onKey, true);
      resolve(yes);
    };
    const onKey = (ev) => {
      if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); done(false); }
    };
    cancel.addEventListener('click', () => done(false));
    go.addEventListener('click', () => done(true));
    overlay.addEventListener('click', (ev) => { if (ev.target === overlay) done(false); });
    document.addEventListener('keydown', onKey, true);
    document.body.append(overlay);
    cancel.focus();
  });
}
