'use strict';
// Starts the stand-in server as a separate process and drives it: commands go
// out as JSON lines and come back as promises; events are queued until a
// test waits for them, so none is missed between two awaits.
//
//   const { StandInServerProcess } = require('./stand-in-server/control');
//   const server = await StandInServerProcess.start({ platform: 'windows', root });
//   const { fingerprint } = await server.waitFor('bootstrap');
//   await server.waitFor('client-connected');
//   const response = await server.request('ping', { n: 1 });
//   await server.exit();

const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');

const emulation = require('./lib/emulation');

const CLI = path.join(__dirname, 'cli.js');
const DEFAULT_WAIT_MS = 10000;
const DEFAULT_COMMAND_MS = 20000;
const EXIT_WAIT_MS = 5000;

let linkCounter = 0;

// The client recognises the server by its executable, so the server runs from
// a hard link to node (a copy across file systems) under the expected name.
// A file there that is node already is kept: replacing it would leave a
// server that still runs from it with a deleted executable. Links are made
// with link(), which fails rather than replaces, so that two test processes
// sharing a root cannot swap the file under each other. The last server
// running from it removes it when it ends.
function prepareExecutable(platform, root) {
  const target = emulation.executablePath(platform, root);
  const node = fs.realpathSync(process.execPath);
  const nodeStat = fs.statSync(node);
  const isNode = () => {
    const stat = fs.statSync(target);
    return (stat.dev === nodeStat.dev && stat.ino === nodeStat.ino)
      || (stat.size === nodeStat.size && stat.mtimeMs === nodeStat.mtimeMs);
  };
  const dir = path.dirname(target);
  fs.mkdirSync(dir, { recursive: true });
  let source = node;
  let temp = null;
  try {
    for (;;) {
      try {
        fs.linkSync(source, target);
        return target;
      } catch (err) {
        if (err.code === 'EEXIST') {
          if (isNode()) return target;
          // Something else under that name: a stale copy of another node.
          fs.rmSync(target, { force: true });
        } else if ((err.code === 'EXDEV' || err.code === 'EPERM') && temp === null) {
          temp = path.join(dir, `.${path.basename(target)}.tmp-${process.pid}-${linkCounter++}`);
          fs.copyFileSync(node, temp);
          fs.chmodSync(temp, 0o755);
          fs.utimesSync(temp, nodeStat.atime, nodeStat.mtime);
          source = temp;
        } else {
          throw err;
        }
      }
    }
  } finally {
    if (temp !== null) fs.rmSync(temp, { force: true });
  }
}

function withTimeout(promise, ms, what, onTimeout) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => {
      if (onTimeout) onTimeout();
      reject(new Error(`stand-in server: ${what} did not happen within ${ms} ms`));
    }, ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

class StandInServerProcess extends EventEmitter {
  // options: platform ('windows' | 'macos'), root (default $VORN_EMU_ROOT or
  // /tmp/vorn-emu-<uid>), tls (default true), features, signed (default
  // true; false plays an unsigned server; an object is written as the
  // signature record), reportRequests (default true; off for benchmarks).
  // On Windows itself, `executable` names the server's executable as it is
  // (signed or not by the caller); no record of its signature is written.
  static async start(options = {}) {
    const native = process.platform === 'win32';
    // There is no emulation root on Windows; the server's files go to its temporary directory.
    const root = path.resolve(options.root || (native ? require('node:os').tmpdir() : emulation.defaultRoot()));
    const executable = native && options.executable ? options.executable : prepareExecutable(options.platform, root);
    const serverOptions = {
      ...options,
      root,
      executableHash: native ? null : options.executableHash || await emulation.executableHash(executable),
    };
    const server = new StandInServerProcess(executable, serverOptions);
    const ready = await withTimeout(server.waitFor('ready'), DEFAULT_COMMAND_MS, 'start',
      () => server.child.kill('SIGKILL'));
    server.info = ready;
    return server;
  }

