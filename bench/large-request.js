#!/usr/bin/env node
'use strict';
// One client sends a very large request while another client of the same
// process makes round trips one at a time: the second one's latency shows
// whether the thread that runs every connection's I/O waits for the first
// one's data. The large request is sent from a worker thread (an environment
// of its own, sharing the addon's runtime), so that turning its text into
// bytes on its JavaScript thread holds up nothing of the measuring client.
//
//   VORN_IPC_NODE_DIR=build-release/vorn-ipc-node node bench/large-request.js
//        [--mib 50] [--rounds 3] [--build windows|macos]
//
// bench/run.sh builds the addon first and takes the same options after
// --large-request: bench/run.sh --large-request [--mib 50].
//
// The stand-in server reads frames of up to 16 MiB: a larger request is
// written while the server still reads and then closes that connection (the
// sender's call fails, its client reconnects); one of up to 16 MiB is
// answered. Either way the client's own work on the data is done in full.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

const OPTIONS = { protocolVersion: '1.0', clientId: 'bench', clientVersion: '1.0.0', features: ['bench'], tlsEnabled: true };

function connectedClient() {
  const { VornIpcClient } = require('../vorn-ipc-node');
  let resolveConnected;
  const connected = new Promise((resolve) => {
    resolveConnected = resolve;
  });
  const client = new VornIpcClient(OPTIONS, (event, payload) => {
    if (event === 'connection-state-changed' && JSON.parse(payload).status === 'connected') resolveConnected();
  });
  client.start();
  return { client, connected };
}

// The worker: sends one request of the given size each time it is asked.
async function sender() {
  const { client, connected } = connectedClient();
  await connected;
  // Small records, as a host's large payload would be made of.
  const record = '{"name":"item","value":12345.5,"tags":["a","b"],"ok":true}';
  const count = Math.ceil((workerData.mib * 1024 * 1024) / (record.length + 1));
  const text = `[${new Array(count).fill(record).join(',')}]`;
  parentPort.postMessage({ ready: true, bytes: text.length });
  parentPort.on('message', async (message) => {
    if (message === 'stop') {
      client.stop();
      process.exit(0);
    }
    const started = performance.timeOrigin + performance.now();
    let outcome;
    try {
      outcome = `resolved, ${(await client.sendRequest('large', text)).length} bytes`;
    } catch (e) {
      outcome = `rejected: ${e.message}`;
    }
    parentPort.postMessage({ started, ended: performance.timeOrigin + performance.now(), outcome });
  });
}

function parseArgs(argv) {
  const options = { mib: 50, rounds: 3, build: 'windows' };
  for (let i = 0; i < argv.length; i++) {
    const value = () => argv[++i];
    if (argv[i] === '--mib') options.mib = Number(value());
    else if (argv[i] === '--rounds') options.rounds = Number.parseInt(value(), 10);
    else if (argv[i] === '--build') options.build = value();
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return options;
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vl-'));
  process.env.VORN_EMU_ROOT = root;
  process.env.VORN_IPC_BUILD = options.build;
  const { StandInServerProcess } = require('../stand-in-server/control');
  const server = await StandInServerProcess.start({
    platform: options.build, root, tls: true, features: ['bench'], reportRequests: false,
  });
  const log = (text) => process.stderr.write(`large-request: ${text}\n`);
  const worker = new Worker(__filename, { workerData: { mib: options.mib } });
  const replies = [];
  worker.on('message', (message) => replies.shift()?.(message));
  const reply = () => new Promise((resolve) => replies.push(resolve));
  try {
    const { client, connected } = connectedClient();
    await connected;
    const ready = await reply();
    log(`request data of ${(ready.bytes / 1048576).toFixed(1)} MiB ready`);

    const now = () => performance.timeOrigin + performance.now();
    const samples = [];
    let running = true;
    const measuring = (async () => {
      while (running) {
        const t0 = now();
        await client.sendRequest('ping', '{"n":1}');
        samples.push([t0, now() - t0]);
      }
    })();
    const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

    const rows = [];
    for (let round = 0; round < options.rounds; round++) {
      await pause(1000);
      worker.postMessage('send');
      const { started, ended, outcome } = await reply();
      const during = samples.filter(([t0, ms]) => t0 + ms >= started && t0 <= ended).map(([, ms]) => ms);
      during.sort((a, b) => a - b);
      rows.push({ round, started, ended, callMs: ended - started, count: during.length, p50: percentile(during, 50),
        p99: percentile(during, 99), max: during[during.length - 1], outcome });
      log(`round ${round + 1}: ${outcome}`);
    }
    // The same client's round trips while no large call was running, for
    // the noise of the machine itself.
    const windows = rows.map((r) => [r.started, r.ended]);
    const idle = samples.filter(([t0, ms]) => windows.every(([s, e]) => t0 + ms < s || t0 > e)).map(([, ms]) => ms);
    idle.sort((a, b) => a - b);
    running = false;
    await measuring;
    client.stop();

    process.stdout.write(`\n${options.build} build, TLS 1.3, ${os.availableParallelism()} CPUs, `
      + `${options.mib} MiB request from a worker thread's client\n\n`);
    process.stdout.write('round  large call  round trips meanwhile  p50       p99       max\n');
    for (const r of rows) {
      process.stdout.write(`${String(r.round + 1).padEnd(5)}  ${`${r.callMs.toFixed(0)} ms`.padStart(10)}  `
        + `${String(r.count).padStart(20)}  ${`${r.p50.toFixed(2)} ms`.padStart(8)}  `
        + `${`${r.p99.toFixed(2)} ms`.padStart(8)}  ${`${r.max.toFixed(2)} ms`.padStart(8)}\n`);
    }
    process.stdout.write(`idle   ${''.padStart(10)}  ${String(idle.length).padStart(20)}  `
      + `${`${percentile(idle, 50).toFixed(2)} ms`.padStart(8)}  ${`${percentile(idle, 99).toFixed(2)} ms`.padStart(8)}  `
      + `${`${idle[idle.length - 1].toFixed(2)} ms`.padStart(8)}\n`);
  } finally {
    worker.postMessage('stop');
    await server.exit();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

if (isMainThread) {
  main().catch((err) => {
    process.stderr.write(`large-request: ${err.stack || err}\n`);
    process.exit(1);
  });
} else {
  sender();
}
