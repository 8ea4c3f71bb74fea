// The account pages in Chromium against a real zelvo-service: a person signs up, the operator
// approves the account, the person signs in, makes an enrolment code that a computer of the
// test's own enrols with, blocks and unblocks that computer and signs out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, artefactFolder, launchBrowser, temporaryFolder } from './support/lab.mjs';
import { clippedElements } from './support/layout.mjs';
import { Service, TestDevice } from './support/service.mjs';

const EMAIL = 'person@example.org';
const PASSWORD = 'a long enough password';
const NAME = 'Study <PC> & "Co"';
const WAITING = 'Your account is waiting for approval';
const FORM_EXPIRED = 'This form has expired. Reload the page and try again.';
const INVALID_CODE = 'This enrolment code is not valid or has expired';
const CODE_FORM = /^[A-Z0-9]{5}(-[A-Z0-9]{5}){3}$/;
const UTC_TIME = /^\d{4}-\d\d-\d\d \d\d:\d\d UTC$/;
const MIB = 1048576;
const GIB = 1073741824;
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };

let workspace;
let service;
let browser;
let page;
let accountId;
let device;

before(async () => {
  workspace = temporaryFolder('zelvo-service-pages-');
  service = new Service(workspace);
  await service.start();
  browser = await launchBrowser();
  page = await (await browser.newContext({ viewport: DESKTOP })).newPage();
});

after(async () => {
  await browser?.close();
  const code = await service?.stop();
  rmSync(workspace, { recursive: true, force: true });
  assert.equal(code, 0, 'the service ends cleanly on SIGTERM');
});

// Clicks a form's button and resolves with the answer to the form's POST.
async function submit(on, selector) {
  const [answer] = await Promise.all([
    on.waitForResponse((response) => response.request().method() === 'POST'),
    on.click(selector),
  ]);
  return answer;
}

async function cookieNamed(name) {
  return (await page.context().cookies()).find((cookie) => cookie.name === name);
}

function assertCookieFlags(cookie, name) {
  assert.ok(cookie, `${name} is set`);
  assert.equal(cookie.httpOnly, true, `${name} HttpOnly`);
  assert.equal(cookie.sameSite, 'Strict', `${name} SameSite`);
  assert.equal(cookie.secure, false, `${name} is not Secure over plain HTTP`);
  assert.equal(cookie.path, '/', `${name} path`);
  assert.match(cookie.value, /^[A-Za-z0-9_-]{43}$/, `${name} holds 32 random bytes`);
}

async function deviceShown() {
  const row = page.locator('.device');
  return {
    name: await row.locator('.device-name').textContent(),
    status: await row.locator('.status').textContent(),
    lastHeard: await row.locator('.last-heard').textContent(),
    stored: await row.locator('.stored').textContent(),
    backedUp: await row.locator('.backed-up').textContent(),
    action: await row.locator('.device-action').textContent(),
  };
}

async function statusOfDevice() {
  const [listed] = await service.command('device', 'list', '--account', EMAIL);
  return listed.status;
}

test('the landing page signs in, links to signing up, and carries the protective headers', async () => {
  const answer = await page.goto(service.base + '/');
  assert.equal(answer.status(), 200);
  await page.locator('#sign-in-form').waitFor();
  assert.equal(await page.locator('#sign-up-link').getAttribute('href'), '/signup');
  const headers = answer.headers();
  assert.equal(headers['content-type'], 'text/html; charset=utf-8');
  assert.equal(headers['x-content-type-options'], 'nosniff');
  assert.equal(headers['cache-control'], 'no-store');
  assert.equal(headers['referrer-policy'], 'no-referrer');
  for (const directive of ["default-src 'self'", "frame-ancestors 'none'", "object-src 'none'", "base-uri 'none'"]) {
    assert.ok(headers['content-security-policy'].includes(directive), directive);
  }
  // The stylesheet applied under that policy.
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(background, 'rgb(246, 245, 240)');
  assertCookieFlags(await cookieNamed('zelvo_form'), 'the form cookie');
});

test('signing up asks to wait for approval, and so does signing in before it', async () => {
  await page.click('#sign-up-link');
  await page.locator('#sign-up-form').waitFor();
  await page.fill('#email', EMAIL);
  await page.fill('#password', PASSWORD);
  await page.fill('#repeat', PASSWORD);
  const signedUp = await submit(page, '#sign-up');
  assert.equal(signedUp.status(), 200);
  await page.locator('#sign-in-form').waitFor();
  assert.match(await page.locator('#notice').textContent(), new RegExp(WAITING));

  await page.fill('#password', PASSWORD);
  const early = await submit(page, '#sign-in');
  assert.equal(early.status(), 403);
  assert.equal(await page.locator('#notice').textContent(), WAITING);
  assert.equal(await cookieNamed('zelvo_session'), undefined);
});

test('the operator approves the account, and signing in opens it', async () => {
  const approved = await service.command('account', 'approve', EMAIL);
  assert.equal(approved.approved, true);
  accountId = approved.account_id;
  await page.fill('#password', PASSWORD);
  const signedIn = await submit(page, '#sign-in');
  assert.equal(signedIn.status(), 303);
  await page.locator('#signed-in-as').waitFor();
  assert.equal(await page.locator('#signed-in-as').textContent(), EMAIL);
  await page.locator('#no-devices').waitFor();
  assertCookieFlags(await cookieNamed('zelvo_session'), 'the session cookie');
  assert.equal(await page.evaluate(() => document.cookie), '', 'scripts cannot read the cookies');
});

