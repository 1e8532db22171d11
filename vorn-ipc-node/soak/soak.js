'use strict';
// A bounded soak of the whole client: the real addon against the stand-in
// server, which is killed and restarted on a new port every round while the
// host keeps sending requests and answering the server's, and which breaks
// its frames, its bootstrap and its registration in between. The host also
// stops and starts at random moments, creates and drops clients, and runs a
// client in a worker thread that it terminates.
//
//   node --expose-gc vorn-ipc-node/soak/soak.js [--rounds N] [--seed S]
//
// The build is VORN_IPC_BUILD's (windows by default); VORN_IPC_NODE_DIR
// names the directory of the builds. Exit status 0 only when every check
// held; the last line is a one-line summary.

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { setTimeout: sleep } = require('node:timers/promises');

const { StandInServerProcess } = require('../../stand-in-server/control');

// ---------------------------------------------------------------- settings

function parseArgs(argv) {
  const settings = { rounds: 1000, seed: 15 };
  for (let i = 0; i < argv.length; i++) {
    const value = () => Number(argv[++i]);
    if (argv[i] === '--rounds') settings.rounds = value();
    else if (argv[i] === '--seed') settings.seed = value();
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!Number.isInteger(settings.rounds) || settings.rounds < 1) throw new Error('--rounds must be a positive integer');
  return settings;
}

const settings = parseArgs(process.argv.slice(2));
// A sanitizer runtime preloaded into this node is for the addon only; the
// stand-in servers and helpers it starts run without it.
delete process.env.LD_PRELOAD;
const build = process.env.VORN_IPC_BUILD || 'windows';
const root = fs.mkdtempSync('/tmp/vsk-');
process.env.VORN_EMU_ROOT = root;
const { VornIpcClient } = require('../index.js');

// A stop must return within this long when the loop has nothing in hand
// but quick work; while a fault holds the loop it may take as long as the
// longest discovery event (three silent bootstrap attempts, or a request
// left to its time limit before the loop gets the connection).
const STOP_LIMIT_MS = 1000;
const STOP_LIMIT_HELD_MS = 30000;
// From a healthy server's publication to "connected": a request stranded on
// the dead connection can hold the connection for its 10 s first.
const RECONNECT_LIMIT_MS = 45000;
const SETTLE_LIMIT_MS = 60000;
const WORKER_END_LIMIT_MS = 20000;

// mulberry32: small, fast, and the same sequence for the same seed.
function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = prng(settings.seed);
const chance = (p) => random() < p;
const between = (lo, hi) => lo + Math.floor(random() * (hi - lo + 1));
const pick = (items) => items[Math.floor(random() * items.length)];

function weighted(table) {
  const total = table.reduce((sum, [, weight]) => sum + weight, 0);
  let r = random() * total;
  for (const [value, weight] of table) {
    r -= weight;
    if (r < 0) return value;
  }
  return table[table.length - 1][0];
}

// ---------------------------------------------------------------- checks

const failures = [];
function fail(round, text) {
  failures.push(`round ${round}: ${text}`);
  process.stderr.write(`soak: FAIL round ${round}: ${text}\n`);
}

const STATUSES = new Set(['connecting', 'connected']);
const ERROR_CODES = new Set(['bootstrap_failed', 'connection_failed', 'handshake_failed', 'service_not_found']);

// What is wrong with an event the callback received, or null.
function eventFault(name, payload, extra) {
  if (extra !== undefined) return `${name}: a third argument`;
  if (typeof name !== 'string' || typeof payload !== 'string') return 'name and payload must be strings';
  let value;
  try {
    value = JSON.parse(payload);
  } catch {
    return `${name}: payload is not JSON: ${payload}`;
  }
  const keys = value !== null && typeof value === 'object' ? Object.keys(value).join(',') : null;
  switch (name) {
    case 'connection-state-changed':
      if (value.status === 'failed') {
        return keys === 'errorCode,status' && ERROR_CODES.has(value.errorCode) ? null : `bad state ${payload}`;
      }
      return keys === 'status' && STATUSES.has(value.status) ? null : `bad state ${payload}`;
    case 'rpc-connected':
    case 'rpc-disconnected':
      return payload === '{}' ? null : `${name} with ${payload}`;
    case 'rpc-request':
      return keys === 'action,data,id,type' && value.type === 'request' && typeof value.id === 'string'
        && typeof value.action === 'string' ? null : `bad rpc-request ${payload}`;
    default:
      return `unknown event ${name}`;
  }
}

