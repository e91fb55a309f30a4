// Help and updates: "Report a problem" (description, e-mail, whether the log goes with it and a
// preview of the log as it will be sent), the usage-data opt-in, and the update notice with its
// release notes, a download progress bar and Install.
import { invoke, listen, errorText, available } from '../lib/bridge.js';
import { el } from '../lib/dom.js';

const OPT_IN_KEY = 'telemetry_opt_in';
const PROGRESS_EVENT = 'updater:download-progress';

function field(label, control) {
  return el('label', { class: 'field' }, el('span', { text: label }), control);
}

function mountReport(card) {
  const description = el('textarea', { id: 'report-description', class: 'report-text', placeholder: 'What happened, and what did you expect?' });
  const email = el('input', { id: 'report-email', type: 'email', placeholder: 'Optional: where we can reach you' });
  const sendLogs = el('input', { id: 'report-send-logs', type: 'checkbox' });
  sendLogs.checked = true;
  const preview = el('pre', { id: 'report-log-preview', class: 'log report-preview' });
  const send = el('button', { id: 'report-send', text: 'Send report' });
  const status = el('div', { id: 'report-status', class: 'muted' });
  card.append(
    el('h2', { text: 'Report a problem' }),
    el('div', { class: 'stack-form' },
      field('Description', description),
      field('E-mail', email),
      el('label', { class: 'check' }, sendLogs, ' Send the application log (secrets, tokens, e-mail addresses and home folders are masked)'),
      preview,
      el('div', { class: 'buttons' }, send, status)));

  async function loadPreview() {
    if (!sendLogs.checked) {
      preview.hidden = true;
      return;
    }
    preview.hidden = false;
    try {
      const text = await invoke('get_logs', {});
      preview.textContent = text || '(the log is empty)';
      preview.classList.remove('error');
    } catch (e) {
      preview.textContent = errorText(e);
      preview.classList.add('error');
    }
    preview.dataset.loaded = '1';
  }
  sendLogs.addEventListener('change', loadPreview);

  send.addEventListener('click', async () => {
    send.disabled = true;
    status.className = 'muted';
    status.textContent = 'Sending…';
    try {
      const args = { description: description.value, sendLogs: sendLogs.checked };
      if (email.value) args.email = email.value;
      await invoke('submit_bug_report', args);
      status.textContent = 'Sent. Thank you.';
      status.dataset.state = 'sent';
      description.value = '';
    } catch (e) {
      status.className = 'error';
      status.textContent = errorText(e);
      status.dataset.state = 'error';
    } finally {
      send.disabled = false;
    }
  });
  return { loadPreview };
}

function mountUsageData(card) {
  const box = el('input', { id: 'telemetry-opt-in', type: 'checkbox' });
  const status = el('div', { id: 'telemetry-status', class: 'muted' });
  card.append(
    el('h2', { text: 'Usage data' }),
    el('label', { class: 'check' }, box, ' Send an anonymous start-up signal (version, operating system, a hashed machine id)'),
    el('p', { class: 'muted', text: 'A change takes effect at the next start.' }),
    status);

  async function load() {
    try {
      box.checked = (await invoke('get_ui_state', { key: OPT_IN_KEY })) === 'true';
      box.dataset.loaded = '1';
    } catch (e) {
      status.className = 'error';
      status.textContent = errorText(e);
    }
  }
  box.addEventListener('change', async () => {
    try {
      await invoke('set_ui_state', { key: OPT_IN_KEY, value: box.checked ? 'true' : 'false' });
      status.className = 'muted';
      status.textContent = 'Saved';
    } catch (e) {
      status.className = 'error';
      status.textContent = errorText(e);
    }
  });
  return { load };
}

function mountUpdates(card) {
  const check = el('button', { id: 'update-check', text: 'Check for updates' });
  const status = el('div', { id: 'update-status', class: 'muted' });
  const version = el('strong', { id: 'update-version' });
  const notes = el('pre', { id: 'update-notes', class: 'update-notes' });
  const progress = el('progress', { id: 'update-progress' });
  progress.hidden = true;
  const install = el('button', { id: 'update-install', text: 'Download and install' });
  const notice = el('div', { id: 'update-notice', class: 'update-notice' },
    el('div', {}, 'Version ', version, ' is available.'), notes, el('div', { class: 'buttons' }, install, progress));
  notice.hidden = true;
  card.append(el('h2', { text: 'Updates' }), el('div', { class: 'buttons' }, check, status), notice);

  let total = null;
  let downloaded = 0;
  function onProgress(p) {
    if (p.event === 'Started') {
      total = p.contentLength;
      downloaded = 0;
      progress.hidden = false;
      if (total) progress.max = total;
      else progress.removeAttribute('value');
    } else if (p.event === 'Progress') {
      downloaded = p.downloaded;
      if (total) progress.value = downloaded;
      status.textContent = `Downloading… ${Math.round(downloaded / 1024)} KB`;
    } else if (p.event === 'Finished') {
      if (total) progress.value = total;
      status.textContent = 'Download verified';
    }
  }
  if (available) listen(PROGRESS_EVENT, (ev) => onProgress(ev.payload)).catch((e) => console.error(errorText(e)));

  check.addEventListener('click', async () => {
    check.disabled = true;
    status.className = 'muted';
    status.textContent = 'Checking…';
    notice.hidden = true;
    try {
      const offer = await invoke('plugin:updater|check', {});
      if (!offer) {
        status.textContent = 'Korvelan is up to date.';
        status.dataset.state = 'none';
      } else {
        version.textContent = offer.version;
        notes.textContent = offer.notes || '(no release notes)';
        notice.hidden = false;
        install.disabled = false;
        status.textContent = `You have version ${offer.currentVersion}.`;
        status.dataset.state = 'offer';
      }
    } catch (e) {
      status.className = 'error';
      status.textContent = errorText(e);
      status.dataset.state = 'error';
    } finally {
      check.disabled = false;
    }
  });

  install.addEventListener('click', async () => {
    install.disabled = true;
    status.className = 'muted';
    status.textContent = 'Downloading…';
    try {
      await invoke('plugin:updater|download', {});
      status.textContent = 'Installing…';
      await invoke('plugin:updater|install', {});
      status.textContent = `Version ${version.textContent} is installed. Restart Korvelan to use it.`;
      status.dataset.state = 'installed';
    } catch (e) {
      status.className = 'error';
      status.textContent = errorText(e);
      status.dataset.state = 'error';
      install.disabled = false;
    }
  });
}

export function mountDiagnosticsView(root) {
  const reportCard = el('section', { class: 'card card-wide', id: 'card-report' });
  const usageCard = el('section', { class: 'card', id: 'card-usage' });
  const updateCard = el('section', { class: 'card', id: 'card-updates' });
  root.append(el('div', { class: 'grid' }, reportCard, usageCard, updateCard));
  const report = mountReport(reportCard);
  const usage = mountUsageData(usageCard);
  mountUpdates(updateCard);
  return {
    onShow: async () => {
      await Promise.all([report.loadPreview(), usage.load()]);
      root.dataset.loaded = '1';
    },
  };
}
