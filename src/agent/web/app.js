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
const OFFLINE = 'The agent is not running';
const JOB_BUTTONS = ['backup', 'backup-now', 'restore', 'verify', 'repair', 'refresh'];
const JOB_ROUTES = new Set(['backup', 'restore', 'verify', 'refresh']);
const UNSUCCESSFUL_JOBS = new Set(['failed', 'interrupted', 'blocked']);
// Short enough that a saved-version line fits the selector on a phone, seconds kept apart.
const TIME_FORMAT = { dateStyle: 'short', timeStyle: 'medium' };
const RELATIVE = new Intl.RelativeTimeFormat('en', { numeric: 'auto' });

const PEER_STATES = { online: 'Online', offline: 'Offline', unknown: 'Not checked yet' };

// Example paths in the platform's own form; the page itself names none.
const PLACEHOLDERS = {
  windows: ['C:\\Users\\YourName\\Documents', 'C:\\Users\\YourName\\Restored files'],
  mac: ['/Users/yourname/Documents', '/Users/yourname/Restored files'],
  other: ['/home/yourname/Documents', '/home/yourname/Restored files'],
};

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
  // The started time of the job in the last status, to tell a new job from the one before.
  lastJobStarted: undefined,
  // The job an action started: its outcome goes beside the button that asked for it.
  watchedJob: null,
  // The running job's first and latest progress, for its rate and the time left.
  progressJob: undefined,
  progressSamples: [],
  // Whether an enrolment request is on its way.
  enrolling: false,
};

// No answer at all, as opposed to an answer that refuses: the agent is not there.
class AgentUnreachable extends Error {}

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

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// A timestamp text or epoch milliseconds as a Date; timestamps carry microseconds, which Date
// does not read portably.
function toDate(value) {
  if (typeof value === 'number') return new Date(value);
  return new Date(String(value).replace(/(\.\d{3})\d+/, '$1'));
}

function localTime(value) {
  const date = toDate(value);
  return Number.isNaN(date.getTime()) ? String(value) : date.toLocaleString(undefined, TIME_FORMAT);
}

// "just now", "5 minutes ago", "in 24 hours", "3 days ago": relative to the browser's clock.
function relativeTime(value, now = Date.now()) {
  const seconds = Math.round((toDate(value).getTime() - now) / 1000);
  const size = Math.abs(seconds);
  if (Number.isNaN(size)) return String(value);
  if (size < 45) return seconds <= 0 ? 'just now' : 'in less than a minute';
  if (size < 45 * 60) return RELATIVE.format(Math.round(seconds / 60), 'minute');
  if (size < 48 * 3600) return RELATIVE.format(Math.round(seconds / 3600), 'hour');
  return RELATIVE.format(Math.round(seconds / 86400), 'day');
}

function durationText(seconds) {
  const whole = Math.ceil(seconds);
  if (whole < 60) return whole + ' s';
  if (whole < 3600) return Math.ceil(whole / 60) + ' min';
  const minutes = Math.ceil(whole / 60);
  return Math.floor(minutes / 60) + ' h ' + (minutes % 60) + ' min';
}

function platformFamily() {
  const hints = [navigator.userAgentData && navigator.userAgentData.platform, navigator.platform,
    navigator.userAgent].filter(Boolean).join(' ');
  if (/\bWin/.test(hints)) return 'windows';
  if (/\bMac|macOS/.test(hints)) return 'mac';
  return 'other';
}

function showPlaceholders() {
  const [folders, destination] = PLACEHOLDERS[platformFamily()];
  byId('folders').placeholder = folders;
  byId('destination').placeholder = destination;
}

function showMessage(text, isError) {
  const area = byId('message');
  area.textContent = text;
  area.className = isError ? 'error' : '';
  panel.refreshErrorShown = false;
}

function feedbackOf(source) {
  const id = source && source.dataset ? source.dataset.feedback : '';
  return id ? byId(id) : null;
}

// The answer beside the button that asked; only the latest answer is shown beside a button.
function showBeside(beside, text, isError) {
  for (const other of document.querySelectorAll('.feedback')) {
    other.textContent = '';
    other.className = 'feedback';
  }
  if (!beside) return;
  beside.textContent = text;
  beside.className = isError ? 'feedback error' : 'feedback';
}