test('a new enrolment code is shown once and enrols a computer that the page then lists', async () => {
  await submit(page, '#create-code');
  const code = (await page.locator('#code').textContent()).trim();
  assert.match(code, CODE_FORM);
  assert.match(await page.locator('#code-expiry').textContent(), UTC_TIME);

  await page.goto(service.base + '/');
  await page.locator('#signed-in-as').waitFor();
  assert.equal(await page.locator('#code').count(), 0);
  assert.ok(!(await page.content()).includes(code), 'the code is not shown again');

  device = new TestDevice(service, NAME);
  const enrolled = await device.enrol(code);
  assert.equal(enrolled.status, 200, JSON.stringify(enrolled.body));
  assert.equal(enrolled.body.account_id, accountId);
  const again = await new TestDevice(service, 'Second').enrol(code);
  assert.equal(again.status, 400);
  assert.equal(again.body.detail, INVALID_CODE);
  const beat = await device.heartbeat({ stored_bytes: 1.5 * MIB, backup_bytes: 3 * GIB });
  assert.equal(beat.status, 200);

  await page.goto(service.base + '/');
  const shown = await deviceShown();
  assert.equal(shown.name, NAME, 'the name is shown literally');
  assert.equal(shown.status, 'active');
  assert.match(shown.lastHeard, UTC_TIME);
  assert.equal(shown.stored, '1.5 MiB');
  assert.equal(shown.backedUp, '3.00 GiB');
  assert.equal(shown.action, 'Block');
});

test('blocking the computer from the page keeps it out until it is unblocked', async () => {
  assert.equal((await submit(page, '.device-action')).status(), 303);
  await page.locator('.device .status', { hasText: 'blocked' }).waitFor();
  assert.equal((await deviceShown()).action, 'Unblock');
  assert.equal(await statusOfDevice(), 'blocked');
  assert.equal((await device.heartbeat({})).status, 403);

  assert.equal((await submit(page, '.device-action')).status(), 303);
  await page.locator('.device .status', { hasText: 'active' }).waitFor();
  assert.equal(await statusOfDevice(), 'active');
  assert.equal((await device.heartbeat({})).status, 200);
});

test('a form whose token was changed is refused as expired and changes nothing', async () => {
  await page.evaluate(() => {
    document.querySelector('.device form input[name="token"]').value = 'changed';
  });
  const refused = await submit(page, '.device-action');
  assert.equal(refused.status(), 403);
  await page.locator('#message').waitFor();
  assert.equal(await page.locator('#message').textContent(), FORM_EXPIRED);
  assert.equal(await statusOfDevice(), 'active');
  await page.goto(service.base + '/');
  await page.locator('#signed-in-as').waitFor();
});

test('a host name the service does not answer to is refused', async () => {
  // The other name leads to the same loopback listener.
  const resolving = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--host-resolver-rules=MAP pages.test 127.0.0.1'],
  });
  try {
    const other = await resolving.newPage();
    const answer = await other.goto(`http://pages.test:${service.port}/`);
    assert.equal(answer.status(), 400);
    assert.equal(await other.locator('#message').textContent(), 'This address is not served here.');
    assert.equal(answer.headers()['x-content-type-options'], 'nosniff');
  } finally {
    await resolving.close();
  }
});

test('the pages fit a phone and a desktop without scrolling sideways', async () => {
  const folder = artefactFolder();
  const signedOut = await (await browser.newContext()).newPage();
  for (const [size, viewport] of [['desktop', DESKTOP], ['phone', PHONE]]) {
    await page.setViewportSize(viewport);
    await signedOut.setViewportSize(viewport);
    const screens = [
      ['sign-in', signedOut, () => signedOut.goto(service.base + '/')],
      ['sign-up', signedOut, () => signedOut.goto(service.base + '/signup')],
      ['account', page, () => page.goto(service.base + '/')],
      ['code', page, () => submit(page, '#create-code')],
    ];
    for (const [name, shown, open] of screens) {
      await open();
      await shown.locator('main .card').first().waitFor();
      await shown.screenshot({ path: path.join(folder, `service-${name}-${size}.png`), fullPage: true });
      assert.deepEqual(await clippedElements(shown), [], `${name} at ${size}: nothing clipped`);
    }
  }
  await signedOut.context().close();
  await page.setViewportSize(DESKTOP);
});

test('signing out ends the session for good', async () => {
  await page.goto(service.base + '/');
  const session = await cookieNamed('zelvo_session');
  assert.equal((await submit(page, '#sign-out')).status(), 303);
  await page.locator('#sign-in-form').waitFor();
  assert.equal(await cookieNamed('zelvo_session'), undefined);

  await page.context().addCookies([{ name: 'zelvo_session', value: session.value, url: service.base }]);
  await page.goto(service.base + '/');
  await page.locator('#sign-in-form').waitFor();
  assert.equal(await page.locator('#signed-in-as').count(), 0);
});

test('under --open-signup a new account is open at once', async () => {
  const folder = temporaryFolder('zelvo-service-open-');
  const open = new Service(folder);
  await open.start(['--open-signup']);
  const visitor = await (await browser.newContext()).newPage();
  try {
    await visitor.goto(open.base + '/signup');
    await visitor.fill('#email', 'open@example.org');
    await visitor.fill('#password', PASSWORD);
    await visitor.fill('#repeat', PASSWORD);
    assert.equal((await submit(visitor, '#sign-up')).status(), 303);
    await visitor.locator('#signed-in-as').waitFor();
    const [account] = await open.command('account', 'list');
    assert.equal(account.approved, true);
  } finally {
    await visitor.context().close();
    assert.equal(await open.stop(), 0);
    rmSync(folder, { recursive: true, force: true });
  }
});