  constructor(executable, options) {
    super();
    this.options = options;
    this.root = options.root;
    this.executable = executable;
    this.info = null;
    this.events = [];
    this.unclaimed = [];
    this.waiters = [];
    this.replies = new Map();
    this.nextId = 1;
    this.exited = null;

    const env = { ...process.env };
    delete env.NODE_TEST_CONTEXT;
    this.child = spawn(executable, [CLI, '--options', JSON.stringify(options)], {
      stdio: ['pipe', 'pipe', 'inherit'],
      env,
    });
    this.pid = this.child.pid;
    this.exitPromise = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exited = { code, signal };
        this.failAll(new Error(`stand-in server exited (${signal || `code ${code}`})`));
        resolve(this.exited);
      });
    });
    this.child.on('error', (err) => this.failAll(err));
    this.child.stdin.on('error', () => {});
    readline.createInterface({ input: this.child.stdout, crlfDelay: Infinity })
      .on('line', (line) => this.onLine(line));
  }

  get port() { return this.info && this.info.port; }
  get fingerprint() { return this.info && this.info.fingerprint; }
  get pipeName() { return this.info && this.info.pipeName; }

  onLine(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if ('reply' in message) {
      const pending = this.replies.get(message.reply);
      if (!pending) return;
      this.replies.delete(message.reply);
      if (message.ok) pending.resolve(message.result);
      else pending.reject(new Error(`stand-in server: ${message.error}`));
      return;
    }
    if (typeof message.event !== 'string') return;
    if (message.event === 'ready') this.info = message;
    this.events.push(message);
    this.emit('event', message);
    this.emit(message.event, message);
    const index = this.waiters.findIndex((w) => w.name === message.event && w.predicate(message));
    if (index >= 0) {
      const [waiter] = this.waiters.splice(index, 1);
      waiter.resolve(message);
    } else {
      this.unclaimed.push(message);
    }
  }

  failAll(err) {
    for (const pending of this.replies.values()) pending.reject(err);
    this.replies.clear();
    for (const waiter of this.waiters) waiter.reject(err);
    this.waiters = [];
  }

  // Resolves with the first event of that name (and matching the predicate)
  // that no earlier waitFor has taken, including events already received.
  waitFor(name, { predicate = () => true, timeoutMs = DEFAULT_WAIT_MS } = {}) {
    const index = this.unclaimed.findIndex((e) => e.event === name && predicate(e));
    if (index >= 0) return Promise.resolve(this.unclaimed.splice(index, 1)[0]);
    if (this.exited) return Promise.reject(new Error('stand-in server has exited'));
    let waiter;
    const waiting = new Promise((resolve, reject) => {
      waiter = { name, predicate, resolve, reject };
      this.waiters.push(waiter);
    });
    return withTimeout(waiting, timeoutMs, `event "${name}"`, () => {
      this.waiters = this.waiters.filter((w) => w !== waiter);
    });
  }

  // Forgets events received so far that no test has waited for.
  clearEvents() {
    this.unclaimed = [];
  }

  command(cmd, args = {}, { timeoutMs = DEFAULT_COMMAND_MS } = {}) {
    if (this.exited) return Promise.reject(new Error('stand-in server has exited'));
    const id = this.nextId++;
    const reply = new Promise((resolve, reject) => this.replies.set(id, { resolve, reject }));
    this.child.stdin.write(`${JSON.stringify({ ...args, id, cmd })}\n`);
    return withTimeout(reply, timeoutMs, `command "${cmd}"`, () => this.replies.delete(id));
  }

  async restart({ newCert = true, unpublish = true } = {}) {
    this.info = await this.command('restart', { newCert, unpublish });
    return this.info;
  }

  stop() { return this.command('stop'); }
  publish(overrides = {}) { return this.command('publish', overrides); }
  unpublish() { return this.command('unpublish'); }

  // A server request to the client; resolves with the client's response.
  request(action, data = null, { timeoutMs = DEFAULT_WAIT_MS } = {}) {
    return this.command('request', { action, data, timeoutMs }, { timeoutMs: timeoutMs + DEFAULT_COMMAND_MS });
  }

  // answer: {data} | {fail: text} | {silent: true}, optionally {delayMs};
  // null restores the default.
  script(action, answer) { return this.command('script', { action, answer: answer ?? null }); }
  // answer: {reply} | {body} | {silent: true}, optionally {delayMs}.
  scriptBootstrap(answer) { return this.command('script-bootstrap', { answer: answer ?? null }); }
  silent(mode = 'requests') { return this.command('silent', { mode }); }
  send({ message, body } = {}) { return this.command('send', { message, body }); }
  sendOversized(length) { return this.command('send-oversized', { length }); }
  sendMalformed(body) { return this.command('send-malformed', { body }); }
  // kind: stall-mid-frame, close-mid-frame, oversized, garbage,
  // invalid-message, unknown-id, duplicate; on: 'now' or 'response'.
  fault(kind, { on = 'now', action = null } = {}) { return this.command('fault', { kind, on, action }); }
  // count requests back to back to the client; resolves once all are written.
  flood(count, action = 'flood', data = null, { timeoutMs = 60000 } = {}) {
    return this.command('flood', { count, action, data }, { timeoutMs });
  }
  closeClient({ hard = false } = {}) { return this.command('close', { hard }); }
  status() { return this.command('status'); }

  // Stops the server (unpublishing it) and waits for the process to end.
  async exit() {
    if (!this.exited) {
      this.child.stdin.end(`${JSON.stringify({ id: this.nextId++, cmd: 'exit' })}\n`);
      try {
        await withTimeout(this.exitPromise, EXIT_WAIT_MS, 'exit');
      } catch {
        this.child.kill('SIGKILL');
      }
    }
    return this.exitPromise;
  }

  // Ends the process abruptly, leaving what it published behind, as a crash would.
  kill(signal = 'SIGKILL') {
    if (!this.exited) this.child.kill(signal);
    return this.exitPromise;
  }
}

module.exports = { StandInServerProcess, prepareExecutable };
