// A real `vesk serve` for the browser tests: its own home and configuration folder, a free
// loopback port, no tavro on PATH (terminals open a plain shell) unless the caller points it
// at the fake one, and `vesk pair` run against the same state file.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const HOST = '127.0.0.1';
const START_TIMEOUT_MS = 30000;
const STOP_TIMEOUT_MS = 5000;
const PAIR_TIMEOUT_MS = 30000;
const START_ATTEMPTS = 3;  // a free port found here can be taken before the gateway binds it

// A port that was free a moment ago.
export async function freePort() {
  return await new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, HOST, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function makeTempDir(label) {
  return await fs.mkdtemp(path.join(os.tmpdir(), `vesk-browser-${label}-`));
}

export class Gateway {
  static started = [];  // every gateway of this run, for the failure report

  // vesk: path of the binary; home: a private folder; tls: HTTPS with the gateway's own
  // self-signed certificate, else plain HTTP (allowed on loopback only); env: more variables
  // for the gateway and `vesk pair` (a fake tavro's, say).
  constructor({ vesk, home, tls, env = {} }) {
    this.vesk = vesk;
    this.home = home;
    this.tls = tls;
    this.extraEnv = env;
    this.port = 0;
    this.child = null;
    this.output = '';
    this.log = '';  // the output of every start, kept for the failure report
    Gateway.started.push(this);
  }

  get scheme() { return this.tls ? 'https' : 'http'; }
  get origin() { return `${this.scheme}://${HOST}:${this.port}`; }
  get stateFile() { return path.join(this.home, 'cfg', 'tavro-mobile', 'state.json'); }

  // Nothing of the caller's environment reaches the gateway but what a shell and the
  // sanitizers need: the state, the shell and the configuration all live under `home`.
  env() {
    const env = {
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, 'cfg'),
      PATH: `${path.join(this.home, 'bin')}:/usr/bin:/bin`,
      SHELL: '/bin/bash',
      LANG: 'C.UTF-8',
      TMPDIR: process.env.TMPDIR || os.tmpdir(),
    };
    for (const key of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
      if (process.env[key]) env[key] = process.env[key];
    }
    return { ...env, ...this.extraEnv };
  }

  async prepare() {
    await fs.mkdir(path.join(this.home, 'bin'), { recursive: true });
    await fs.mkdir(path.join(this.home, 'cfg'), { recursive: true, mode: 0o700 });
  }

  // Starts the gateway, on `port` when given (a restart), else on a free port.
  async start(port) {
    await this.prepare();
    let lastError = null;
    for (let attempt = 0; attempt < (port ? 1 : START_ATTEMPTS); attempt++) {
      const chosen = port || await freePort();
      try {
        await this.startOn(chosen);
        return;
      } catch (err) {
        lastError = err;
      }
    }
    throw lastError;
  }

  async startOn(port) {
    const args = ['serve', '--bind', HOST, '--host', HOST, '--port', String(port)];
    if (!this.tls) args.push('--insecure');
    const child = spawn(this.vesk, args, { env: this.env(), stdio: ['ignore', 'pipe', 'pipe'] });
    this.child = child;
    this.port = port;
    this.output = '';
    const ready = new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        reject(new Error(`vesk serve did not start in ${START_TIMEOUT_MS} ms:\n${this.output}`));
      }, START_TIMEOUT_MS);
      const onData = (chunk) => {
        this.output += chunk.toString();
        this.log += chunk.toString();
        if (/^vesk listening on /m.test(this.output)) {
          clearTimeout(timer);
          resolve();
        }
      };
      child.stdout.on('data', onData);
      child.stderr.on('data', onData);
      child.once('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`vesk serve ended (${code ?? signal}) before listening:\n${this.output}`));
      });
      child.once('error', (err) => {
        clearTimeout(timer);
        reject(err);
      });
    });
    try {
      await ready;
    } catch (err) {
      await this.stop();
      throw err;
    }
  }

  // Ctrl-C, as a user stops it; killed when it does not end in time.
  async stop() {
    const child = this.child;
    this.child = null;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGINT');
    const timer = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS);
    await ended;
    clearTimeout(timer);
  }

  // `vesk pair`: the pairing link and the 8-digit code it prints.
  async pair() {
    const stdout = await new Promise((resolve, reject) => {
      execFile(this.vesk, ['pair'], { env: this.env(), timeout: PAIR_TIMEOUT_MS },
        (err, out, errOut) => {
          if (err) reject(new Error(`vesk pair failed: ${err.message}\n${out}\n${errOut}`));
          else resolve(out);
        });
    });
    const link = stdout.match(/(https?:\/\/\S+\/p\S*#\S+)/);
    const code = stdout.match(/^\s+(\d{4}) (\d{4})\s*$/m);
    if (!link || !code) throw new Error(`no pairing link or code in:\n${stdout}`);
    return { link: link[1], code: code[1] + code[2] };
  }

  // `vesk devices --revoke <id>`, from another process while the gateway runs.
  async revoke(id) {
    await new Promise((resolve, reject) => {
      execFile(this.vesk, ['devices', `--revoke=${id}`], { env: this.env(), timeout: PAIR_TIMEOUT_MS },
        (err, out, errOut) => {
          if (err) reject(new Error(`vesk devices --revoke failed: ${err.message}\n${out}\n${errOut}`));
          else resolve(out);
        });
    });
  }

  // The id of the device paired last.
  async lastDeviceId() {
    const { devices } = await this.readState();
    return devices[devices.length - 1].id;
  }

  async readState() {
    return JSON.parse(await fs.readFile(this.stateFile, 'utf8'));
  }
}
