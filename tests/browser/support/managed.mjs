// A real managed agent run by the zelvo binary against a given membership service: its own
// profile, a free control port, and its records read beside the page.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { binary } from './lab.mjs';

const START_LIMIT_MS = 30000;
const PLAIN_SECRETS_TAG = 'LOCAL-DEV1\n';
const STARTED = /running on port (\d+)\n[\s\S]*Profile: /;

export class ManagedAgent {
  constructor(folder, serviceOrigin) {
    this.folder = folder;
    this.serviceOrigin = serviceOrigin;
    this.process = null;
    this.port = 0;
  }

  get base() {
    return `http://127.0.0.1:${this.port}`;
  }

  get panelAddress() {
    return `${this.base}/#${this.token}`;
  }

  get token() {
    return this.secrets().control_token;
  }

  // On this platform secrets.bin is the plain envelope, readable by its owner only.
  secrets() {
    const envelope = readFileSync(path.join(this.folder, 'secrets.bin'), 'utf8');
    if (!envelope.startsWith(PLAIN_SECRETS_TAG)) throw new Error('Unexpected secrets envelope');
    return JSON.parse(envelope.slice(PLAIN_SECRETS_TAG.length));
  }

  config() {
    return JSON.parse(readFileSync(path.join(this.folder, 'config.json'), 'utf8'));
  }

  // Resolves once the runner has printed its two start lines.
  async start() {
    const child = spawn(binary(), ['managed', '--data', this.folder, '--port', '0',
      '--service', this.serviceOrigin], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.process = child;
    let output = '';
    let errors = '';
    child.stderr.on('data', (chunk) => { errors += chunk; });
    this.port = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('The managed agent did not start: ' + errors)),
        START_LIMIT_MS);
      child.stdout.on('data', (chunk) => {
        output += chunk;
        const match = STARTED.exec(output);
        if (match) {
          clearTimeout(timer);
          resolve(Number(match[1]));
        }
      });
      child.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`The managed agent ended with ${code}: ${errors}`));
      });
    });
    this.errors = () => errors;
  }

  async stop() {
    const child = this.process;
    if (!child || child.exitCode !== null) return;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGINT');
    await ended;
    this.process = null;
  }

  async status() {
    const answer = await fetch(`${this.base}/api/status`, {
      headers: { Authorization: `Bearer ${this.token}` },
    });
    if (!answer.ok) throw new Error(`Status answered ${answer.status}`);
    return answer.json();
  }

  // Polls the agent's own status until `holds` is true of it; the page is checked beside it.
  async waitForStatus(holds, what, limitMs = 60000) {
    const deadline = Date.now() + limitMs;
    for (;;) {
      const status = await this.status();
      if (holds(status)) return status;
      if (Date.now() > deadline) throw new Error(`${what}: not reached; last ${JSON.stringify(status)}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}