function stateTextFault(text) {
  if (typeof text !== 'string') return 'state is not a string';
  if (text === '{"status":"connecting"}' || text === '{"status":"connected"}') return null;
  const match = /^\{"status":"failed","errorCode":"([a-z_]+)"\}$/.exec(text);
  return match && ERROR_CODES.has(match[1]) ? null : `bad state text ${text}`;
}

// Every promise the soak is handed, until it settles.
class Promises {
  constructor() {
    this.pending = new Set();
    this.issued = 0;
    this.resolved = 0;
    this.rejected = 0;
    this.rejections = new Map();
    this.onEmpty = [];
  }

  track(promise, what, round) {
    const entry = { what, round };
    this.pending.add(entry);
    this.issued++;
    const done = () => {
      this.pending.delete(entry);
      if (this.pending.size === 0) for (const wake of this.onEmpty.splice(0)) wake();
    };
    promise.then(() => {
      this.resolved++;
      done();
    }, (err) => {
      this.rejected++;
      if (!(err instanceof Error) || typeof err.message !== 'string' || typeof err.code !== 'string') {
        fail(round, `${what} rejected with something other than an Error with a code: ${String(err)}`);
      } else {
        const key = `${err.code}: ${err.message.replace(/[0-9a-f-]{36}|: .*$/g, '')}`;
        this.rejections.set(key, (this.rejections.get(key) || 0) + 1);
      }
      done();
    });
    return promise;
  }

  // Resolves true once nothing is pending, false at the limit.
  async allSettled(limitMs) {
    if (this.pending.size === 0) return true;
    const ac = new AbortController();
    const empty = new Promise((resolve) => this.onEmpty.push(resolve));
    const result = await Promise.race([empty.then(() => true),
      sleep(limitMs, false, { signal: ac.signal }).catch(() => false)]);
    ac.abort();
    return result;
  }
}

const promises = new Promises();

// Events of one client, with waits on them.
class EventLog {
  constructor(label) {
    this.label = label;
    this.events = [];
    this.waiters = [];
    this.round = 0;
    this.stopped = false;
    this.quietSince = Infinity;
    this.onRequest = null;
    this.callback = (name, payload, extra) => {
      const problem = eventFault(name, payload, extra);
      if (problem) fail(this.round, `${this.label}: ${problem}`);
      if (this.stopped && performance.now() > this.quietSince) {
        fail(this.round, `${this.label}: event ${name} ${payload} after stop`);
      }
      this.events.push({ name, payload, at: performance.now() });
      if (name === 'rpc-request' && this.onRequest && !problem) this.onRequest(JSON.parse(payload));
      this.waiters = this.waiters.filter((w) => !w());
    };
  }

  // The first event from index `from` on that satisfies `test`; null at the limit.
  async find(from, test, limitMs) {
    const look = () => {
      for (let i = from; i < this.events.length; i++) if (test(this.events[i])) return this.events[i];
      return null;
    };
    const found = look();
    if (found || limitMs <= 0) return found;
    const ac = new AbortController();
    const seen = new Promise((resolve) => {
      this.waiters.push(() => {
        const event = look();
        if (event) resolve(event);
        return event !== null;
      });
    });
    const result = await Promise.race([seen, sleep(limitMs, null, { signal: ac.signal }).catch(() => null)]);
    ac.abort();
    return result;
  }

  state(from, status, code, limitMs) {
    const payload = code ? `{"errorCode":"${code}","status":"${status}"}` : `{"status":"${status}"}`;
    return this.find(from, (e) => e.name === 'connection-state-changed' && e.payload === payload, limitMs);
  }
}

// ---------------------------------------------------------------- the host

const clientOptions = (id) => ({ protocolVersion: '1.0', clientId: id, clientVersion: '0.1.0', features: ['soak'] });

const hostLog = new EventLog('host');
const host = new VornIpcClient(clientOptions('soak-host'), hostLog.callback);
let hostStarted = false;
const stopTimes = { quick: [], held: [] };

// Answers every server request, as a host does.
hostLog.onRequest = (request) => {
  const data = JSON.stringify({ by: 'host', echo: request.data });
  promises.track(host.sendResponse(request.id, request.action, data), 'sendResponse', hostLog.round);
};

function startHost() {
  hostLog.stopped = false;
  hostLog.quietSince = Infinity;
  host.start();
  hostStarted = true;
}

