#!/usr/bin/env node
'use strict';
// Measures the addon against a plain-JavaScript client on Node's tls module,
// both against the same stand-in server over pinned TLS 1.3 in the same run,
// and prints one table. Each client runs in a process of its own (worker.js),
// one after the other, so that neither's memory or event loop disturbs the
// other's figures.
//
//   node bench/bench.js [--build windows|macos] [--clients addon,baseline]
//        [--requests N] [--warmup N] [--events N] [--restarts N]
//        [--memory-requests N] [--queue-lengths N,N,...] [--json FILE]

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { fork } = require('node:child_process');

const { StandInServerProcess } = require('../stand-in-server/control');

const OP_TIMEOUT_MS = 120000;
const CONNECT_TIMEOUT_MS = 15000;

function parseArgs(argv) {
  const options = {
    build: 'windows',
    clients: ['addon', 'baseline'],
    requests: 20000,
    warmup: 2000,
    events: 100000,
    restarts: 15,
    memoryRequests: 100000,
    queueLengths: [1000, 10000, 100000],
    json: null,
  };
  const numbers = { '--requests': 'requests', '--warmup': 'warmup', '--events': 'events',
    '--restarts': 'restarts', '--memory-requests': 'memoryRequests' };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--build') options.build = value();
    else if (arg === '--clients') options.clients = value().split(',');
    else if (arg === '--json') options.json = value();
    else if (arg === '--queue-lengths') options.queueLengths = value().split(',').filter(Boolean).map(Number);
    else if (arg in numbers) options[numbers[arg]] = Number.parseInt(value(), 10);
    else throw new Error(`unknown argument ${arg}`);
  }
  if (options.build !== 'windows' && options.build !== 'macos') throw new Error('--build is windows or macos');
  for (const client of options.clients) {
    if (client !== 'addon' && client !== 'baseline') throw new Error(`unknown client ${client}`);
  }
  return options;
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// A forked worker.js; call(op, args) resolves with the worker's result.
class Worker {
  constructor(kind, env) {
    this.kind = kind;
    this.replies = [];
    this.child = fork(path.join(__dirname, 'worker.js'), [kind], {
      env,
      execArgv: ['--expose-gc'],
      stdio: ['ignore', 'inherit', 'inherit', 'ipc'],
    });
    this.child.on('message', (message) => {
      const waiter = this.replies.shift();
      if (!waiter) return;
      if (message.ok) waiter.resolve(message.result);
      else waiter.reject(new Error(`${kind} worker, ${message.op}: ${message.error}`));
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => {
      for (const waiter of this.replies.splice(0)) {
        waiter.reject(new Error(`${kind} worker exited (${signal || code})`));
      }
      resolve();
    }));
  }

