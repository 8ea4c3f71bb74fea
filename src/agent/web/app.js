// The control panel: reads the agent's status every few seconds and sends the user's requests.
// Every received or composed text goes into the page as text content, never as markup.
'use strict';

const GIB = 1073741824;
const MIB = 1048576;
const REFRESH_MS = 3000;
const TOKEN_KEY = 'zelvo-token';
const KIT_LIMIT = 65536;
const ACCEPTED = 'Request accepted. Check current activity below.';
const UNAUTHORIZED_HINT = 'Open this control panel using the agent launcher to authenticate.';
const JOB_BUTTONS = ['backup', 'restore', 'verify', 'repair', 'refresh'];

const UPDATE_LABELS = {
  not_configured: 'Automatic updates: release service not configured.',
  check_failed: 'Update check failed.',
  no_eligible_update: 'You are on the latest available release.',
  installed: 'Update installed successfully.',
  installing: 'Installing update. The app will restart shortly.',
  installation_failed: 'Update installation failed. The current app is still available.',
  verified_download_pending_installer:
    'Update verified. Installation starts when the computer is idle.',
};

const panel = {
  token: '',
  initialized: false,
  lastSnapshotsKey: '',
  // Whether the message on show came from a failed status refresh, which a good one clears.
  refreshErrorShown: false,
};

function byId(id) {
  return document.getElementById(id);
}

function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n >= GIB) return (n / GIB).toFixed(2) + ' GiB';
  if (n >= MIB) return (n / MIB).toFixed(1) + ' MiB';
  return String(n) + ' B';
}

// The field's text as a number; an empty field counts as 0 and the agent refuses what is unfit.
function numericValue(id) {
  const text = byId(id).value.trim();
  return text === '' ? 0 : Number(text);
}

function localTime(value) {
  return new Date(value).toLocaleString();
}

function showMessage(text, isError) {
  const area = byId('message');
  area.textContent = text;
  area.className = isError ? 'error' : '';
  panel.refreshErrorShown = false;
}

function takeToken() {
  const fragment = window.location.hash;
  if (fragment) {
    panel.token = fragment.slice(1);
    sessionStorage.setItem(TOKEN_KEY, panel.token);
    // The token leaves the address bar and the history; the session keeps it for reloads.
    history.replaceState(null, '', window.location.pathname);
  } else {
    panel.token = sessionStorage.getItem(TOKEN_KEY) || '';
  }
}

async function api(route, body) {
  const options = {
    method: body === undefined ? 'GET' : 'POST',
    headers: {
      Authorization: 'Bearer ' + panel.token,
      'Content-Type': 'application/json',
    },
    cache: 'no-store',
  };
  if (body !== undefined) options.body = JSON.stringify(body);
  const response = await fetch('/api/' + route, options);
  const answer = await response.json();
  if (!response.ok) {
    const message = answer && typeof answer.error === 'string' && answer.error ? answer.error : '';
    throw new Error(message || 'Request failed');
  }
  return answer;
}

async function runAction(route, body) {
  try {
    await api(route, body);
    showMessage(ACCEPTED, false);
    refreshStatus();
  } catch (error) {
    showMessage(error.message, true);
  }
}

function showSizes(status) {
  byId('allowance').textContent = formatSize(status.allowance_bytes);
  byId('allocation').textContent = formatSize(status.config.allocation_bytes);
  byId('stored').textContent = formatSize(status.stored_bytes) + ' stored for peers';
  byId('peers').textContent = String(status.peer_count);
  const used = (status.snapshots || []).reduce((sum, snapshot) => sum + Number(snapshot.bytes), 0);
  byId('usage').textContent = formatSize(used) + ' in known saved versions';
}

function showAccount(status) {
  if (!('membership' in status)) return;
  byId('account-connect').hidden = false;
  const membership = status.membership || {};
  byId('account-connection').textContent = membership.message || '';
  byId('enrol-form').hidden = status.enrolled === true && membership.status === 'active';
  if (typeof status.account_url === 'string' && status.account_url) {
    byId('account-link').href = status.account_url + '/';
  }
  if (!panel.initialized) byId('computer-name').value = status.device_name || '';
}

// The fields are filled once, so a later refresh never overwrites what the user is editing.
function fillFormsOnce(config) {
  if (panel.initialized) return;
  byId('folders').value = (config.folders || []).join('\n');
  byId('hours').value = String(config.schedule_hours);
  byId('enabled').checked = config.schedule_enabled === true;
  byId('reserve').value = String(config.reserve_bytes / GIB);
  panel.initialized = true;
}

function jobText(job) {
  let text = (job.operation || 'Agent') + ' - ' + job.status;
  if (job.error) text += ': ' + job.error;
  const result = job.result;
  if (result) {
    if ('files' in result) text += ' / ' + result.files + ' files';
    if ('minimum_copies' in result) {
      text += ' / minimum ' + result.minimum_copies + ' available copies';
      text += result.fully_replicated_now === true
        ? ' / three copies verified'
        : ' / not fully replicated';
    }
  }
  return text;
}

function nextBackupText(status) {
  if (status.config.schedule_enabled !== true) return 'Scheduled backups are paused.';
  const due = status.next_backup_at;
  return 'Next backup check: ' + (due ? localTime(due * 1000) : 'soon');
}

