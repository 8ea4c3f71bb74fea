// The demo dashboard in Chromium against a real demonstration run by the zelvo binary: the
// page's figures are the printed report's, and the page keeps them when the demo ends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { artefactFolder, binary, launchBrowser, temporaryFolder } from './support/lab.mjs';
import { clippedElements, sidebarReach } from './support/layout.mjs';

const DEMO_LIMIT_MS = 120000;
const UNAVAILABLE = 'The local demo is unavailable. Displayed results may be out of date.';
const CHECK_LABELS = [
  'Three verified copies before failure',
  'Recovery with a storage peer offline',
  'Files restored after original computer loss',
  'Deleted file recovered from an older version',
  'Missing copies rebuilt on available peers',
  'Backup history found using the recovery kit',
];
const VIEWPORTS = [
  { name: '1280x800', width: 1280, height: 800 },
  { name: 'phone-390x844', width: 390, height: 844 },
];

let workspace;
let demo;
let report;
let address;
let browser;

// Runs `demo --dashboard` and resolves once it prints its dashboard line after the report.
function startDemo(folder) {
  const child = spawn(binary(), ['demo', '--data', folder, '--dashboard', '--port', '0'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk; });
  const started = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('The demo did not start: ' + errors)), DEMO_LIMIT_MS);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const match = /^([\s\S]*\n)Dashboard: (http:\/\/127\.0\.0\.1:\d+)\n$/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve({ report: JSON.parse(match[1]), address: match[2] });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`The demo ended with ${code}: ${errors}`));
    });
  });
  return { child, started, errors: () => errors };
}

// The page's own size rule, stated once more here so that a wrong figure cannot pass.
function size(bytes) {
  if (bytes >= 1048576) return (bytes / 1048576).toFixed(1) + ' MiB';
  if (bytes >= 1024) return (bytes / 1024).toFixed(1) + ' KiB';
  return bytes + ' B';
}

before(async () => {
  workspace = temporaryFolder('zelvo-dashboard-');
  demo = startDemo(path.join(workspace, 'demo'));
  ({ report, address } = await demo.started);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (demo?.child.exitCode === null) demo.child.kill('SIGKILL');
  rmSync(workspace, { recursive: true, force: true });
});

async function openDashboard(viewport) {
  const context = await browser.newContext({ viewport: { width: viewport.width, height: viewport.height } });
  const page = await context.newPage();
  const problems = [];
  // The browser asks for /favicon.ico on its own; the dashboard has none, and says so.
  page.on('response', (response) => {
    if (response.status() >= 400 && new URL(response.url()).pathname !== '/favicon.ico') {
      problems.push(`${response.status()} for ${response.url()}`);
    }
  });
  page.on('console', (message) => {
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
      problems.push(message.text());
    }
  });
  page.on('pageerror', (error) => problems.push(error.message));
  await page.goto(address);
  await page.waitForFunction(() => document.getElementById('checks').children.length > 0);
  return { page, problems };
}

function texts(page, selector) {
  return page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent));
}

test('the dashboard shows the figures of the printed report', async () => {
  const { page, problems } = await openDashboard(VIEWPORTS[0]);
  assert.equal(await page.title(), 'Zelvo Backup | Development preview');
  assert.equal(await page.textContent('#allowance'), size(report.allowance_bytes));
  assert.equal(await page.textContent('#allowance'), '16.0 MiB');
  assert.equal(await page.textContent('#contribution'), '48.0 MiB');
  assert.equal(await page.textContent('#used'), size(report.used_backup_bytes) + ' used across saved versions');
  assert.equal(await page.textContent('#online'), '4 / 5');

  assert.deepEqual(await texts(page, '#checks .row-label'), CHECK_LABELS);
  assert.deepEqual(await texts(page, '#checks .row > :last-child'), CHECK_LABELS.map(() => 'Passed'));
  assert.deepEqual(await texts(page, '#checks .pass'), CHECK_LABELS.map(() => 'Passed'));

  const peerNames = await texts(page, '#peers .row-label');
  assert.deepEqual(peerNames, ['Device 2', 'Device 3', 'Device 4', 'Device 5', 'Device 6']);
  const peerLines = await texts(page, '#peers .peer-line');
  const offline = report.offline_device - 2;
  assert.equal(peerLines[offline], 'Offline - test scenario');
  peerLines.forEach((line, i) => { if (i !== offline) assert.match(line, /^\d+\.\d (MiB|KiB) stored$/); });
  assert.equal(await page.locator('#peers .dot.offline').count(), 1);

  const rows = await page.$$eval('#snapshots tr', (trs) => trs.map((tr) =>
    Array.from(tr.children, (td) => td.textContent)));
  assert.equal(rows.length, report.snapshots.length);
  rows.forEach((row, i) => {
    const snapshot = report.snapshots[i];
    assert.deepEqual(row.slice(1), [String(snapshot.files), size(snapshot.bytes), snapshot.id.slice(0, 12)]);
    assert.ok(row[0].length > 0 && !row[0].includes('+00:00'), row[0]);
  });
  assert.match(await page.textContent('#checked'),
    /^Recovery checks completed .+\. Peer status refreshes every 5 seconds\.$/);
  assert.equal(await page.isHidden('#error'), true);
  assert.deepEqual(problems, []);
});

test('the layout fits desktop and phone widths', async () => {
  for (const viewport of VIEWPORTS) {
    const { page, problems } = await openDashboard(viewport);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${viewport.name} scrolls sideways by ${overflow} px`);
    // Nothing cut off, the saved-versions table included: it fits instead of scrolling.
    assert.deepEqual(await clippedElements(page), [], viewport.name);
    if (viewport.width > 700) {
      const reach = await sidebarReach(page);
      assert.ok(reach.pageHeight > reach.window, JSON.stringify(reach));
      assert.ok(reach.sidebarBottom >= reach.pageHeight - 1, `the sidebar ends early: ${JSON.stringify(reach)}`);
      assert.ok(reach.footTop >= 0 && reach.footBottom <= reach.window, `its foot is out of view: ${JSON.stringify(reach)}`);
    }
    assert.equal(await page.isVisible('.mark'), viewport.width > 700, viewport.name);
    // The desktop view as it first appears; the phone's whole page, which it scrolls through.
    await page.screenshot({ path: path.join(artefactFolder(), `dashboard-${viewport.name}.png`),
      fullPage: viewport.width <= 700 });
    assert.deepEqual(problems, []);
    await page.context().close();
  }
});

test('when the demo ends, the page says so and keeps the last figures', async () => {
  const { page } = await openDashboard(VIEWPORTS[0]);
  const ended = new Promise((resolve) => demo.child.once('exit', (code) => resolve(code)));
  demo.child.kill('SIGINT');
  assert.equal(await ended, 0);
  assert.equal(demo.errors(), '');
  await page.waitForFunction(() => !document.getElementById('error').hidden, null, { timeout: 15000 });
  assert.equal(await page.textContent('#error'), UNAVAILABLE);
  assert.equal(await page.textContent('#online'), '4 / 5');
  assert.equal(await page.textContent('#allowance'), '16.0 MiB');
  await page.screenshot({ path: path.join(artefactFolder(), 'dashboard-demo-ended.png') });
});