  call(op, args = {}, timeoutMs = OP_TIMEOUT_MS) {
    const reply = new Promise((resolve, reject) => this.replies.push({ resolve, reject }));
    this.child.send({ op, args });
    return withTimeout(reply, timeoutMs, `${this.kind} ${op}`);
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      await this.call('stop').catch(() => {});
      await withTimeout(this.exited, 10000, `${this.kind} exit`).catch(() => this.child.kill('SIGKILL'));
    }
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// A request body of a typical size: a small object with a few fields.
const PAYLOAD = { op: 'get', path: '/settings/notes', flags: ['a', 'b'], n: 42 };

async function measure(kind, server, env, options, log) {
  const worker = new Worker(kind, env);
  try {
    log(`${kind}: connecting`);
    await worker.call('connect', {}, CONNECT_TIMEOUT_MS);

    log(`${kind}: ${options.requests} round trips (after ${options.warmup} to warm up)`);
    const rtt = await worker.call('rtt', { warmup: options.warmup, count: options.requests, payload: PAYLOAD });

    log(`${kind}: ${options.events} server requests`);
    await worker.call('armRequests', { count: options.events });
    const flooding = server.flood(options.events, 'flood', { n: 1 });
    const events = await worker.call('requestsDone');
    await flooding;

    log(`${kind}: ${options.restarts} server restarts`);
    const connectMs = [];
    for (let i = 0; i < options.restarts; i++) {
      await worker.call('armConnected');
      const info = await server.restart({ unpublish: false });
      const { connectedAt } = await worker.call('connected', {}, CONNECT_TIMEOUT_MS);
      connectMs.push(connectedAt - info.publishedAt);
    }

    log(`${kind}: memory over ${options.memoryRequests} requests`);
    const memory = await worker.call('memory', { count: options.memoryRequests, payload: PAYLOAD });

    const queued = [];
    for (const count of options.queueLengths) {
      log(`${kind}: ${count} calls queued at once, then awaited one at a time`);
      queued.push({ count, ...await worker.call('queued', { count, payload: PAYLOAD }, OP_TIMEOUT_MS * 10) });
    }

    return { rtt, events, connect: { median: median(connectMs), samples: connectMs }, memory, queued };
  } finally {
    await worker.stop();
  }
}

const fmt = {
  us: (v) => `${v.toFixed(1)} µs`,
  ms: (v) => `${v.toFixed(1)} ms`,
  rate: (v) => `${Math.round(v).toLocaleString('en-US')}/s`,
  mib: (v) => `${v.toFixed(1)} MiB`,
  count: (v) => v.toFixed(1),
};

function table(results, options) {
  const { addon, baseline } = results;
  const rows = [];
  // ratio: how many times the addon's figure is the baseline's.
  const row = (label, pick, format) => {
    const a = addon ? pick(addon) : null;
    const b = baseline ? pick(baseline) : null;
    const ratio = a !== null && b !== null && b !== 0 ? `${(a / b).toFixed(2)}x` : '';
    rows.push([label, a === null ? '' : format(a), b === null ? '' : format(b), ratio]);
  };
  row('round trip p50', (r) => r.rtt.p50, fmt.us);
  row('round trip p99', (r) => r.rtt.p99, fmt.us);
  row('requests per second (one at a time)', (r) => r.rtt.perSecond, fmt.rate);
  row('CPU time per round trip, client process', (r) => r.rtt.cpuUs, fmt.us);
  row('context switches per round trip', (r) => r.rtt.switches, fmt.count);
  row('server requests delivered per second', (r) => r.events.perSecond, fmt.rate);
  row(`published -> connected, median of ${options.restarts}`, (r) => r.connect.median, fmt.ms);
  row('resident memory before requests', (r) => r.memory.before, fmt.mib);
  row(`resident memory after ${options.memoryRequests.toLocaleString('en-US')} requests`,
    (r) => r.memory.after, fmt.mib);

  for (const [i, count] of options.queueLengths.entries()) {
    const calls = count.toLocaleString('en-US');
    row(`time per call, ${calls} made at once`, (r) => r.queued[i].queuedUs, fmt.us);
    row(`time per call, ${calls} awaited one at a time`, (r) => r.queued[i].awaitedUs, fmt.us);
  }

  const header = ['', 'addon', 'JS baseline', 'addon/baseline'];
  const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
  const line = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ');
  return [line(header), widths.map((w) => '-'.repeat(w)).join('  '), ...rows.map(line)].join('\n');
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const log = (text) => process.stderr.write(`bench: ${text}\n`);
  // Unix socket paths hold 107 bytes at most: keep the root short.
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vb-'));
  const env = { ...process.env, VORN_EMU_ROOT: root, VORN_IPC_BUILD: options.build };
  let server;
  try {
    server = await StandInServerProcess.start({
      platform: options.build, root, tls: true, features: ['bench'], reportRequests: false,
    });
    log(`stand-in server (${options.build}) on port ${server.port}`);
    const results = {};
    for (const kind of options.clients) {
      results[kind] = await measure(kind, server, env, options, log);
    }
    const text = table(results, options);
    process.stdout.write(`\n${options.build} build, TLS 1.3, ${os.availableParallelism()} CPUs, node ${process.version}\n\n`);
    process.stdout.write(`${text}\n\naddon/baseline: the addon's figure divided by the baseline's `
      + '(below 1 is better for times and memory, above 1 for rates).\n');
    if (options.json) {
      fs.writeFileSync(options.json, JSON.stringify({ options, results }, null, 2));
    }
  } finally {
    if (server) await server.exit();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((err) => {
  process.stderr.write(`bench: ${err.stack || err}\n`);
  process.exit(1);
});
