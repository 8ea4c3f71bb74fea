// A real six-agent lab run by the zelvo binary, and a headless Chromium to drive its panel.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = '/usr/bin/chromium';
export const GIB = 1073741824;
const START_LIMIT_MS = 30000;
const PLAIN_SECRETS_TAG = 'LOCAL-DEV1\n';

export function binary() {
  const program = process.env.ZELVO_BINARY;
  if (!program) throw new Error('ZELVO_BINARY names the zelvo program to test');
  return program;
}

// Screenshots and measurements are kept beside the build as test artefacts.
export function artefactFolder() {
  const folder = process.env.ZELVO_ARTEFACTS || path.join(tmpdir(), 'zelvo-browser-artefacts');
  mkdirSync(folder, { recursive: true });
  return folder;
}

export function temporaryFolder(prefix) {
  return mkdtempSync(path.join(tmpdir(), prefix));
}

export class Lab {
  constructor(folder) {
    this.folder = folder;
    this.process = null;
    this.port = 0;
  }

  get driven() {
    return path.join(this.folder, 'devices', '1');
  }

  get sampleFolder() {
    return path.join(this.folder, 'sample-documents');
  }

  get base() {
    return `http://127.0.0.1:${this.port}`;
  }

  // The panel's address as the runner gives it to the browser.
  get panelAddress() {
    return `${this.base}/#${this.token}`;
  }

  // On this platform secrets.bin is the plain envelope, readable by its owner only.
  get token() {
    const envelope = readFileSync(path.join(this.driven, 'secrets.bin'), 'utf8');
    if (!envelope.startsWith(PLAIN_SECRETS_TAG)) throw new Error('Unexpected secrets envelope');
    return JSON.parse(envelope.slice(PLAIN_SECRETS_TAG.length)).control_token;
  }

  // Without a port the lab reuses the control port it saved, so a restart keeps the address.
  async start(extra = []) {
    const child = spawn(binary(), ['lab', '--data', this.folder, ...extra], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.process = child;
    let output = '';
    let errors = '';
    child.stderr.on('data', (chunk) => { errors += chunk; });
    this.port = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('The lab did not start: ' + errors)),
        START_LIMIT_MS);
      child.stdout.on('data', (chunk) => {
        output += chunk;
        const match = /running on port (\d+)\n[\s\S]*Profile: /.exec(output);
        if (match) {
          clearTimeout(timer);
          resolve(Number(match[1]));
        }
      });
      child.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`The lab ended with ${code}: ${errors}`));
      });
    });
    this.output = output;
  }

  async stop() {
    const child = this.process;
    if (!child || child.exitCode !== null) return;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGINT');
    await ended;
    this.process = null;
  }

  // The agent's own answer, read beside the page to check what the page sent.
  async status() {
    const answer = await fetch(`${this.base}/api/status`, {
      headers: { Authorization: `Bearer ${this.token}` },
    });
    if (!answer.ok) throw new Error(`Status answered ${answer.status}`);
    return answer.json();
  }

  remove() {
    rmSync(this.folder, { recursive: true, force: true });
  }
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true });
}
