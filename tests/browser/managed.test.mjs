// The account section of the control panel in Chromium, against two real managed agents and a
// real zelvo-service whose operator commands make the account, the codes and the blocks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { artefactFolder, launchBrowser, temporaryFolder } from './support/lab.mjs';
import { clippedElements } from './support/layout.mjs';
import { ManagedAgent } from './support/managed.mjs';
import { Service, TestDevice } from './support/service.mjs';

const EMAIL = 'household@example.com';
const ACCEPTED = 'Request accepted. Check current activity below.';
const NOT_ENROLLED = 'Sign up and enter a computer enrolment code.';
const CONNECTED = 'Connected to your Zelvo Backup account.';
const BLOCKED = 'Account/device access is blocked.';
const SERVICE_DOWN = 'Account server unavailable; backups are paused.';
const INVALID_CODE = 'This enrolment code is not valid or has expired';
const SAME_ACCOUNT_FIRST = 'Enrol into the same account as this recovery kit first';
const SMALL_KIT = 'Choose a small JSON recovery kit';
const KIT_SAVED = 'Save the downloaded recovery kit somewhere separate, then confirm that you have saved it.';
const MANAGED_KIT = 'zelvo-backup-managed-recovery-v1';
// Markup and letters outside ASCII in a name go through the agent and the service as text.
const FIRST_NAME = 'Küche <b>PC</b>';
// As long as the form allows, without a place to break, to show that the section still fits.
const SECOND_NAME = 'Upstairs-study-workstation-beside-the-printer-shelf-that-the-whole-family-shares-daily';
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };
// Heartbeats come every 15 seconds; a change of the link shows at the next one.
const LINK_LIMIT_MS = 60000;

let service;
let first;
let second;
let browser;
let workspace;
let accountId;
let firstPage;
let secondPage;
let kitPath;

before(async () => {
  workspace = temporaryFolder('zelvo-managed-panel-');
  service = new Service(workspace);
  await service.start();
  accountId = (await service.command('account', 'create', '--email', EMAIL)).account_id;
  first = new ManagedAgent(path.join(workspace, 'first'), service.base);
  second = new ManagedAgent(path.join(workspace, 'second'), service.base);
  await Promise.all([first.start(), second.start()]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await Promise.all([first?.stop(), second?.stop()]);
  await service?.stop();
  if (workspace) rmSync(workspace, { recursive: true, force: true });
});

async function openPanel(agent, viewport = DESKTOP) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  const opened = await context.newPage();
  opened.enrolRequests = 0;
  opened.importRequests = 0;
  opened.on('request', (request) => {
    const route = new URL(request.url()).pathname;
    if (route === '/api/enrol') opened.enrolRequests += 1;
    if (route === '/api/import-recovery') opened.importRequests += 1;
  });
  await opened.goto(agent.panelAddress);
  await waitForText(opened, 'version', /^Version /);
  return opened;
}

function text(on, id) {
  return on.locator('#' + id).textContent();
}

async function waitForText(on, id, expected, timeout = LINK_LIMIT_MS) {
  await on.waitForFunction(([element, wanted]) => {
    const shown = document.getElementById(element).textContent;
    return wanted instanceof RegExp ? wanted.test(shown) : shown === wanted;
  }, [id, expected], { timeout, polling: 50 });
}

// The message area and the answer beside the control that asked, both in the style given.
async function expectAnswer(on, expected, isError) {
  for (const [id, style] of [['message', ''], ['enrol-feedback', 'feedback'], ['kit-feedback', 'feedback']]) {
    if (id !== 'message' && !(await on.locator('#' + id).textContent())) continue;
    try {
      await waitForText(on, id, expected, 10000);
    } catch {
      assert.equal(await text(on, id), expected, `the text of ${id}`);
    }
    const wanted = [style, isError ? 'error' : ''].filter(Boolean).join(' ');
    assert.equal(await on.locator('#' + id).getAttribute('class'), wanted, `the style of ${id}`);
  }
}

async function isShown(on, id) {
  return on.locator('#' + id).isVisible();
}

async function newCode() {
  return (await service.command('code', 'create', '--account', EMAIL)).code;
}

async function enrolThroughForm(on, name, code) {
  await on.fill('#computer-name', name);
  await on.fill('#enrol-code', code);
  await on.click('#enrol-submit');
}

async function devicesOfAccount() {
  return service.command('device', 'list', '--account', EMAIL);
}

async function chooseKit(on, file) {
  await on.setInputFiles('#import-kit', file);
}

// Chooses the file and resolves with the agent's answer to the import it makes the page send.
async function importThroughPage(on, file) {
  const answered = on.waitForResponse(
    (response) => new URL(response.url()).pathname === '/api/import-recovery', { timeout: 30000 });
  await chooseKit(on, file);
  return answered;
}

