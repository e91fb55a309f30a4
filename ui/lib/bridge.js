// The one wrapper around the native command bridge and its events.
const native = window.__KORVELAN__;

export const available = !!native;

export function invoke(cmd, args = {}) {
  if (!native) return Promise.reject('the native bridge is not available');
  return native.invoke(cmd, args);
}

export function listen(name, handler) {
  if (!native) return Promise.resolve(() => {});
  return native.listen(name, handler);
}

export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return JSON.stringify(e);
}
