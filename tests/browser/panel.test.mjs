// The control panel in Chromium against a real lab: six agents, the first driven by the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, writeFileSync, existsSync, symlinkSync } from 'node:fs';
import path from 'node:path';
import { Lab, GIB, artefactFolder, launchBrowser, temporaryFolder } from './support/lab.mjs';
import { clippedElements, sidebarReach } from './support/layout.mjs';

const UNAUTHORIZED_HINT = 'Open this control panel using the agent launcher to authenticate.';
const ACCEPTED = 'Request accepted. Check current activity below.';
const OFFLINE = 'The agent is not running';
const JOB_BUTTONS = ['backup', 'backup-now', 'restore', 'verify', 'repair', 'refresh'];
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };
const WINDOWS_AGENT = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 ' +
  '(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36';
const JOB_LIMIT_MS = 60000;
const MIB = 1048576;

let lab;
let browser;
let workspace;
let page;

before(async () => {
  workspace = temporaryFolder('zelvo-panel-');
  lab = new Lab(path.join(workspace, 'lab'));
  await lab.start();
  browser = await launchBrowser();
  page = await openPanel();
});

after(async () => {
  await browser?.close();
  await lab?.stop();
  lab?.remove();
});

async function openPanel(address = lab.panelAddress, viewport = DESKTOP, options = {}) {
  const context = await browser.newContext({ viewport, acceptDownloads: true, ...options });
  // Notes when the first status reaches the page, for the time-to-first-render measurement.
  await context.addInitScript(() => {
    new MutationObserver((changes, observer) => {
      const version = document.getElementById('version');
      if (version && version.textContent.startsWith('Version ')) {
        window.statusShownAt = performance.now();
        observer.disconnect();
      }
    }).observe(document, { childList: true, subtree: true, characterData: true });
  });
  const opened = await context.newPage();
  await opened.goto(address);
  return opened;
}

function text(on, id) {
  return on.locator('#' + id).textContent();
}

async function waitForText(on, id, expected, timeout = JOB_LIMIT_MS) {
  await on.waitForFunction(([element, wanted]) => {
    const shown = document.getElementById(element).textContent;
    return wanted instanceof RegExp ? wanted.test(shown) : shown === wanted;
  }, [id, expected], { timeout, polling: 50 });
}

async function waitForJob(on, pattern) {
  await on.waitForFunction((source) => new RegExp(source).test(
    document.getElementById('job').textContent), pattern.source, { timeout: JOB_LIMIT_MS, polling: 50 });
}