test('before enrolment the section asks for a code, names the computer and links to the service', async () => {
  firstPage = await openPanel(first);
  await waitForText(firstPage, 'account-connection', NOT_ENROLLED);
  assert.equal(await isShown(firstPage, 'account-connect'), true);
  assert.equal(await isShown(firstPage, 'enrol-form'), true);
  assert.equal(await isShown(firstPage, 'account-facts'), false);
  const status = await first.status();
  assert.equal(status.enrolled, false);
  assert.ok(status.device_name, 'the agent names the computer');
  assert.equal(await firstPage.inputValue('#computer-name'), status.device_name);

  const link = firstPage.locator('#account-link');
  assert.equal(await link.textContent(), 'Sign up or open your account dashboard');
  assert.equal(await link.getAttribute('href'), service.base + '/');
  const [opened] = await Promise.all([firstPage.context().waitForEvent('page'), link.click()]);
  await opened.waitForLoadState();
  assert.equal(opened.url(), service.base + '/');
  await opened.locator('#sign-in-form').waitFor();
  assert.deepEqual(await opened.evaluate(() => ({ referrer: document.referrer, opener: window.opener })),
    { referrer: '', opener: null }, 'opened on its own, without a referrer');
  await opened.close();
});

test('a refused code shows the service\'s own words, clears the code and keeps the name', async () => {
  const refused = await new TestDevice(service, 'Probe').enrol('not-a-real-code');
  assert.equal(refused.body.detail, INVALID_CODE, 'what the service itself answers');

  await enrolThroughForm(firstPage, FIRST_NAME, 'not-a-real-code');
  await expectAnswer(firstPage, INVALID_CODE, true);
  assert.equal(await firstPage.inputValue('#enrol-code'), '');
  assert.equal(await firstPage.inputValue('#computer-name'), FIRST_NAME);
  assert.equal(await isShown(firstPage, 'enrol-form'), true);
  assert.equal(await firstPage.locator('#enrol-submit').isDisabled(), false, 'ready for another code');
  assert.equal((await first.status()).enrolled, false);
  assert.deepEqual(await devicesOfAccount(), []);
});

test('a code from the operator enrols through the form once, even pressed twice, and the form goes', async () => {
  const before = firstPage.enrolRequests;
  await firstPage.fill('#computer-name', FIRST_NAME);
  await firstPage.fill('#enrol-code', await newCode());
  await firstPage.dblclick('#enrol-submit');
  await waitForText(firstPage, 'account-connection', CONNECTED);
  await firstPage.locator('#enrol-form').waitFor({ state: 'hidden' });
  await expectAnswer(firstPage, ACCEPTED, false);
  assert.equal(firstPage.enrolRequests - before, 1, 'one enrolment request');
  assert.equal(await firstPage.inputValue('#enrol-code'), '');

  assert.equal(await isShown(firstPage, 'account-facts'), true);
  assert.equal(await text(firstPage, 'account-id'), accountId);
  assert.equal(await text(firstPage, 'account-device'), FIRST_NAME);
  assert.equal(await firstPage.locator('#account-device b').count(), 0, 'the name is shown as text');
  const status = await first.status();
  assert.deepEqual([status.enrolled, status.account_id, status.device_name, status.account_url],
    [true, accountId, FIRST_NAME, service.base]);
  const devices = await devicesOfAccount();
  assert.deepEqual(devices.map((device) => [device.device_id, device.name, device.status]),
    [[first.secrets().membership.device_id, FIRST_NAME, 'active']]);
});

test('a kit downloaded on one computer recovers its vault on another of the same account', async () => {
  const [download] = await Promise.all([firstPage.waitForEvent('download'), firstPage.click('#export')]);
  assert.equal(download.suggestedFilename(), 'Zelvo-Backup-Recovery-Kit.json');
  kitPath = path.join(workspace, 'kit.json');
  await download.saveAs(kitPath);
  await expectAnswer(firstPage, KIT_SAVED, false);
  const kit = JSON.parse(readFileSync(kitPath, 'utf8'));
  assert.deepEqual(kit, { format: MANAGED_KIT, key: first.secrets().key, account_id: accountId,
    service_origin: service.base });

  secondPage = await openPanel(second);
  await waitForText(secondPage, 'account-connection', NOT_ENROLLED);
  const parserMessage = await secondPage.evaluate(() => {
    try {
      JSON.parse('not a kit');
    } catch (error) {
      return error.message;
    }
    return '';
  });
  // Refused in the page: nothing reaches the agent.
  const inPage = [
    ['no file', [], SMALL_KIT],
    ['a file that is not JSON', { name: 'kit.json', mimeType: 'application/json',
      buffer: Buffer.from('not a kit') }, parserMessage],
    ['a file of 65537 bytes', { name: 'big.json', mimeType: 'application/json',
      buffer: Buffer.from(JSON.stringify({ ...kit, padding: '' }).padEnd(65537, ' ')) }, SMALL_KIT],
  ];
  for (const [what, file, message] of inPage) {
    const requests = secondPage.importRequests;
    await chooseKit(secondPage, file);
    await expectAnswer(secondPage, message, true);
    assert.equal(secondPage.importRequests, requests, `${what}: no request`);
  }

  assert.equal((await importThroughPage(secondPage, kitPath)).status(), 400);
  await expectAnswer(secondPage, SAME_ACCOUNT_FIRST, true);
  await enrolThroughForm(secondPage, SECOND_NAME, await newCode());
  await waitForText(secondPage, 'account-connection', CONNECTED);
  await expectAnswer(secondPage, ACCEPTED, false);
  // The same file chosen again, now that this computer is in the account.
  assert.equal((await importThroughPage(secondPage, kitPath)).status(), 200);
  await expectAnswer(secondPage, ACCEPTED, false);
  await waitForText(secondPage, 'recovery-status', 'Recovery-kit storage confirmed.');
  assert.equal(second.secrets().key, kit.key, 'the vault key of the first computer');
  assert.equal(second.config().recovery_exported, true);

  // Refused by the agent, in its words.
  const refusedByAgent = [
    ['another format', { ...kit, format: 'zelvo-backup-recovery-v1' }, 'Wrong recovery kit format'],
    ['a short key', { ...kit, key: Buffer.alloc(16).toString('base64') }, 'Invalid recovery key'],
  ];
  for (const [what, body, message] of refusedByAgent) {
    const answer = await importThroughPage(secondPage, { name: 'kit.json', mimeType: 'application/json',
      buffer: Buffer.from(JSON.stringify(body)) });
    assert.equal(answer.status(), 400, what);
    await expectAnswer(secondPage, message, true);
  }
  assert.equal(second.secrets().key, kit.key, 'the imported key stays');
});