// Stops the host and checks how long that took; events queued before the
// stop returned are still delivered, after that none may come.
async function stopHost(round, held) {
  const started = performance.now();
  host.stop();
  const took = performance.now() - started;
  hostStarted = false;
  hostLog.stopped = true;
  (held ? stopTimes.held : stopTimes.quick).push(took);
  const limit = held ? STOP_LIMIT_HELD_MS : STOP_LIMIT_MS;
  if (took > limit) fail(round, `stop took ${took.toFixed(0)} ms (limit ${limit} ms)`);
  await new Promise((resolve) => setImmediate(resolve));
  await sleep(20);
  await new Promise((resolve) => setImmediate(resolve));
  hostLog.quietSince = performance.now();
}

// The host's own requests, one after another with short pauses, for as long
// as the soak runs.
let pumping = true;
let requestCounter = 0;
async function requestPump() {
  while (pumping) {
    const n = ++requestCounter;
    const round = hostLog.round;
    try {
      const text = await promises.track(host.sendRequest('work', JSON.stringify({ n })), 'sendRequest', round);
      const response = JSON.parse(text);
      if (Object.keys(response).join(',') !== 'id,action,type,data' || response.type !== 'response') {
        fail(round, `bad response ${text}`);
      }
    } catch {
      // Rejections are counted by the tracker; faults make them expected.
    }
    await sleep(between(5, 40));
  }
}

// ---------------------------------------------------------------- the server

let server = null;
let restarts = 0;

async function startServer(bootstrap) {
  const options = { platform: build, root, tls: true, features: ['soak'] };
  if (bootstrap) options.bootstrap = bootstrap;
  server = await StandInServerProcess.start(options);
  server.child.stdout.on('error', () => {});
  return server;
}

// The server's requests to whichever client is connected last, while the
// round is disturbed; failures are expected then.
function askServer(round) {
  const current = server;
  if (!current || current.exited) return null;
  const n = between(1, 1e6);
  return current.request('ask', { n }, { timeoutMs: 10000 }).then((response) => ({ response, n }),
    () => null);
}

// ---------------------------------------------------------------- extras

const extras = new Set();
const extraCounts = { made: 0, collected: 0, started: 0 };
const collected = new FinalizationRegistry(() => { extraCounts.collected++; });

// The events of a dropped client, answering the server through a weak
// reference: a callback that held its client (also through a closure's
// shared scope) would keep it from ever being collected.
function extraLog(round, ref) {
  const log = new EventLog('extra');
  log.round = round;
  log.onRequest = (request) => {
    const answering = ref.client?.deref()?.sendResponse(request.id, request.action,
      JSON.stringify({ by: 'extra', echo: request.data }));
    if (answering) promises.track(answering, 'extra sendResponse', round).catch(() => {});
  };
  return log;
}

// A client made and dropped: sometimes started, sometimes asked something,
// sometimes stopped first, usually just let go.
function extraClient(round) {
  const start = chance(0.7);
  const ask = chance(0.5);
  const stop = chance(0.3);
  const keepMs = between(0, 400);
  const ref = { client: null };
  const log = extraLog(round, ref);
  let client = new VornIpcClient({ ...clientOptions(`soak-extra-${round}`), tlsEnabled: chance(0.8) }, log.callback);
  ref.client = new WeakRef(client);
  extraCounts.made++;
  if (start) extraCounts.started++;
  collected.register(client, null);
  if (start) client.start();
  if (ask) promises.track(client.sendRequest('extra', '{"x":1}'), 'extra sendRequest', round).catch(() => {});
  promises.track(client.getConnectionState(), 'extra getConnectionState', round).then((text) => {
    const problem = stateTextFault(text);
    if (problem) fail(round, `extra: ${problem}`);
  }, () => {});
  const entry = { client };
  client = null;
  extras.add(entry);
  setTimeout(() => {
    if (stop) entry.client.stop();
    entry.client = null;
    extras.delete(entry);
  }, keepMs);
}

let workersRun = 0;
// A worker thread with a client of its own, terminated at a random moment.
async function workerClient(round) {
  const worker = new Worker(path.join(__dirname, 'worker.js'), {
    workerData: { round },
    env: { ...process.env },
  });
  workersRun++;
  worker.on('error', (err) => fail(round, `worker: ${err.message}`));
  worker.on('message', (message) => {
    if (message.problem) fail(round, `worker: ${message.problem}`);
  });
  await sleep(between(20, 900));
  const ended = worker.terminate();
  const limit = sleep(WORKER_END_LIMIT_MS, 'limit');
  if (await Promise.race([ended, limit]) === 'limit') fail(round, 'a terminated worker did not end');
}

