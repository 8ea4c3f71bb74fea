// A real zelvo-service on a SQLite file of its own, its operator commands, and a device of the
// test's own that speaks the device API with an Ed25519 key made here.
import { execFile, spawn } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import path from 'node:path';
import { promisify } from 'node:util';

const START_LIMIT_MS = 30000;
const LISTENING = /Zelvo Backup service listening on (http:\/\/127\.0\.0\.1:(\d+))\n/;

export function serviceBinary() {
  const program = process.env.ZELVO_SERVICE_BINARY;
  if (!program) throw new Error('ZELVO_SERVICE_BINARY names the zelvo-service program to test');
  return program;
}

export class Service {
  constructor(folder) {
    this.database = 'sqlite:' + path.join(folder, 'service.sqlite3');
    this.process = null;
    this.base = '';
    this.port = 0;
  }

  // Serves on a free loopback port; resolves once the service names its address.
  async start(extra = []) {
    const child = spawn(serviceBinary(),
      ['serve', '--database', this.database, '--listen', '127.0.0.1:0', ...extra],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    this.process = child;
    let output = '';
    let errors = '';
    child.stderr.on('data', (chunk) => { errors += chunk; });
    const address = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('The service did not start: ' + errors)),
        START_LIMIT_MS);
      child.stdout.on('data', (chunk) => {
        output += chunk;
        const match = LISTENING.exec(output);
        if (match) {
          clearTimeout(timer);
          resolve(match);
        }
      });
      child.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`The service ended with ${code}: ${errors}`));
      });
    });
    this.base = address[1];
    this.port = Number(address[2]);
    this.errors = () => errors;
  }

  // Stops it as an operator does and resolves with its exit code.
  async stop() {
    const child = this.process;
    if (!child || child.exitCode !== null) return child?.exitCode;
    const ended = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
    child.kill('SIGTERM');
    this.process = null;
    return ended;
  }

  // An operator command on the same database, its JSON answer parsed.
  async command(...args) {
    const { stdout } = await promisify(execFile)(serviceBinary(), [...args, '--database', this.database]);
    return JSON.parse(stdout);
  }

  async call(route, body, credential) {
    const headers = { 'Content-Type': 'application/json' };
    if (credential) headers.Authorization = `Bearer ${credential}`;
    const answer = await fetch(this.base + route, { method: 'POST', headers, body: JSON.stringify(body) });
    return { status: answer.status, body: await answer.json() };
  }
}

// A computer with a fresh Ed25519 key; its public key goes out as standard Base64 of the raw
// 32 bytes.
export class TestDevice {
  constructor(service, name) {
    this.service = service;
    this.name = name;
    const { publicKey } = generateKeyPairSync('ed25519');
    this.publicKey = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('base64');
    this.credential = null;
  }

  async enrol(code) {
    const answer = await this.service.call('/api/device/enrol',
      { code, name: this.name, public_key: this.publicKey, version: '0.3.3' });
    if (answer.status === 200) {
      this.credential = answer.body.credential;
      this.id = answer.body.device_id;
    }
    return answer;
  }

  heartbeat(figures) {
    return this.service.call('/api/device/heartbeat', { version: '0.3.3', ...figures }, this.credential);
  }
}