test('a blocked computer is told so, and enrols again through the form that comes back', async () => {
  const blockedId = second.secrets().membership.device_id;
  await service.command('device', 'block', blockedId);
  await waitForText(secondPage, 'account-connection', BLOCKED);
  await secondPage.locator('#enrol-form').waitFor({ state: 'visible' });
  assert.equal(await secondPage.locator('#account-connection').getAttribute('data-state'), 'blocked');
  assert.equal(await secondPage.locator('#account-connection').evaluate((node) => getComputedStyle(node).color),
    'rgb(136, 53, 31)', 'in the error colour');
  assert.equal(await isShown(secondPage, 'account-facts'), true, 'still enrolled in the account');
  assert.equal(await secondPage.inputValue('#computer-name'), SECOND_NAME);

  await secondPage.fill('#enrol-code', await newCode());
  await secondPage.click('#enrol-submit');
  await waitForText(secondPage, 'account-connection', CONNECTED);
  await secondPage.locator('#enrol-form').waitFor({ state: 'hidden' });
  const renewedId = second.secrets().membership.device_id;
  assert.notEqual(renewedId, blockedId);
  const states = Object.fromEntries((await devicesOfAccount()).map((device) => [device.device_id, device.status]));
  assert.deepEqual([states[blockedId], states[renewedId]], ['blocked', 'active']);
  assert.equal(await text(secondPage, 'account-id'), accountId);
});

test('with the service gone the section says backups are paused and shows the last relay error', async () => {
  await service.stop();
  for (const on of [firstPage, secondPage]) {
    await waitForText(on, 'account-connection', SERVICE_DOWN);
    await on.locator('#enrol-form').waitFor({ state: 'visible' });
    await waitForText(on, 'relay-error', /^Last relay error: \S/);
  }
  const status = await first.status();
  assert.equal(status.membership.status, 'offline');
  assert.equal(await text(firstPage, 'relay-error'), 'Last relay error: ' + status.last_relay_error);

  await firstPage.click('#backup-now');
  await waitForText(firstPage, 'message', SERVICE_DOWN, 30000);
  assert.equal(await firstPage.locator('#message').getAttribute('class'), 'error');
});

test('the account section fits a phone and a desktop, enrolled or not', async () => {
  const folder = artefactFolder();
  for (const [agentName, agent] of [['first', first], ['second', second]]) {
    for (const [width, viewport] of [['desktop', DESKTOP], ['phone', PHONE]]) {
      const shown = await openPanel(agent, viewport);
      await waitForText(shown, 'account-connection', SERVICE_DOWN);
      await waitForText(shown, 'relay-error', /^Last relay error: \S/);
      assert.equal(await isShown(shown, 'account-facts'), true);
      assert.equal(await isShown(shown, 'enrol-form'), true);
      await shown.locator('#account-connect').screenshot({
        path: path.join(folder, `managed-account-${agentName}-${width}.png`) });
      await shown.screenshot({ path: path.join(folder, `managed-panel-${agentName}-${width}.png`), fullPage: true });
      // A text field scrolls its own text: a name longer than the field is not a layout fault.
      const clipped = (await clippedElements(shown)).filter((entry) => !entry.startsWith('input#computer-name:'));
      assert.deepEqual(clipped, [], `${agentName} at ${width} width: nothing clipped`);
      await shown.context().close();
    }
  }
});