// An action's answer goes beside its button and into the message area.
function showFeedback(source, text, isError) {
  showMessage(text, isError);
  showBeside(feedbackOf(source), text, isError);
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
  let response;
  try {
    response = await fetch('/api/' + route, options);
  } catch (failure) {
    throw new AgentUnreachable(failure.message);
  }
  const answer = await response.json();
  if (!response.ok) {
    const message = answer && typeof answer.error === 'string' && answer.error ? answer.error : '';
    throw new Error(message || 'Request failed');
  }
  return answer;
}

async function runAction(route, body, source) {
  try {
    await api(route, body);
  } catch (error) {
    if (error instanceof AgentUnreachable) showOffline();
    showFeedback(source, error instanceof AgentUnreachable ? OFFLINE : error.message, true);
    return;
  }
  showFeedback(source, ACCEPTED, false);
  // Without a first status there is no earlier job to tell the new one from.
  if (JOB_ROUTES.has(route) && panel.initialized) {
    panel.watchedJob = { beside: feedbackOf(source), before: panel.lastJobStarted };
  }
  refreshStatus();
}

function showSizes(status) {
  byId('allowance').textContent = formatSize(status.allowance_bytes);
  byId('allocation').textContent = formatSize(status.config.allocation_bytes);
  byId('stored').textContent = formatSize(status.stored_bytes) + ' stored for peers';
  byId('peers').textContent = String(status.peer_count);
  const used = (status.snapshots || []).reduce((sum, snapshot) => sum + Number(snapshot.bytes), 0);
  byId('usage').textContent = formatSize(used) + ' in known saved versions';
}

// Only a managed agent reports a membership; the section, once shown, stays.
function showAccount(status) {
  if (!('membership' in status)) return;
  byId('account-connect').hidden = false;
  const membership = status.membership || {};
  const connection = byId('account-connection');
  connection.textContent = textOf(membership.message);
  connection.dataset.state = textOf(membership.status);
  // A computer whose link is blocked or down may enrol again, so the form comes back.
  byId('enrol-form').hidden = status.enrolled === true && membership.status === 'active';
  if (typeof status.account_url === 'string' && status.account_url) {
    byId('account-link').href = status.account_url + '/';
  }
  if (!panel.initialized) byId('computer-name').value = textOf(status.device_name);
  showAccountFacts(status);
  showRelayError(status.last_relay_error);
}

function textOf(value) {
  return value === undefined || value === null ? '' : String(value);
}

// Which account and name this computer is enrolled under: what a recovery kit must match.
function showAccountFacts(status) {
  const enrolled = status.enrolled === true && Boolean(status.account_id);
  byId('account-facts').hidden = !enrolled;
  if (!enrolled) return;
  byId('account-id').textContent = textOf(status.account_id);
  byId('account-device').textContent = textOf(status.device_name);
}

// The agent keeps the last failure of answering other computers until another replaces it.
function showRelayError(error) {
  const line = byId('relay-error');
  line.hidden = !error;
  line.textContent = error ? 'Last relay error: ' + error : '';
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
    const skipped = skippedCount(result);
    if (skipped > 0) text += ' / ' + skipped + ' skipped';
    if ('minimum_copies' in result) {
      text += ' / minimum ' + result.minimum_copies + ' available copies';
      text += result.fully_replicated_now === true
        ? ' / three copies verified'
        : ' / not fully replicated';
    }
  }
  return text;
}

