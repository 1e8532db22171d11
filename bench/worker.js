'use strict';
// One client under measurement, in a process of its own so that its memory
// and its JavaScript thread are its alone. bench.js forks it and sends one
// operation at a time over the IPC channel; each gets one reply.
//
//   node --expose-gc bench/worker.js addon|baseline   (with VORN_EMU_ROOT,
//   VORN_IPC_BUILD and the addon's build directory in the environment)

const { performance } = require('node:perf_hooks');
const { BaselineClient } = require('./lib/baseline-client');

const OPTIONS = { protocolVersion: '1.0', clientId: 'bench', clientVersion: '1.0.0', features: ['bench'] };

const now = () => performance.timeOrigin + performance.now();

// Both clients behind one face, doing the same JavaScript work a host does:
// data goes in as a value and comes back parsed; server requests arrive
// parsed. onConnected(time) fires at each "connected".
function addonClient(onRequest, onConnected) {
  const { VornIpcClient } = require('../vorn-ipc-node');
  const client = new VornIpcClient({ ...OPTIONS, tlsEnabled: true }, (event, payload) => {
    if (event === 'rpc-request') {
      onRequest(JSON.parse(payload));
    } else if (event === 'connection-state-changed' && JSON.parse(payload).status === 'connected') {
      onConnected(now());
    }
  });
  return {
    start: () => client.start(),
    stop: () => client.stop(),
    request: async (action, data) => JSON.parse(await client.sendRequest(action, JSON.stringify(data))),
  };
}

function baselineClient(onRequest, onConnected) {
  const client = new BaselineClient({
    ...OPTIONS,
    platform: process.env.VORN_IPC_BUILD || 'windows',
    root: process.env.VORN_EMU_ROOT,
  });
  client.on('request', onRequest);
  client.on('connected', onConnected);
  client.on('error', (err) => process.stderr.write(`baseline: ${err.message}\n`));
  return {
    start: () => client.start(),
    stop: () => client.stop(),
    request: (action, data) => client.request(action, data),
  };
}

let connectedWaiter = null;
let lastConnected = null;
let requestsWanted = 0;
let requestsSeen = 0;
let firstRequestAt = 0;
let requestsDone = null;

function onConnected(time) {
  lastConnected = time;
  if (connectedWaiter) {
    const waiter = connectedWaiter;
    connectedWaiter = null;
    waiter(time);
  }
}

function onRequest(message) {
  if (message.action !== 'flood' || requestsSeen >= requestsWanted) return;
  requestsSeen++;
  if (requestsSeen === 1) firstRequestAt = performance.now();
  if (requestsSeen === requestsWanted) requestsDone(performance.now());
}

const kind = process.argv[2];
const client = kind === 'addon' ? addonClient(onRequest, onConnected) : baselineClient(onRequest, onConnected);

function nextConnected() {
  return new Promise((resolve) => {
    connectedWaiter = resolve;
  });
}

// Sequential round trips; returns the sorted latencies in microseconds and
// the wall time of the whole run.
// Also the CPU time and the context switches of this whole process (every
// thread) per round trip: figures that a loaded machine disturbs less than
// the latencies.
async function roundTrips(count, payload) {
  const latencies = new Float64Array(count);
  const cpuBefore = process.cpuUsage();
  const usageBefore = process.resourceUsage();
  const started = performance.now();
  for (let i = 0; i < count; i++) {
    const t0 = performance.now();
    const response = await client.request('bench', payload);
    latencies[i] = (performance.now() - t0) * 1000;
    if (response.type !== 'response') throw new Error(`unexpected reply ${JSON.stringify(response)}`);
  }
  const elapsedMs = performance.now() - started;
  const cpu = process.cpuUsage(cpuBefore);
  const usage = process.resourceUsage();
  const switches = usage.voluntaryContextSwitches - usageBefore.voluntaryContextSwitches
    + usage.involuntaryContextSwitches - usageBefore.involuntaryContextSwitches;
  latencies.sort();
  return { latencies, elapsedMs, cpuUs: (cpu.user + cpu.system) / count, switches: switches / count };
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function rssMiB() {
  global.gc();
  global.gc();
  return process.memoryUsage().rss / (1024 * 1024);
}

const armed = { requests: null, connected: null };

const operations = {
  async connect() {
    const connected = lastConnected === null ? nextConnected() : Promise.resolve(lastConnected);
    client.start();
    return { connectedAt: await connected };
  },

  async rtt({ warmup, count, payload }) {
    await roundTrips(warmup, payload);
    const { latencies, elapsedMs, cpuUs, switches } = await roundTrips(count, payload);
    return {
      p50: percentile(latencies, 50),
      p99: percentile(latencies, 99),
      perSecond: (count / elapsedMs) * 1000,
      cpuUs,
      switches,
    };
  },

  // Arms the request counter; bench.js starts the flood once this replies.
  async armRequests({ count }) {
    requestsWanted = count;
    requestsSeen = 0;
    requestsDone = null;
    armed.requests = new Promise((resolve) => {
      requestsDone = resolve;
    }).then((lastAt) => ({ perSecond: ((count - 1) / (lastAt - firstRequestAt)) * 1000 }));
    return {};
  },

  requestsDone: () => armed.requests,

  // Arms for the next "connected" after this call.
  async armConnected() {
    armed.connected = nextConnected().then((connectedAt) => ({ connectedAt }));
    return {};
  },

  connected: () => armed.connected,

  // The same calls made all at once, then awaited together: the client
  // sends them one at a time all the same, so the time per call must not
  // grow with the number waiting behind the first.
  async queued({ count, payload }) {
    const started = performance.now();
    const pending = [];
    for (let i = 0; i < count; i++) pending.push(client.request('bench', payload));
    const responses = await Promise.all(pending);
    const elapsedMs = performance.now() - started;
    for (const response of responses) {
      if (response.type !== 'response') throw new Error(`unexpected reply ${JSON.stringify(response)}`);
    }
    const awaited = await roundTrips(count, payload);
    return { queuedUs: (elapsedMs * 1000) / count, awaitedUs: (awaited.elapsedMs * 1000) / count };
  },

  async memory({ count, payload }) {
    const before = rssMiB();
    await roundTrips(count, payload);
    const after = rssMiB();
    return { before, after };
  },

  async stop() {
    client.stop();
    setImmediate(() => process.exit(0));
    return {};
  },
};

process.on('message', async ({ op, args }) => {
  try {
    const result = await operations[op](args || {});
    process.send({ op, ok: true, result });
  } catch (err) {
    process.send({ op, ok: false, error: err.stack || String(err) });
  }
});