// ---------------------------------------------------------------- resources

function countEntries(dir) {
  try {
    return fs.readdirSync(dir).length;
  } catch {
    return -1;
  }
}

const samples = [];
function sample(round) {
  if (global.gc) global.gc();
  samples.push({
    round,
    rss: process.memoryUsage.rss(),
    fds: countEntries('/proc/self/fd'),
    threads: countEntries('/proc/self/task'),
  });
}

function median(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : 0;
}

// First and last tenth of the samples (one sample each at least).
function tenths() {
  const size = Math.max(1, Math.floor(samples.length / 10));
  return [samples.slice(0, size), samples.slice(-size)];
}

function checkResources() {
  if (samples.length < 2) return null;
  const [first, last] = tenths();
  const of = (list, key) => median(list.map((s) => s[key]));
  const figures = {
    rssStart: of(first, 'rss'), rssEnd: of(last, 'rss'),
    fdsStart: of(first, 'fds'), fdsEnd: of(last, 'fds'),
    threadsStart: of(first, 'threads'), threadsEnd: of(last, 'threads'),
  };
  // Some slack for what a client dropped in the last round may still hold
  // while its loop winds down; a leak per round outgrows it.
  if (figures.rssEnd > figures.rssStart * 1.25 + 32 * 1024 * 1024) {
    fail('end', `resident memory grew from ${mib(figures.rssStart)} to ${mib(figures.rssEnd)}`);
  }
  if (figures.fdsEnd > figures.fdsStart + 16) fail('end', `fds grew from ${figures.fdsStart} to ${figures.fdsEnd}`);
  if (figures.threadsEnd > figures.threadsStart + 24) {
    fail('end', `threads grew from ${figures.threadsStart} to ${figures.threadsEnd}`);
  }
  return figures;
}

function mib(bytes) {
  return `${(bytes / 1048576).toFixed(1)} MiB`;
}

// ---------------------------------------------------------------- a round

const RPC_FAULTS = ['stall-mid-frame', 'close-mid-frame', 'oversized', 'garbage', 'invalid-message', 'unknown-id',
  'duplicate'];
const BOOTSTRAP_FAULTS = {
  slow: { delayMs: 300 },
  close: { close: true },
  garbage: { body: 'not a fingerprint' },
  silent: { silent: true },
};
const scenarioCounts = new Map();
let lastScenario = null;

function chooseScenario() {
  return weighted([
    ['plain', 3],
    ['rpc', 7],
    ['bootstrap', 2],
    ['registration', 2],
  ]);
}

// The dead pid of a process that has come and gone.
function deadPid() {
  return spawnSync('true').pid;
}

// Waits until the host is connected to the server that runs now: the
// server saw it connect, and the host reported "connected" since `from`.
async function awaitReconnect(round, from, why) {
  const started = performance.now();
  const connected = await hostLog.state(from, 'connected', null, RECONNECT_LIMIT_MS);
  if (!connected) {
    fail(round, `no "connected" within ${RECONNECT_LIMIT_MS} ms after ${why}; events ${JSON.stringify(
      hostLog.events.slice(from).map((e) => `${e.name} ${e.payload}`))}`);
    return -1;
  }
  // The server that runs now saw a client come in.
  try {
    await server.waitFor('client-connected', { timeoutMs: RECONNECT_LIMIT_MS });
  } catch {
    fail(round, `the server saw no client after ${why}`);
    return -1;
  }
  reconnectTimes.push(performance.now() - started);
  return hostLog.events.indexOf(connected);
}
const reconnectTimes = [];

// Once the server is healthy and the host connected: a request of the host
// goes through, and a request of the server is answered.
async function checkHealthy(round) {
  const problems = [];
  const text = await promises.track(host.sendRequest('check', JSON.stringify({ round })), 'check', round)
    .catch((err) => err);
  if (text instanceof Error) {
    problems.push(`a request on a healthy connection failed: ${text.message}`);
  } else if (JSON.parse(text).data.data.round !== round) {
    problems.push(`the check request came back with ${text}`);
  }
  // The latest client gets the server's request; a dropped client that
  // is collected meanwhile takes its connection with it, so one more try
  // goes to the next.
  let asked = null;
  for (let attempt = 0; attempt < 3 && !asked; attempt++) asked = await askServer(round);
  if (!asked) problems.push('a server request on a healthy connection went unanswered');
  else if (asked.response.data.echo.n !== asked.n) problems.push(`a server request was answered with ${JSON.stringify(asked.response)}`);
  const state = await promises.track(host.getConnectionState(), 'getConnectionState', round);
  if (state !== '{"status":"connected"}') problems.push(`healthy but the state reads ${state}`);
  return problems;
}

