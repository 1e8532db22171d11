'use strict';
// What the tests share: both builds of the addon, valid options, and ways
// to wait for events.
const fs = require('node:fs');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');

const BUILD_DIR = process.env.VORN_IPC_NODE_DIR || path.join(__dirname, '..', '..', 'build', 'vorn-ipc-node');
const FILES = { windows: 'vorn_ipc_node.node', macos: 'libvorn_ipc_node.node' };
const BUILDS = Object.keys(FILES);

function addonPath(build) {
  return path.join(BUILD_DIR, FILES[build]);
}

function load(build) {
  return require(addonPath(build));
}

function options(overrides = {}) {
  return { protocolVersion: '1.0', clientId: 'test-client', clientVersion: '0.1.0', features: [], ...overrides };
}

function ignoreEvents() {}

// A client keeps the process running until it has been collected, so test
// files collect their dropped clients when they end.
v8.setFlagsFromString('--expose-gc');
const collectGarbage = vm.runInNewContext('gc');

// A fresh, short emulation root for this test process (socket paths are
// limited in length), used by the addon and the stand-in server alike.
function useFreshEmulationRoot() {
  const root = fs.mkdtempSync('/tmp/vn-');
  process.env.VORN_EMU_ROOT = root;
  return root;
}

const { StandInServerProcess } = require('../../stand-in-server/control');

// Records every event; `next(name, predicate)` waits for the first
// recorded event of that name (and payload) not yet taken.
class EventLog {
  constructor() {
    this.events = [];
    this.waiters = [];
    this.callback = (name, payload) => {
      this.events.push({ name, payload });
      this.waiters = this.waiters.filter((w) => !w.match());
    };
  }

  next(name, predicate = () => true, timeoutMs = 20000) {
    return new Promise((resolve, reject) => {
      const waiter = {
        match: () => {
          const found = this.events.find((e) => !e.taken && e.name === name && predicate(JSON.parse(e.payload)));
          if (!found) return false;
          found.taken = true;
          clearTimeout(waiter.timer);
          resolve(found);
          return true;
        },
      };
      if (waiter.match()) return;
      waiter.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`no ${name} event within ${timeoutMs} ms; got ${JSON.stringify(this.events)}`));
      }, timeoutMs);
      this.waiters.push(waiter);
    });
  }

  state(status, errorCode, timeoutMs) {
    return this.next('connection-state-changed', (p) => p.status === status && p.errorCode === errorCode, timeoutMs);
  }
}

module.exports = {
  BUILDS,
  addonPath,
  load,
  options,
  ignoreEvents,
  collectGarbage,
  useFreshEmulationRoot,
  StandInServerProcess,
  EventLog,
};

// Runs a script of fixtures/ in its own node process; resolves with its
// exit and the JSON lines it printed. `settle(child, lines)` may end it.
function runFixture(name, args, { env = {}, timeoutMs = 20000, onLine = () => {} } = {}) {
  const { spawn } = require('node:child_process');
  const readline = require('node:readline');
  const child = spawn(process.execPath, [path.join(__dirname, 'fixtures', name), ...args], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const parsed = JSON.parse(line);
    lines.push(parsed);
    onLine(parsed, child);
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`fixture ${name} did not end within ${timeoutMs} ms; printed ${JSON.stringify(lines)}`));
    }, timeoutMs);
    // 'close' comes once the output has ended too, so every line is read.
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, lines });
    });
  });
}

module.exports.runFixture = runFixture;
