// The account: sign in and out, the signed-in account and its organisations, and sharing the
// current workspace with an organisation. At start-up the session is restored without a prompt
// when the keychain holds it; the signed-in account is shown in the title bar.
import { invoke, listen, available } from '../lib/bridge.js';
import { el } from '../lib/dom.js';
import { state } from '../lib/state.js';

// The account commands fail with objects: {kind, reason?, code?, message?}.
export function authErrorText(e) {
  if (e && typeof e === 'object' && e.kind) {
    if (e.kind === 'server') return e.message ? `${e.message} (${e.code})` : e.code;
    if (e.kind === 'crypto') return 'Wrong password or damaged account keys';
    if (e.kind === 'not_authenticated') return 'Not signed in';
    if (e.kind === 'validation') return (e.violations || []).join(', ');
    return e.message || e.kind;
  }
  return typeof e === 'string' ? e : JSON.stringify(e);
}

export function mountAccountView(root, { title }) {
  const email = el('input', { id: 'account-email', type: 'email', placeholder: 'e-mail', autocomplete: 'username' });
  const password = el('input', { id: 'account-password', type: 'password', placeholder: 'password', autocomplete: 'current-password' });
  const signInError = el('div', { class: 'error view-error', id: 'account-error' });
  const signIn = el('form', { class: 'inline-form', id: 'account-signin' }, email, password,
    el('button', { class: 'small', type: 'submit', id: 'account-signin-btn', text: 'Sign in' }));
  const who = el('dl', { class: 'facts', id: 'account-who' });
  const orgs = el('ul', { class: 'list', id: 'account-orgs' });
  const orgPicker = el('select', { id: 'account-share-org' });
  const shareResult = el('div', { class: 'muted', id: 'account-share-result' });
  const signedIn = el('div', { id: 'account-signed-in', hidden: true },
    who,
    el('button', { class: 'small', id: 'account-signout', text: 'Sign out', onclick: signOut }),
    el('h3', { text: 'Organisations' }), orgs,
    el('h3', { text: 'Share with organisation' }),
    el('div', { class: 'inline-form' }, orgPicker,
      el('button', { class: 'small', id: 'account-share', text: 'Share current workspace', onclick: share })),
    shareResult);
  root.append(el('div', { class: 'view-head' }, el('h2', { text: 'Account' })), signIn, signInError, signedIn);

  let account = null;

  function show(acc) {
    account = acc;
    signIn.hidden = !!acc;
    signedIn.hidden = !acc;
    title.textContent = acc ? acc.email : 'Signed out';
    title.dataset.signedIn = acc ? '1' : '';
    root.dataset.signedIn = acc ? '1' : '';
    if (!acc) return;
    who.replaceChildren(el('dt', { text: 'E-mail' }), el('dd', { id: 'account-who-email', text: acc.email }),
      el('dt', { text: 'User' }), el('dd', { class: 'mono', text: acc.user_uuid }));
    invoke('auth_fetch_me', {}).then((me) => {
      who.append(el('dt', { text: 'User name' }), el('dd', { id: 'account-who-username', text: me.display_name || me.username }));
    }).catch(() => {});
    loadOrgs();
  }

  async function loadOrgs() {
    try {
      const list = await invoke('list_my_orgs', {});
      orgs.replaceChildren(...list.map((o) => el('li', { dataset: { id: o.id }, text: `${o.name}${o.is_personal ? ' (personal)' : ''} \u00b7 ${o.member_count} members` })));
      if (!list.length) orgs.append(el('li', { class: 'muted', text: 'No organisations yet' }));
      orgPicker.replaceChildren(el('option', { value: '', text: 'Personal organisation' }),
        ...list.filter((o) => !o.is_personal).map((o) => el('option', { value: o.id, text: o.name })));
    } catch (e) {
      orgs.replaceChildren(el('li', { class: 'error', text: authErrorText(e) }));
    }
  }

  async function share() {
    if (state.workspaceId === null) return;
    shareResult.textContent = 'Sharing\u2026';
    try {
      const args = { workspaceId: state.workspaceId };
      if (orgPicker.value) args.orgUuid = orgPicker.value;
      const uuid = await invoke('push_workspace_to_sync', args);
      shareResult.textContent = `Shared (${uuid})`;
    } catch (e) {
      shareResult.textContent = authErrorText(e);
    }
  }

  async function signOut() {
    try {
      await invoke('auth_logout', {});
      show(null);
    } catch (e) {
      signInError.textContent = authErrorText(e);
    }
  }

  signIn.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    signInError.textContent = '';
    try {
      const acc = await invoke('auth_login', { email: email.value, password: password.value });
      password.value = '';
      show(acc);
    } catch (e) {
      signInError.textContent = authErrorText(e);
    } finally {
      root.dataset.attempts = String(Number(root.dataset.attempts || 0) + 1);
    }
  });

  // The session of the last start, restored without asking when the keychain holds it.
  async function restore() {
    try {
      const r = await invoke('auth_restore', {});
      if (r.restored) show(r.account);
      else {
        if (r.hint_email) email.value = r.hint_email;
        show(null);
      }
    } catch (e) {
      show(null);
      signInError.textContent = authErrorText(e);
    }
    root.dataset.restored = '1';
  }

  if (available) listen('orgs:changed', () => { if (account) loadOrgs(); }).catch(() => {});
  show(null);
  return { restore, onShow: () => { if (account) loadOrgs(); } };
}
