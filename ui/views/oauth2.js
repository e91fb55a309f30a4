// The OAuth2 part of the Auth tab: the request's token status (valid, expires in, none) and the
// "Get New Access Token" button, which runs the grant with the settings in the editor.
import { invoke, errorText } from '../lib/bridge.js';
import { el } from '../lib/dom.js';
import { state } from '../lib/state.js';

// The status line for a TokenStatus at `nowSeconds`.
export function describeTokenStatus(status, nowSeconds) {
  if (!status || !status.hasToken) return 'No token';
  if (status.expired) return 'Token expired';
  if (status.expiresAt === null || status.expiresAt === undefined) return 'Token valid (no expiry)';
  const left = Math.max(0, status.expiresAt - nowSeconds);
  const h = Math.floor(left / 3600);
  const m = Math.floor((left % 3600) / 60);
  const s = left % 60;
  const parts = h ? [`${h}h`, `${m}m`] : m ? [`${m}m`, `${s}s`] : [`${s}s`];
  return `Token valid, expires in ${parts.join(' ')}`;
}

// requestId(): the saved request's id or null; readAuth(): the auth record in the editor.
export function oauth2TokenPanel({ requestId, readAuth }) {
  const status = el('span', { id: 'oauth2-status', class: 'muted', text: 'No token' });
  const get = el('button', { id: 'oauth2-get-token', class: 'primary', text: 'Get New Access Token' });
  const clear = el('button', { id: 'oauth2-clear-token', text: 'Clear token' });
  const error = el('div', { id: 'oauth2-error', class: 'error', hidden: true });
  const node = el('div', { class: 'oauth2-token', id: 'oauth2-token' }, el('div', { class: 'oauth2-actions' }, get, clear, status), error);
  let last = null;

  function showError(text) {
    error.textContent = text;
    error.hidden = !text;
  }
  function show(s) {
    last = s;
    status.textContent = describeTokenStatus(s, Math.floor(Date.now() / 1000));
    status.dataset.hasToken = s && s.hasToken ? '1' : '0';
  }

  async function refresh() {
    const id = requestId();
    showError('');
    if (id === null || id === undefined) {
      show(null);
      return;
    }
    try {
      show(await invoke('oauth2_token_status', { requestId: id }));
    } catch (e) {
      showError(errorText(e));
    }
  }

  get.addEventListener('click', async () => {
    const id = requestId();
    if (id === null || id === undefined) {
      showError('Save the request first: tokens are kept per saved request');
      return;
    }
    showError('');
    get.disabled = true;
    status.textContent = 'Waiting for the token…';
    try {
      show(await invoke('oauth2_get_token', { requestId: id, auth: readAuth(), envVars: { ...state.envVars } }));
    } catch (e) {
      show(last);
      showError(errorText(e));
    } finally {
      get.disabled = false;
    }
  });
  clear.addEventListener('click', async () => {
    const id = requestId();
    if (id === null || id === undefined) return;
    try {
      await invoke('oauth2_clear_token', { requestId: id });
      await refresh();
    } catch (e) {
      showError(errorText(e));
    }
  });
  // The "expires in" text counts down while the panel is shown.
  setInterval(() => { if (node.isConnected && last) show(last); }, 1000);

  return { node, refresh };
}