function updateText(update) {
  const state = update && update.status;
  return UPDATE_LABELS[state] || String(state);
}

function snapshotOption(value, text) {
  const option = document.createElement('option');
  option.value = value;
  option.textContent = text;
  return option;
}

// Rebuilt only when the list changed, so an unchanged list keeps the user's choice untouched.
function showSnapshots(snapshots) {
  const key = JSON.stringify(snapshots);
  if (key === panel.lastSnapshotsKey) return;
  const selector = byId('snapshot');
  const chosen = selector.value;
  const options = [snapshotOption('', 'Choose a saved version')];
  for (const snapshot of snapshots.slice().reverse()) {
    const text = localTime(snapshot.created) + ' / ' + snapshot.files + ' files / ' +
      formatSize(snapshot.bytes);
    options.push(snapshotOption(snapshot.id, text));
  }
  selector.replaceChildren(...options);
  if (chosen && snapshots.some((snapshot) => snapshot.id === chosen)) {
    selector.value = chosen;
  } else if (snapshots.length > 0) {
    selector.value = snapshots[snapshots.length - 1].id;
  }
  panel.lastSnapshotsKey = key;
}

function showStatus(status) {
  byId('version').textContent = 'Version ' + status.version;
  showSizes(status);
  showAccount(status);
  fillFormsOnce(status.config);
  byId('recovery-status').textContent = status.config.recovery_exported === true
    ? 'Recovery-kit storage confirmed.'
    : 'Download and save your kit before the first backup.';
  byId('job').textContent = jobText(status.job);
  byId('next').textContent = nextBackupText(status);
  byId('updates').textContent = updateText(status.update);
  showSnapshots(status.snapshots || []);
  const running = status.job.status === 'running';
  for (const id of JOB_BUTTONS) byId(id).disabled = running;
}

async function refreshStatus() {
  let status;
  try {
    status = await api('status');
  } catch (error) {
    showMessage(error.message === 'Unauthorized' ? UNAUTHORIZED_HINT : error.message, true);
    panel.refreshErrorShown = true;
    return;
  }
  // A refresh that works again makes its own earlier failure stale; an action's message stays.
  if (panel.refreshErrorShown) showMessage('', false);
  showStatus(status);
}

function settingsBody() {
  const folders = byId('folders').value.split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '');
  return {
    folders,
    schedule_hours: numericValue('hours'),
    schedule_enabled: byId('enabled').checked,
  };
}

function storageBody() {
  return {
    allocation_percent: numericValue('percent'),
    // Whole bytes: a fractional GiB such as 1.3 would otherwise not be an integer.
    reserve_bytes: Math.floor(numericValue('reserve') * GIB),
  };
}

async function downloadKit() {
  try {
    const kit = await api('recovery-kit', {});
    const file = new Blob([JSON.stringify(kit, null, 2)], { type: 'application/json' });
    const address = URL.createObjectURL(file);
    const link = document.createElement('a');
    link.href = address;
    link.download = 'Zelvo-Backup-Recovery-Kit.json';
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(address), 1000);
    showMessage(
      'Save the downloaded recovery kit somewhere separate, then confirm that you have saved it.',
      false);
  } catch (error) {
    showMessage(error.message, true);
  }
}

async function importKit() {
  const file = byId('import-kit').files[0];
  if (!file || file.size > KIT_LIMIT) {
    showMessage('Choose a small JSON recovery kit', true);
    return;
  }
  let kit;
  try {
    kit = JSON.parse(await file.text());
  } catch (error) {
    showMessage(error.message, true);
    return;
  }
  await runAction('import-recovery', kit);
}

async function enrol() {
  const body = { name: byId('computer-name').value, code: byId('enrol-code').value };
  try {
    await runAction('enrol', body);
  } finally {
    byId('enrol-code').value = '';
  }
}

function onSubmit(id, handler) {
  byId(id).addEventListener('submit', (event) => {
    event.preventDefault();
    handler();
  });
}

function onClick(id, handler) {
  byId(id).addEventListener('click', handler);
}

function selectedSnapshot() {
  return byId('snapshot').value;
}

function wireControls() {
  onSubmit('settings', () => runAction('settings', settingsBody()));
  onSubmit('storage', () => runAction('settings', storageBody()));
  onSubmit('enrol-form', enrol);
  onClick('backup', () => runAction('backup', {}));
  onClick('refresh', () => runAction('refresh', {}));
  onClick('restore', () => runAction('restore', {
    snapshot: selectedSnapshot(),
    destination: byId('destination').value.trim(),
  }));
  onClick('verify', () => runAction('verify', { snapshot: selectedSnapshot() }));
  onClick('repair', () => runAction('verify', { snapshot: selectedSnapshot(), repair: true }));
  onClick('check-update', () => runAction('check-update', {}));
  onClick('confirm', () => runAction('confirm-recovery', {}));
  onClick('export', downloadKit);
  byId('import-kit').addEventListener('change', importKit);
}

takeToken();
wireControls();
refreshStatus();
setInterval(refreshStatus, REFRESH_MS);