// The list holds at most a thousand entries; a longer run of skips says how many in all.
function skippedCount(result) {
  if (Number.isInteger(result.skipped_count)) return result.skipped_count;
  return Array.isArray(result.skipped) ? result.skipped.length : 0;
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

function snapshotText(snapshot) {
  return localTime(snapshot.created) + ' / ' + snapshot.files + ' files / ' + formatSize(snapshot.bytes);
}

// Rebuilt only when the list changed, so an unchanged list keeps the user's choice untouched.
function showSnapshots(snapshots) {
  const key = JSON.stringify(snapshots);
  if (key === panel.lastSnapshotsKey) return;
  const selector = byId('snapshot');
  const chosen = selector.value;
  const options = [snapshotOption('', 'Choose a saved version')];
  for (const snapshot of snapshots.slice().reverse()) {
    options.push(snapshotOption(snapshot.id, snapshotText(snapshot)));
  }
  selector.replaceChildren(...options);
  if (chosen && snapshots.some((snapshot) => snapshot.id === chosen)) {
    selector.value = chosen;
  } else if (snapshots.length > 0) {
    selector.value = snapshots[snapshots.length - 1].id;
  }
  panel.lastSnapshotsKey = key;
}

function lastBackupText(newest) {
  return 'Last successful backup ' + relativeTime(newest.created) + ' (' + localTime(newest.created) +
    ') / ' + newest.files + ' files / ' + formatSize(newest.bytes);
}

function nextRunText(status) {
  if (status.config.schedule_enabled !== true) return 'Scheduled backups are off';
  const due = Number(status.next_backup_at) * 1000;
  if (!due || due <= Date.now()) return 'Due now';
  return relativeTime(due) + ' (' + localTime(due) + ')';
}

// Protected or not, what, and when next: the newest saved version is the last good backup.
function showGlance(status) {
  const snapshots = status.snapshots || [];
  const newest = snapshots[snapshots.length - 1];
  const folders = status.config.folders || [];
  byId('glance-state').textContent = newest ? 'This computer is protected' : 'Not backed up yet';
  byId('glance-last').textContent = newest
    ? lastBackupText(newest)
    : 'No saved version of this computer\'s folders exists yet.';
  byId('glance-folders').textContent = folders.length ? folders.join('\n') : 'No folders chosen yet';
  byId('glance-next').textContent = nextRunText(status);
}

// The average speed since the job's first progress with known totals, and the time left at
// that speed; null until two samples some time apart show bytes moving.
function progressEstimate(first, latest) {
  if (!first || !latest) return null;
  const seconds = (latest.at - first.at) / 1000;
  const bytes = latest.bytes_done - first.bytes_done;
  if (!(seconds > 0) || !(bytes > 0)) return null;
  const rate = bytes / seconds;
  return { rate, seconds_left: Math.max(0, latest.bytes_total - latest.bytes_done) / rate };
}

function rateText(estimate) {
  if (!estimate) return 'Measuring speed';
  return formatSize(Math.round(estimate.rate)) + '/s / about ' + durationText(estimate.seconds_left) +
    ' left';
}

function progressSample(status) {
  if (status.job.started !== panel.progressJob) {
    panel.progressJob = status.job.started;
    panel.progressSamples = [];
  }
  const progress = status.progress;
  if (!progress || !(progress.bytes_total > 0)) return;
  const sample = { ...progress, at: performance.now() };
  panel.progressSamples = [panel.progressSamples[0] || sample, sample];
}

function showProgress(status) {
  const box = byId('progress');
  box.hidden = status.job.status !== 'running';
  if (box.hidden) return;
  progressSample(status);
  const bar = byId('progress-bar');
  const progress = status.progress || {};
  if (progress.bytes_total > 0) {
    bar.value = Math.min(1, progress.bytes_done / progress.bytes_total);
  } else {
    bar.removeAttribute('value');
  }
  byId('progress-text').textContent = progress.files_total > 0 || progress.bytes_total > 0
    ? progress.files_done + ' of ' + progress.files_total + ' files / ' +
      formatSize(progress.bytes_done) + ' of ' + formatSize(progress.bytes_total)
    : 'Counting files';
  const [first, latest] = panel.progressSamples;
  byId('progress-rate').textContent = rateText(progressEstimate(first, latest));
}

function peerRow(peer) {
  const state = peer.state in PEER_STATES ? peer.state : 'unknown';
  const row = element('li', 'peer');
  let address = String(peer.url);
  try {
    address = new URL(peer.url).host;
  } catch {
    // Not a URL this browser reads: shown as it is.
  }
  const name = element('span', 'peer-name', address);
  name.append(element('span', 'peer-id', String(peer.peer_id || '').slice(0, 12)));
  const seen = peer.last_answered
    ? 'Last answered ' + relativeTime(peer.last_answered) + ' (' + localTime(peer.last_answered) + ')'
    : 'No answer yet';
  row.append(element('span', state === 'online' ? 'dot' : 'dot ' + state), name,
    element('span', 'peer-state ' + state, PEER_STATES[state]), element('span', 'peer-seen', seen));
  return row;
}

function showPeers(peers) {
  const list = byId('peer-list');
  if (!Array.isArray(peers)) {
    list.replaceChildren(element('li', 'muted', 'This agent does not report its peers.'));
  } else if (peers.length === 0) {
    list.replaceChildren(element('li', 'muted', 'No storage peers are configured.'));
  } else {
    list.replaceChildren(...peers.map(peerRow));
  }
}

// The outcome of the job an action started, once it has ended: beside the button, and in the
// message area too when it did not succeed.
function followWatchedJob(job) {
  const watched = panel.watchedJob;
  if (!watched || !job.started || job.started === watched.before || job.status === 'running') return;
  panel.watchedJob = null;
  const failed = UNSUCCESSFUL_JOBS.has(job.status);
  if (failed) showMessage(jobText(job), true);
  showBeside(watched.beside, jobText(job), failed);
}

function setLive(live) {
  for (const indicator of document.querySelectorAll('.live-only')) indicator.hidden = !live;
}

function setControlsEnabled(enabled) {
  for (const control of document.querySelectorAll('button, #import-kit')) control.disabled = !enabled;
}

// Until a status answers again, nothing on the page can reach the agent.
function showOffline() {
  setLive(false);
  setControlsEnabled(false);
  // What a job reported last is no longer known to be true.
  byId('progress').hidden = true;
  byId('glance-state').textContent = OFFLINE;
  showMessage(OFFLINE, true);
  panel.refreshErrorShown = true;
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
  byId('job').classList.toggle('failed', UNSUCCESSFUL_JOBS.has(status.job.status));
  showSnapshots(status.snapshots || []);
  showGlance(status);
  showProgress(status);
  showPeers(status.peers);
  followWatchedJob(status.job);
  panel.lastJobStarted = status.job.started;
  setLive(true);
  setControlsEnabled(true);
  showEnrolButton();
  const running = status.job.status === 'running';
  for (const id of JOB_BUTTONS) byId(id).disabled = running;
}

async function refreshStatus() {
  let status;
  try {
    status = await api('status');
  } catch (error) {
    if (error instanceof AgentUnreachable) {
      showOffline();
      return;
    }
    setLive(false);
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

async function downloadKit(button) {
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
    showFeedback(button,
      'Save the downloaded recovery kit somewhere separate, then confirm that you have saved it.',
      false);
  } catch (error) {
    if (error instanceof AgentUnreachable) showOffline();
    showFeedback(button, error instanceof AgentUnreachable ? OFFLINE : error.message, true);
  }
}

async function importKit(event) {
  const chooser = event.currentTarget;
  const file = chooser.files[0];
  // Emptied at once, so that choosing the same file again, say after enrolling, is a change.
  chooser.value = '';
  if (!file || file.size > KIT_LIMIT) {
    showFeedback(chooser, 'Choose a small JSON recovery kit', true);
    return;
  }
  let kit;
  try {
    kit = JSON.parse(await file.text());
  } catch (error) {
    showFeedback(chooser, error.message, true);
    return;
  }
  await runAction('import-recovery', kit, chooser);
}

// One enrolment at a time: a second press while the first is on its way would be refused as
// already enrolled once the first succeeds.
async function enrol(form) {
  if (panel.enrolling) return;
  const body = { name: byId('computer-name').value, code: byId('enrol-code').value };
  panel.enrolling = true;
  showEnrolButton();
  try {
    await runAction('enrol', body, form);
  } finally {
    panel.enrolling = false;
    showEnrolButton();
    byId('enrol-code').value = '';
  }
}

// Usable when no enrolment is on its way and the agent answers (the kit chooser is disabled
// with every other control while it does not).
function showEnrolButton() {
  byId('enrol-submit').disabled = panel.enrolling || byId('import-kit').disabled;
}

function onSubmit(id, handler) {
  byId(id).addEventListener('submit', (event) => {
    event.preventDefault();
    handler(event.currentTarget);
  });
}

function onClick(id, handler) {
  byId(id).addEventListener('click', (event) => handler(event.currentTarget));
}

function selectedSnapshot() {
  return byId('snapshot').value;
}

function wireControls() {
  onSubmit('settings', (form) => runAction('settings', settingsBody(), form));
  onSubmit('storage', (form) => runAction('settings', storageBody(), form));
  onSubmit('enrol-form', enrol);
  onClick('backup', (button) => runAction('backup', {}, button));
  onClick('backup-now', (button) => runAction('backup', {}, button));
  onClick('refresh', (button) => runAction('refresh', {}, button));
  onClick('restore', (button) => runAction('restore', {
    snapshot: selectedSnapshot(),
    destination: byId('destination').value.trim(),
  }, button));
  onClick('verify', (button) => runAction('verify', { snapshot: selectedSnapshot() }, button));
  onClick('repair', (button) =>
    runAction('verify', { snapshot: selectedSnapshot(), repair: true }, button));
  onClick('check-update', (button) => runAction('check-update', {}, button));
  onClick('confirm', (button) => runAction('confirm-recovery', {}, button));
  onClick('export', downloadKit);
  byId('import-kit').addEventListener('change', importKit);
}

takeToken();
showPlaceholders();
wireControls();
refreshStatus();
setInterval(refreshStatus, REFRESH_MS);
