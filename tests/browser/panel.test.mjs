// The control panel in Chromium against a real lab: six agents, the first driven by the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, writeFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { Lab, GIB, artefactFolder, launchBrowser, temporaryFolder } from './support/lab.mjs';

const UNAUTHORIZED_HINT = 'Open this control panel using the agent launcher to authenticate.';
const ACCEPTED = 'Request accepted. Check current activity below.';
const JOB_BUTTONS = ['backup', 'restore', 'verify', 'repair', 'refresh'];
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

async function openPanel(address = lab.panelAddress, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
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
    await refused.context().close();
  }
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

test('a backup started from the page disables the job buttons and adds a saved version', async () => {
  await waitForText(page, 'recovery-status', 'Download and save your kit before the first backup.');
  await page.click('#backup');
  await expectMessage(page, 'Download and confirm your recovery kit first', true);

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

test('a refresh that works again clears the error of the one that failed', async () => {
  await lab.stop();
  await page.waitForFunction(() => document.getElementById('message').className === 'error',
    null, { timeout: 10000 });
  assert.notEqual(await text(page, 'message'), '');
  await lab.start();
  await waitForText(page, 'message', '', 20000);
  await waitForText(page, 'job', /^(verify - completed|Agent - idle)/);
});

test('screenshots at a desktop and a phone width, and the time to first render', async () => {
  const folder = artefactFolder();
  const timings = {};
  for (const [name, viewport] of [['desktop', { width: 1280, height: 800 }],
    ['phone', { width: 390, height: 844 }]]) {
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
    await shown.context().close();
  }
  writeFileSync(path.join(folder, 'first-render.json'), JSON.stringify(timings, null, 2));
  console.log('first render', JSON.stringify(timings));
});
