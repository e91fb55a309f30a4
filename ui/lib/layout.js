// The parts of the window the user resizes: the sidebar's width and the split between the request
// and its response (a height, or a width where the response sits beside the request on a wide
// window). Each is kept in the UI state store when a drag ends and applied again at start.
import { invoke } from './bridge.js';

export const LAYOUT_KEYS = { sidebar: 'layout_sidebar_width', split: 'layout_request_split' };
const SIDEBAR = { min: 180, max: 640, initial: 260 };
const SPLIT = { min: 0.15, max: 0.85, initial: 0.45 };

const clamp = (v, { min, max }) => Math.min(max, Math.max(min, v));
const root = () => document.documentElement;

export const layout = { sidebar: SIDEBAR.initial, split: SPLIT.initial };

function apply() {
  root().style.setProperty('--sidebar-width', `${Math.round(layout.sidebar)}px`);
  root().style.setProperty('--request-split', String(layout.split));
  document.body.dataset.sidebarWidth = String(Math.round(layout.sidebar));
  document.body.dataset.requestSplit = layout.split.toFixed(3);
}

export function setSidebarWidth(px, store = true) {
  layout.sidebar = clamp(Number(px) || SIDEBAR.initial, SIDEBAR);
  apply();
  if (store) invoke('set_ui_state', { key: LAYOUT_KEYS.sidebar, value: String(Math.round(layout.sidebar)) }).catch(() => {});
}

export function setRequestSplit(fraction, store = true) {
  layout.split = clamp(Number(fraction) || SPLIT.initial, SPLIT);
  apply();
  if (store) invoke('set_ui_state', { key: LAYOUT_KEYS.split, value: layout.split.toFixed(3) }).catch(() => {});
}

// Reads the stored sizes (a size never stored keeps its default).
export async function restoreLayout() {
  const read = (key) => invoke('get_ui_state', { key }).catch(() => null);
  const [sidebar, split] = await Promise.all([read(LAYOUT_KEYS.sidebar), read(LAYOUT_KEYS.split)]);
  if (sidebar) setSidebarWidth(sidebar, false);
  if (split) setRequestSplit(split, false);
  apply();
}

// A drag on `handle` calls move(event) while the pointer moves and store() once when it ends.
export function dragHandle(handle, { move, done }) {
  handle.addEventListener('pointerdown', (ev) => {
    if (ev.button !== 0) return;
    ev.preventDefault();
    try {
      handle.setPointerCapture(ev.pointerId);
    } catch (e) { /* a pointer the page does not know (nothing to capture) */ }
    document.body.classList.add('resizing');
    const onMove = (e) => move(e);
    const onUp = () => {
      handle.removeEventListener('pointermove', onMove);
      handle.removeEventListener('pointerup', onUp);
      handle.removeEventListener('pointercancel', onUp);
      document.body.classList.remove('resizing');
      done();
    };
    handle.addEventListener('pointermove', onMove);
    handle.addEventListener('pointerup', onUp);
    handle.addEventListener('pointercancel', onUp);
  });
}

// The sidebar's resize handle (its right edge).
export function sidebarHandle(sidebar) {
  const handle = document.createElement('div');
  handle.className = 'resize-handle resize-sidebar';
  handle.id = 'sidebar-resize';
  handle.title = 'Drag to resize the sidebar';
  sidebar.after(handle);
  dragHandle(handle, {
    move: (e) => setSidebarWidth(e.clientX - sidebar.getBoundingClientRect().left, false),
    done: () => setSidebarWidth(layout.sidebar),
  });
  return handle;
}

// The handle between the request's editors and the response inside `box`; `wide()` says whether
// they sit side by side.
export function splitHandle(box, handle, wide) {
  dragHandle(handle, {
    move: (e) => {
      const r = box.getBoundingClientRect();
      const f = wide() ? (e.clientX - r.left) / r.width : (e.clientY - r.top) / r.height;
      setRequestSplit(f, false);
    },
    done: () => setRequestSplit(layout.split),
  });
}