// Reconnected, and then healthy. The "connected" of a connection to the
// server just killed can still arrive after the kill; the loop takes up the
// new server once the request left on the dead connection has run out, and
// reports "connecting" first. Such a round waits for the next "connected".
let lateConnects = 0;
async function reconnectedAndHealthy(round, from, why) {
  for (let attempt = 0; attempt < 3; attempt++) {
    const at = await awaitReconnect(round, from, why);
    if (at < 0) return false;
    const problems = await checkHealthy(round);
    if (problems.length === 0) return true;
    const later = hostLog.events.findIndex((e, i) => i > at && e.name === 'connection-state-changed');
    if (later < 0) {
      for (const problem of problems) fail(round, problem);
      return false;
    }
    lateConnects++;
    from = later;
  }
  fail(round, `not healthy after three reconnects (${why})`);
  return false;
}

async function runRound(round) {
  hostLog.round = round;
  const scenario = chooseScenario();
  lastScenario = scenario;
  scenarioCounts.set(scenario, (scenarioCounts.get(scenario) || 0) + 1);
  const asking = [];
  const askTimer = setInterval(() => {
    const asked = askServer(round);
    if (asked) asking.push(asked);
    promises.track(host.getConnectionState(), 'getConnectionState', round).then((text) => {
      const problem = stateTextFault(text);
      if (problem) fail(round, problem);
    }, () => {});
  }, between(20, 60));

  // Disturbances before the kill.
  if (chance(0.25)) extraClient(round);
  if (chance(0.08)) extraClient(round);
  const working = chance(0.06) ? workerClient(round) : null;
  await sleep(between(0, 60));

  if (scenario === 'rpc') {
    const kind = pick(RPC_FAULTS);
    const on = kind === 'duplicate' || chance(0.5) ? 'response' : 'now';
    await server.fault(kind, { on, action: on === 'response' ? 'work' : null }).catch(() => {});
    await sleep(between(10, 150));
  } else if (scenario === 'registration') {
    const override = pick([{ pid: deadPid() }, { pid: process.pid }, { port: 0 }]);
    await server.publish(override).catch((err) => fail(round, `publish: ${err.message}`));
    await sleep(between(20, 200));
  }

  // Stop and start at a random moment of the disturbance.
  if (chance(0.12) && hostStarted) {
    await sleep(between(0, 50));
    await stopHost(round, true);
    await sleep(between(0, 100));
    startHost();
  }

  // The kill, mid-request: the server holds back its answer to the host's
  // next request, takes it, and dies. (A connection already broken may
  // bring no request; the kill comes all the same.)
  server.clearEvents();
  await server.script('work', { delayMs: 5000 }).catch(() => {});
  await server.waitFor('request', { predicate: (e) => e.message.action === 'work', timeoutMs: 3000 })
    .catch(() => {});
  await server.kill('SIGKILL');
  const before = hostLog.events.length;
  server = null;
  restarts++;
  await sleep(between(0, 80));

  let bootstrapFault = null;
  if (scenario === 'bootstrap') {
    bootstrapFault = weighted([['slow', 3], ['close', 3], ['garbage', 3], ['silent', 1]]);
  }
  await startServer(bootstrapFault ? BOOTSTRAP_FAULTS[bootstrapFault] : null);
  let from = before;
  if (bootstrapFault && bootstrapFault !== 'slow') {
    const failed = await hostLog.state(before, 'failed', 'bootstrap_failed', RECONNECT_LIMIT_MS);
    if (!failed) fail(round, `the ${bootstrapFault} bootstrap did not end in "bootstrap_failed"`);
    from = hostLog.events.length;
    await server.scriptBootstrap(null);
    await server.restart();
    restarts++;
  }
  clearInterval(askTimer);
  if (!(await reconnectedAndHealthy(round, from,
    `restart (${scenario}${bootstrapFault ? ` ${bootstrapFault}` : ''})`))) {
    return false;
  }

  // Healthy: a stop now has nothing long in hand.
  if (chance(0.15)) {
    await sleep(between(0, 30));
    await stopHost(round, false);
    await sleep(between(50, 250));
    const restartedAt = hostLog.events.length;
    startHost();
    if (!(await reconnectedAndHealthy(round, restartedAt, 'stop and start'))) return false;
  }

  await Promise.all(asking);
  if (working) await working;
  if (!(await promises.allSettled(SETTLE_LIMIT_MS))) {
    fail(round, `promises left unsettled: ${[...promises.pending].map((p) => `${p.what} (round ${p.round})`).join(', ')}`);
    return false;
  }
  sample(round);
  return true;
}

