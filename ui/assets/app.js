// The first screen: workspaces, system facts, the log and the events the native side sends.
'use strict';

const bridge = window.__KORVELAN__;

function invoke(cmd, args) {
  if (!bridge) return Promise.reject('the native bridge is not available');
  return bridge.invoke(cmd, args);
}

function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return JSON.stringify(e);
}

function el(tag, text, cls) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (cls) node.className = cls;
  return node;
}

function showError(container, err) {
  container.replaceChildren(el(container.tagName === 'UL' ? 'li' : 'span', errorText(err), 'error'));
}

async function loadWorkspaces() {
  const list = document.getElementById('workspaces');
  try {
    const rows = await invoke('list_workspaces', {});
    list.replaceChildren();
    if (!rows.length) list.append(el('li', 'No workspaces', 'muted'));
    for (const ws of rows) list.append(el('li', ws.name));
  } catch (e) {
    showError(list, e);
  }
}

async function loadSystem() {
  const facts = document.getElementById('system');
  const rows = [];
  try {
    rows.push(['OS', await invoke('get_os', {})]);
  } catch (e) {
    rows.push(['OS', 'error: ' + errorText(e)]);
  }
  try {
    const info = await invoke('get_system_info', {});
    for (const [k, v] of Object.entries(info)) rows.push([k, String(v)]);
  } catch (e) {
    rows.push(['system info', 'error: ' + errorText(e)]);
  }
  facts.replaceChildren();
  for (const [k, v] of rows) {
    facts.append(el('dt', k), el('dd', v));
  }
  facts.dataset.loaded = '1';
}

async function loadLog() {
  const pre = document.getElementById('log');
  try {
    const text = await invoke('get_logs', {});
    pre.textContent = text || '(the log is empty)';
    pre.classList.remove('error');
  } catch (e) {
    pre.textContent = errorText(e);
    pre.classList.add('error');
  }
  pre.dataset.loaded = '1';
}

function addEvent(name, payload) {
  const list = document.getElementById('events');
  const empty = document.getElementById('events-empty');
  if (empty) empty.remove();
  const item = el('li');
  item.append(el('strong', name), document.createTextNode(' ' + JSON.stringify(payload)));
  item.dataset.event = name;
  item.dataset.payload = JSON.stringify(payload);
  list.append(item);
}

function wireWindow() {
  const call = (cmd) => () => invoke(cmd, {}).catch((e) => console.error(errorText(e)));
  document.getElementById('btn-min').addEventListener('click', call('plugin:window|minimize'));
  document.getElementById('btn-max').addEventListener('click', call('plugin:window|toggle_maximize'));
  document.getElementById('btn-close').addEventListener('click', call('plugin:window|close'));
  const drag = (ev) => {
    if (ev.button === 0 && ev.target.closest('.window-buttons') === null) call('plugin:window|start_dragging')();
  };
  document.getElementById('titlebar').addEventListener('mousedown', drag);
  document.getElementById('titlebar').addEventListener('dblclick', (ev) => {
    if (ev.target.closest('.window-buttons') === null) call('plugin:window|toggle_maximize')();
  });
  document.getElementById('btn-refresh-log').addEventListener('click', loadLog);
}

async function start() {
  wireWindow();
  if (bridge) {
    for (const name of ['auth:login-hint', 'workspaces:changed', 'sync:rebuilt']) {
      await bridge.listen(name, (ev) => {
        addEvent(ev.event, ev.payload);
        if (name === 'workspaces:changed') loadWorkspaces();
      }).catch((e) => console.error(errorText(e)));
    }
  }
  document.body.dataset.listening = '1';
  await Promise.all([loadWorkspaces(), loadSystem(), loadLog()]);
  document.body.dataset.ready = '1';
}

start();