// The agent's record of the first job started after `before`, once it has ended.
async function waitForNextJob(before) {
  const deadline = Date.now() + JOB_LIMIT_MS;
  for (;;) {
    const { job } = await lab.status();
    if (job.started !== before && job.status !== 'running') return job;
    if (Date.now() > deadline) throw new Error(`no job after ${before} ended in time`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function expectMessage(on, expected, isError) {
  try {
    await waitForText(on, 'message', expected, 10000);
  } catch {
    assert.equal(await text(on, 'message'), expected, 'the message shown');
  }
  assert.equal(await on.locator('#message').getAttribute('class'), isError ? 'error' : '');
}

// The answer beside the button that asked, in the style given.
async function expectBeside(on, feedback, expected, isError) {
  await waitForText(on, feedback, expected);
  assert.equal(await on.locator('#' + feedback).getAttribute('class'),
    isError ? 'feedback error' : 'feedback', feedback);
}

async function insideWindow(on, selector) {
  return on.evaluate((wanted) => {
    const box = document.querySelector(wanted).getBoundingClientRect();
    return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight;
  }, selector);
}

async function peerRows(on) {
  return on.$$eval('#peer-list .peer', (rows) => rows.map((row) => ({
    address: row.querySelector('.peer-name').firstChild.textContent,
    id: row.querySelector('.peer-id').textContent,
    state: row.querySelector('.peer-state').textContent,
    seen: row.querySelector('.peer-seen').textContent,
    dot: row.querySelector('.dot').className,
  })));
}

const PEER_LABELS = { online: ['Online', 'dot'], offline: ['Offline', 'dot offline'],
  unknown: ['Not checked yet', 'dot unknown'] };

// Each row says what the agent's record says of that peer, in the configured order.
function assertPeerRows(rows, peers) {
  assert.equal(rows.length, peers.length);
  rows.forEach((row, i) => {
    const peer = peers[i];
    const [state, dot] = PEER_LABELS[peer.state];
    assert.deepEqual({ address: row.address, id: row.id, state: row.state, dot: row.dot },
      { address: new URL(peer.url).host, id: peer.peer_id.slice(0, 12), state, dot }, `peer ${i}`);
    if (peer.last_answered === null) assert.equal(row.seen, 'No answer yet');
    else assert.match(row.seen, /^Last answered (just now|\d+ minutes? ago) \(.+\)$/);
  });
}

async function saveSettings(on, folders, hours = '24') {
  await on.fill('#folders', folders);
  await on.fill('#hours', hours);
  await on.click('#settings button[type=submit]');
}

async function snapshotOptions(on) {
  return on.$$eval('#snapshot option', (options) => options.map((o) => ({
    value: o.value, text: o.textContent, selected: o.selected })));
}

async function backUp(on, count) {
  await on.click('#backup');
  await on.waitForFunction((wanted) => document.querySelectorAll('#snapshot option').length ===
    wanted + 1, count, { timeout: JOB_LIMIT_MS, polling: 50 });
  await waitForJob(on, /^backup - completed \/ \d+ files$/);
}

test('the token is taken from the fragment, kept for reloads and removed from the address', async () => {
  const fresh = await openPanel();
  await waitForText(fresh, 'version', /^Version \d+\.\d+\.\d+$/);
  assert.equal(fresh.url(), lab.base + '/');
  assert.equal(await fresh.evaluate(() => sessionStorage.getItem('zelvo-token')), lab.token);
  await fresh.reload();
  await waitForText(fresh, 'version', /^Version /);
  assert.equal(await text(fresh, 'message'), '');
  assert.equal(fresh.url(), lab.base + '/');
  // The address with the token was replaced, not followed by a new entry.
  await fresh.goBack();
  assert.equal(fresh.url(), 'about:blank');
  await fresh.context().close();
});

test('a missing or wrong token shows how to authenticate, in the error style', async () => {
  for (const address of [lab.base + '/', lab.base + '/#wrong-token']) {
    const refused = await openPanel(address);
    await expectMessage(refused, UNAUTHORIZED_HINT, true);
    assert.equal(await text(refused, 'version'), 'Loading');
    // The agent answered: the page is not offline, only not live.
    assert.equal(await refused.isVisible('#live'), false);
    assert.notEqual(await text(refused, 'glance-state'), OFFLINE);
    assert.equal(await refused.isDisabled('#backup-now'), false);
    await refused.context().close();
  }
});

test('the first screen says whether this computer is backed up, what and when next', async () => {
  for (const viewport of [DESKTOP, PHONE]) {
    const shown = await openPanel(lab.panelAddress, viewport);
    await waitForText(shown, 'glance-state', 'Not backed up yet');
    assert.equal(await text(shown, 'glance-last'), 'No saved version of this computer\'s folders exists yet.');
    assert.equal(await text(shown, 'glance-folders'), lab.sampleFolder);
    assert.equal(await text(shown, 'glance-next'), 'Scheduled backups are off');
    assert.equal(await shown.isVisible('#live'), true);
    for (const selector of ['#glance', '#backup-now']) {
      assert.equal(await insideWindow(shown, selector), true, `${viewport.width} px: ${selector} above the fold`);
    }
    await shown.context().close();
  }
  await page.check('#enabled');
  await saveSettings(page, lab.sampleFolder);
  await waitForText(page, 'glance-next', /^in 24 hours \(.+\)$/);
  await page.uncheck('#enabled');
  await saveSettings(page, lab.sampleFolder);
  await waitForText(page, 'glance-next', 'Scheduled backups are off');
});

test('example paths follow the platform, and the page itself names none', async () => {
  const html = await (await fetch(lab.base + '/')).text();
  assert.doesNotMatch(html, /C:\\/);
  const cases = [
    [{}, '/home/yourname/Documents', '/home/yourname/Restored files'],
    [{ userAgent: WINDOWS_AGENT }, 'C:\\Users\\YourName\\Documents', 'C:\\Users\\YourName\\Restored files'],
  ];
  for (const [options, folders, destination] of cases) {
    const shown = await openPanel(lab.panelAddress, DESKTOP, options);
    await waitForText(shown, 'version', /^Version /);
    assert.equal(await shown.getAttribute('#folders', 'placeholder'), folders);
    assert.equal(await shown.getAttribute('#destination', 'placeholder'), destination);
    await shown.context().close();
  }
});

test('before any job every storage peer is listed as not checked yet', async () => {
  const { peers } = await lab.status();
  assert.equal(peers.length, 5);
  assert.deepEqual(peers.map((peer) => peer.state), peers.map(() => 'unknown'));
  await page.waitForFunction((count) => document.querySelectorAll('#peer-list .peer').length === count,
    peers.length);
  assertPeerRows(await peerRows(page), peers);
});

test('sizes are shown in bytes, MiB or GiB without a KiB step', async () => {
  const cases = [
    [0, '0 B'], [1048575, '1048575 B'], [MIB, '1.0 MiB'], [1.5 * MIB, '1.5 MiB'],
    [GIB - 1, '1024.0 MiB'], [GIB, '1.00 GiB'], [3 * GIB, '3.00 GiB'],
  ];
  for (const [bytes, shown] of cases) {
    assert.equal(await page.evaluate((n) => formatSize(n), bytes), shown, `${bytes} bytes`);
  }
  // The lab gives every agent 64 MiB, a third of which is the allowance.
  await waitForText(page, 'allocation', '64.0 MiB');
  assert.equal(await text(page, 'allowance'), '21.3 MiB');
  assert.equal(await text(page, 'peers'), '5');
  assert.equal(await text(page, 'usage'), '0 B in known saved versions');
  assert.match(await text(page, 'stored'), /^\d+(\.\d+)? (B|MiB) stored for peers$/);
});

test('an invalid setting shows the agent\'s exact error', async () => {
  const cases = [
    [lab.sampleFolder, '0', 'Schedule must be between 1 and 168 hours'],
    [lab.sampleFolder, '169', 'Schedule must be between 1 and 168 hours'],
    ['relative/folder', '24', 'Use absolute folder paths'],
    [path.join(workspace, 'missing'), '24', 'Backup folder does not exist'],
  ];
  for (const [folders, hours, message] of cases) {
    await saveSettings(page, folders, hours);
    await expectMessage(page, message, true);
  }
  await page.fill('#percent', '0');
  await page.click('#storage button[type=submit]');
  await expectMessage(page, 'Allocation must be between 1 and 100 percent', true);
});

test('a folder name holding markup is shown literally', async () => {
  const marked = path.join(workspace, '<img src=x onerror="window.injected=1"><b>Photos');
  mkdirSync(marked);
  await saveSettings(page, `  ${marked}  \n\n   \n${lab.sampleFolder}\n`);
  await expectMessage(page, ACCEPTED, false);
  assert.deepEqual((await lab.status()).config.folders, [marked, lab.sampleFolder]);
  const reopened = await openPanel();
  await waitForText(reopened, 'version', /^Version /);
  assert.equal(await reopened.inputValue('#folders'), `${marked}\n${lab.sampleFolder}`);
  assert.equal(await reopened.evaluate(() => window.injected), undefined);
  assert.equal(await reopened.locator('img, b').count(), 0);
  await reopened.context().close();
});

test('a fractional reserve is sent in whole bytes and shown with its decimals', async () => {
  for (const [entered, bytes] of [['1.3', Math.floor(1.3 * GIB)], ['1.5', 1.5 * GIB]]) {
    await page.fill('#percent', '1');
    await page.fill('#reserve', entered);
    await page.click('#storage button[type=submit]');
    await expectMessage(page, ACCEPTED, false);
    assert.equal((await lab.status()).config.reserve_bytes, bytes);
  }
  const reopened = await openPanel();
  await waitForText(reopened, 'version', /^Version /);
  assert.equal(await reopened.inputValue('#reserve'), '1.5');
  await reopened.context().close();
});

test('a job that fails is shown beside its button in the error style, one that ends well too', async () => {
  await page.selectOption('#snapshot', '');
  await page.click('#verify');
  await expectBeside(page, 'versions-feedback', /^verify - failed: ./, true);
  assert.equal(await text(page, 'message'), await text(page, 'versions-feedback'));
  assert.equal(await page.locator('#message').getAttribute('class'), 'error');
  assert.equal(await page.locator('#job').getAttribute('class'), 'job failed');

  await page.click('#refresh');
  await expectBeside(page, 'versions-feedback', 'refresh - completed', false);
  assert.equal(await page.locator('#message').getAttribute('class'), '');
  assert.equal(await page.locator('#job').getAttribute('class'), 'job');
});

test('a backup started from the page disables the job buttons and adds a saved version', async () => {
  await waitForText(page, 'recovery-status', 'Download and save your kit before the first backup.');
  const refusal = 'Download and confirm your recovery kit first';
  await page.click('#backup');
  await expectMessage(page, refusal, true);
  await expectBeside(page, 'settings-feedback', refusal, true);
  await page.click('#backup-now');
  await expectBeside(page, 'glance-feedback', refusal, true);
  assert.equal(await text(page, 'settings-feedback'), '');

  const download = page.waitForEvent('download');
  await page.click('#export');
  const kitFile = await download;
  assert.equal(kitFile.suggestedFilename(), 'Zelvo-Backup-Recovery-Kit.json');
  const kit = JSON.parse(readFileSync(await kitFile.path(), 'utf8'));
  assert.equal(kit.format, 'zelvo-backup-recovery-v1');
  assert.equal(kit.peers.length, 5);
  await page.click('#confirm');
  await waitForText(page, 'recovery-status', 'Recovery-kit storage confirmed.');

  // Enough data that the job is still running at the refresh that follows its start.
  const large = path.join(workspace, 'large');
  mkdirSync(large);
  for (let n = 0; n < 6; n += 1) writeFileSync(path.join(large, `part-${n}.bin`), randomBytes(2 * MIB));
  await saveSettings(page, large);
  await expectMessage(page, ACCEPTED, false);

  await page.click('#backup');
  await waitForJob(page, /^backup - running$/);
  for (const id of JOB_BUTTONS) assert.equal(await page.isDisabled('#' + id), true, id);
  for (const id of ['check-update', 'export', 'confirm']) assert.equal(await page.isDisabled('#' + id), false, id);
  await waitForJob(page, /^backup - completed \/ 6 files$/);
  for (const id of JOB_BUTTONS) assert.equal(await page.isDisabled('#' + id), false, id);
  await waitForText(page, 'usage', '12.0 MiB in known saved versions');
  const options = await snapshotOptions(page);
  assert.equal(options.length, 2);
  assert.deepEqual(options[0], { value: '', text: 'Choose a saved version', selected: false });
  assert.equal(options[1].selected, true);
  assert.match(options[1].text, / \/ 6 files \/ 12\.0 MiB$/);
  assert.equal(await text(page, 'glance-state'), 'This computer is protected');
  assert.match(await text(page, 'glance-last'),
    /^Last successful backup just now \(.+\) \/ 6 files \/ 12\.0 MiB$/);
});

test('the saved versions are listed newest first and a chosen one stays chosen', async () => {
  await saveSettings(page, lab.sampleFolder);
  await expectMessage(page, ACCEPTED, false);
  await backUp(page, 2);
  const snapshots = (await lab.status()).snapshots;
  const [a, b] = snapshots.map((snapshot) => snapshot.id);
  const fresh = await openPanel();
  await fresh.waitForFunction(() => document.querySelectorAll('#snapshot option').length === 3);
  let options = await snapshotOptions(fresh);
  assert.deepEqual(options.map((o) => o.value), ['', b, a]);
  assert.equal(options[1].selected, true);
  assert.match(options[1].text, / \/ 1 files \/ \d+ B$/);
  await fresh.context().close();

  await page.selectOption('#snapshot', a);
  await page.waitForTimeout(3500);
  assert.equal(await page.inputValue('#snapshot'), a);
  await backUp(page, 3);
  const c = (await lab.status()).snapshots[2].id;
  options = await snapshotOptions(page);
  assert.deepEqual(options.map((o) => o.value), ['', c, b, a]);
  assert.equal(await page.inputValue('#snapshot'), a);
});

test('a restore and a copy check started from the page', async () => {
  const sample = (await lab.status()).snapshots[2].id;
  await page.selectOption('#snapshot', sample);
  const destination = path.join(workspace, 'restored');
  await page.fill('#destination', `  ${destination} `);
  await page.click('#restore');
  await waitForJob(page, /^restore - completed \/ 1 files$/);
  const restored = readdirSync(destination, { recursive: true })
    .filter((name) => path.basename(name) === 'Welcome.txt');
  assert.equal(restored.length, 1);
  assert.equal(readFileSync(path.join(destination, restored[0]), 'utf8'),
    readFileSync(path.join(lab.sampleFolder, 'Welcome.txt'), 'utf8'));

  // Each check's line reads like the one before, so each waits for a job of its own to end
  // first: a repair still running when the next test stops the lab would end interrupted.
  for (const button of ['#verify', '#repair']) {
    const before = (await lab.status()).job.started;
    await page.click(button);
    await expectMessage(page, ACCEPTED, false);
    const job = await waitForNextJob(before);
    assert.equal(job.operation, 'verify');
    assert.equal(job.status, 'completed');
    await waitForJob(page, /^verify - completed \/ minimum 3 available copies \/ three copies verified$/);
  }
  assert.ok(existsSync(destination));
});

test('while a job runs the page shows its progress, rate and time left', async () => {
  const estimates = [
    [{ at: 0, bytes_done: 0, bytes_total: 10 * MIB }, { at: 2000, bytes_done: 4 * MIB, bytes_total: 10 * MIB },
      '2.0 MiB/s / about 3 s left'],
    [{ at: 0, bytes_done: MIB, bytes_total: 2 * GIB }, { at: 1000, bytes_done: 2 * MIB, bytes_total: 2 * GIB },
      '1.0 MiB/s / about 35 min left'],
    [{ at: 0, bytes_done: 0, bytes_total: 5402 * MIB }, { at: 2000, bytes_done: 2 * MIB, bytes_total: 5402 * MIB },
      '1.0 MiB/s / about 1 h 30 min left'],
    [{ at: 0, bytes_done: 0, bytes_total: MIB }, { at: 1000, bytes_done: 1000, bytes_total: MIB },
      '1000 B/s / about 18 min left'],
    [{ at: 500, bytes_done: MIB, bytes_total: 4 * MIB }, { at: 500, bytes_done: 2 * MIB, bytes_total: 4 * MIB },
      'Measuring speed'],
    [{ at: 0, bytes_done: MIB, bytes_total: 4 * MIB }, { at: 3000, bytes_done: MIB, bytes_total: 4 * MIB },
      'Measuring speed'],
  ];
  for (const [first, latest, shown] of estimates) {
    assert.equal(await page.evaluate(([a, b]) => rateText(progressEstimate(a, b)), [first, latest]), shown);
  }

  // New contents: a backup sends only what changed since the last one, and this one must run.
  const large = path.join(workspace, 'large');
  for (let n = 0; n < 6; n += 1) writeFileSync(path.join(large, `part-${n}.bin`), randomBytes(2 * MIB));
  await saveSettings(page, large);
  await expectMessage(page, ACCEPTED, false);
  await page.click('#backup-now');
  await page.waitForFunction(() => !document.getElementById('progress').hidden, null,
    { timeout: JOB_LIMIT_MS, polling: 10 });
  // Refreshed as fast as the agent answers, so the running job is seen at many points.
  let seen;
  for (;;) {
    seen = await page.evaluate(async () => {
      await refreshStatus();
      const shown = (id) => document.getElementById(id).textContent;
      return { running: !document.getElementById('progress').hidden, files: shown('progress-text'),
        rate: shown('progress-rate'), value: document.getElementById('progress-bar').value,
        job: shown('job') };
    });
    assert.equal(seen.running, true, `the job ended before a rate was shown: ${seen.job}`);
    assert.match(seen.files, /^(Counting files|\d of 6 files \/ \d+(\.\d)? (B|MiB) of 12\.0 MiB)$/);
    if (seen.rate !== 'Measuring speed') break;
  }
  assert.match(seen.rate, /^\d+(\.\d+)? (B|MiB|GiB)\/s \/ about (\d+ s|\d+ min|\d+ h \d+ min) left$/);
  assert.ok(seen.value > 0 && seen.value <= 1, `bar at ${seen.value}`);
  await waitForJob(page, /^backup - completed \/ 6 files$/);
  assert.equal(await page.isHidden('#progress'), true);
  await expectBeside(page, 'glance-feedback', 'backup - completed / 6 files', false);
});

test('a backup that skipped a link says how many it skipped', async () => {
  const linked = path.join(workspace, 'linked');
  mkdirSync(linked);
  writeFileSync(path.join(linked, 'note.txt'), 'kept');
  symlinkSync(path.join(linked, 'note.txt'), path.join(linked, 'shortcut.txt'));
  await saveSettings(page, linked);
  await expectMessage(page, ACCEPTED, false);
  await page.click('#backup');
  await waitForJob(page, /^backup - completed \/ 1 files \/ 1 skipped$/);
  await expectBeside(page, 'settings-feedback', 'backup - completed / 1 files / 1 skipped', false);
});

test('the storage peers show their state and when each last answered', async () => {
  const { peers } = await lab.status();
  await page.evaluate(() => refreshStatus());
  assertPeerRows(await peerRows(page), peers);
  assert.ok(peers.filter((peer) => peer.state === 'online').length >= 3, JSON.stringify(peers));
});

test('the agent gone: the page is offline until a refresh works again', async () => {
  const { peers } = await lab.status();
  await lab.stop();
  await expectMessage(page, OFFLINE, true);
  assert.equal(await text(page, 'glance-state'), OFFLINE);
  assert.equal(await page.locator('.live-only').count(), 2);
  assert.equal(await page.locator('.live-only:visible').count(), 0);
  const controls = await page.$$('button, #import-kit');
  for (const control of controls) assert.equal(await control.isDisabled(), true, await control.textContent());

  // The first peer failed its last request while the agent was away, as the agent records it.
  const statePath = path.join(lab.driven, 'state.json');
  const state = JSON.parse(readFileSync(statePath, 'utf8'));
  state.peer_contact[peers[0].peer_id] = { state: 'offline', last_answered: peers[0].last_answered };
  writeFileSync(statePath, JSON.stringify(state, null, 2));

  await lab.start();
  await waitForText(page, 'message', '', 20000);
  await waitForText(page, 'job', /^backup - completed/);
  assert.equal(await page.locator('.live-only:visible').count(), 2);
  for (const control of controls) assert.equal(await control.isDisabled(), false, await control.textContent());
  const rows = await peerRows(page);
  assert.equal(rows[0].state, 'Offline');
  assert.match(rows[0].seen, /^Last answered /);
  assertPeerRows(rows, (await lab.status()).peers);
});

test('screenshots at a desktop and a phone width, and the time to first render', async () => {
  const folder = artefactFolder();
  const timings = {};
  for (const [name, viewport] of [['desktop', DESKTOP], ['phone', PHONE]]) {
    const shown = await openPanel(lab.panelAddress, viewport);
    await waitForText(shown, 'version', /^Version /);
    const paint = await shown.evaluate(() => {
      const first = performance.getEntriesByName('first-contentful-paint')[0];
      return { first_contentful_paint_ms: first ? first.startTime : null,
        status_shown_ms: window.statusShownAt };
    });
    timings[name] = paint;
    await shown.screenshot({ path: path.join(folder, `panel-${name}.png`), fullPage: true });
    const overflow = await shown.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.equal(overflow, 0, `${name}: no sideways scrolling`);
    assert.deepEqual(await clippedElements(shown), [], `${name}: nothing clipped`);
    // The longest line a saved version of up to 9999 files and 1 GiB can have fits too.
    const longest = await shown.evaluate(() => snapshotText({
      created: new Date(2027, 11, 31, 23, 59, 59).toISOString(), files: 9999, bytes: 1073741823 }));
    await shown.evaluate((line) => { document.getElementById('snapshot').options[0].textContent = line; }, longest);
    assert.deepEqual(await clippedElements(shown), [], `${name}: "${longest}" fits the selector`);
    if (viewport.width > 700) {
      const reach = await sidebarReach(shown);
      assert.ok(reach.pageHeight > reach.window, JSON.stringify(reach));
      assert.ok(reach.sidebarBottom >= reach.pageHeight - 1, `the sidebar ends early: ${JSON.stringify(reach)}`);
      assert.ok(reach.footTop >= 0 && reach.footBottom <= reach.window, `its foot is out of view: ${JSON.stringify(reach)}`);
    }
    await shown.context().close();
  }
  writeFileSync(path.join(folder, 'first-render.json'), JSON.stringify(timings, null, 2));
  console.log('first render', JSON.stringify(timings));
});