// ---------------------------------------------------------------- the run

async function main() {
  const began = performance.now();
  await startServer(null);
  startHost();
  if (!(await reconnectedAndHealthy(0, 0, 'the first start'))) throw new Error('the host never connected');
  const pump = requestPump();
  sample(0);

  let completed = 0;
  for (let round = 1; round <= settings.rounds; round++) {
    const roundBegan = performance.now();
    const ok = await runRound(round);
    if (process.env.SOAK_VERBOSE) {
      const last = samples[samples.length - 1];
      process.stdout.write(`soak: round ${round} ${lastScenario} ${(performance.now() - roundBegan).toFixed(0)} ms, `
        + `threads ${last.threads}, fds ${last.fds}, extras ${JSON.stringify(extraCounts)}\n`);
    }
    if (!ok) break;
    completed = round;
    if (round % 10 === 0 || round === settings.rounds) {
      const last = samples[samples.length - 1];
      process.stdout.write(`soak: round ${round}/${settings.rounds}, ${restarts} restarts, rss ${mib(last.rss)}, `
        + `fds ${last.fds}, threads ${last.threads}, ${failures.length} failures\n`);
    }
  }

  pumping = false;
  await pump;
  await stopHost('end', false);
  // Dropped clients are collected and their loops end with them.
  for (let i = 0; i < 3 && global.gc; i++) {
    global.gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
  if (!(await promises.allSettled(SETTLE_LIMIT_MS))) {
    fail('end', `promises left unsettled: ${[...promises.pending].map((p) => p.what).join(', ')}`);
  }
  const figures = checkResources();
  await server?.exit();

  const seconds = ((performance.now() - began) / 1000).toFixed(0);
  const quickMax = Math.max(0, ...stopTimes.quick);
  const heldMax = Math.max(0, ...stopTimes.held);
  process.stdout.write(`soak: scenarios ${JSON.stringify(Object.fromEntries(scenarioCounts))}, workers ${workersRun}\n`);
  process.stdout.write(`soak: promises ${promises.issued} (resolved ${promises.resolved}, rejected ${promises.rejected}); `
    + `rejections ${JSON.stringify(Object.fromEntries(promises.rejections))}\n`);
  process.stdout.write(`soak: stops ${stopTimes.quick.length} quick (max ${quickMax.toFixed(1)} ms), `
    + `${stopTimes.held.length} while disturbed (max ${heldMax.toFixed(1)} ms); `
    + `reconnect max ${Math.max(0, ...reconnectTimes).toFixed(0)} ms; `
    + `${lateConnects} times "connected" came late from the connection the kill had ended\n`);
  const ok = failures.length === 0 && completed === settings.rounds;
  const memory = figures ? `rss ${mib(figures.rssStart)} -> ${mib(figures.rssEnd)}, fds ${figures.fdsStart} -> `
    + `${figures.fdsEnd}, threads ${figures.threadsStart} -> ${figures.threadsEnd}` : 'no samples';
  process.stdout.write(`soak ${ok ? 'PASSED' : 'FAILED'}: ${build} build, seed ${settings.seed}, `
    + `${completed}/${settings.rounds} rounds, ${restarts} restarts, slowest stop ${quickMax.toFixed(1)} ms `
    + `(${heldMax.toFixed(1)} ms while a fault held the loop), ${memory}, ${failures.length} failures, ${seconds} s\n`);
  return ok;
}

main().then((ok) => {
  fs.rmSync(root, { recursive: true, force: true });
  process.exit(ok ? 0 : 1);
}, (err) => {
  process.stderr.write(`soak: ${err.stack || err}\n`);
  server?.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
  process.stdout.write(`soak FAILED: ${err.message}\n`);
  process.exit(1);
});
