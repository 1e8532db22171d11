'use strict';
// A bounded soak of the whole client: the real addon against the stand-in
// server, which is killed and restarted on a new port every round while the
// host keeps sending requests and answering the server's, and which breaks
// its frames, its bootstrap and its registration in between. The host also
// stops and starts at random moments, creates and drops clients, and runs a
// client in a worker thread that it terminates.
//
//   node --expose-gc vorn-ipc-node/soak/soak.js [--rounds N] [--seed S] [--faults kind,...]
//
// The build is VORN_IPC_BUILD's (windows by default); VORN_IPC_NODE_DIR
// names the directory of the builds. Exit status 0 only when every check
// held; the last line is a one-line summary.

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { isDeepStrictEqual } = require('node:util');
const { Worker } = require('node:worker_threads');
const { setTimeout: sleep } = require('node:timers/promises');

const { StandInServerProcess } = require('../../stand-in-server/control');
const { answerFault } = require('./answers');

// ---------------------------------------------------------------- settings

function parseArgs(argv) {
  const settings = { rounds: 1000, seed: 15, faults: null };
  for (let i = 0; i < argv.length; i++) {
    const value = () => Number(argv[++i]);
    if (argv[i] === '--rounds') settings.rounds = value();
    else if (argv[i] === '--seed') settings.seed = value();
    // Only these RPC faults, in every round (to reproduce one).
    else if (argv[i] === '--faults') settings.faults = argv[++i].split(',');
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!Number.isInteger(settings.rounds) || settings.rounds < 1) throw new Error('--rounds must be a positive integer');
  return settings;
}

const settings = parseArgs(process.argv.slice(2));
// The addon of the AddressSanitizer build, preloaded with its runtime.
const SANITIZED = /asan/.test(process.env.LD_PRELOAD || '');
// A sanitizer runtime preloaded into this node is for the addon only; the
// stand-in servers and helpers it starts run without it.
delete process.env.LD_PRELOAD;
const build = process.env.VORN_IPC_BUILD || 'windows';
const root = fs.mkdtempSync('/tmp/vsk-');
process.env.VORN_EMU_ROOT = root;
const { VornIpcClient } = require('../index.js');

// A stop must return within this long when the loop has nothing in hand
// but quick work (room for a loaded machine, still far below the 10 s of a
// request left to its limit); while a fault holds the loop it may take as
// long as the longest discovery event (three silent bootstrap attempts, or
// a request left to its time limit before the loop gets the connection).
const STOP_LIMIT_MS = 3000;
const STOP_LIMIT_HELD_MS = 30000;
// From a healthy server's publication to "connected": a request stranded on
// the dead connection can hold the connection for its 10 s first.
const RECONNECT_LIMIT_MS = 45000;
const SETTLE_LIMIT_MS = 60000;
const WORKER_END_LIMIT_MS = 20000;
// A worker asked to wind down: its requests run out within their 10 s.
const WORKER_QUIET_LIMIT_MS = 20000;
// A fault that breaks the stream shows at the client within this long.
const FAULT_LIMIT_MS = 5000;
// Counts that differ from the steady state at a round's end get this long
// to come back: a detached loop thread of a collected client ends on its
// own once it has finished the event in hand, which may take as long as a
// stop may while a fault holds the loop.
const STEADY_LIMIT_MS = STOP_LIMIT_HELD_MS;
// Every failure ends the run within this long, whatever it left waiting.
const FAILED_EXIT_LIMIT_MS = 120000;
const ROUND_LIMIT_MS = 240000;
// Memory: the least-squares slope over the second half of the rounds, per
// round; warming up (the first half) does not count. Clean 20-round runs of
// the normal build (glibc's thresholds fixed by scripts/soak.sh) stay
// within 0.25 MiB a round of resident memory, and a leak of 1 MiB at each
// connection (a round makes one or more) shows as 1.2 to 1.9; the limit
// lies between. Under AddressSanitizer
// resident memory is only reported: its allocator keeps what is freed in a
// quarantine and its shadow follows V8's committed heap, so that a 12-round
// run swings by tens of MiB either way (285 -> 238 -> 260 MiB in one); the
// heap in use is judged there, and the normal build's soak judges resident
// memory.
const RSS_SLOPE_LIMIT = 0.5 * 1048576;
const HEAP_SLOPE_LIMIT = 0.5 * 1048576;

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
let failedExit = null;
function fail(round, text) {
  failures.push(`round ${round}: ${text}`);
  process.stderr.write(`soak: FAIL round ${round}: ${text}\n`);
  // Whatever the failure left waiting (a promise that never settles, a
  // worker that never ends), the run ends.
  failedExit ??= setTimeout(() => abandon(`did not end within ${FAILED_EXIT_LIMIT_MS} ms of the first failure`),
    FAILED_EXIT_LIMIT_MS);
}

function abandon(why) {
  process.stderr.write(`soak: ${why}; failures: ${failures.join('; ')}\n`);
  server?.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
  process.stdout.write(`soak FAILED: ${why}, ${failures.length} failures\n`);
  process.exit(1);
}

// `promise`, or `fallback` once `limitMs` have passed.
async function within(promise, limitMs, fallback) {
  const ac = new AbortController();
  try {
    return await Promise.race([promise, sleep(limitMs, fallback, { signal: ac.signal })]);
  } finally {
    ac.abort();
  }
}

// The next turn of the event loop.
const turn = () => new Promise((resolve) => setImmediate(resolve));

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

// Every request carries data no other request carries (answers.js).
let sentCount = 0;
const unique = () => ++sentCount;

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
    this.abandoned = 0;
    this.onEmpty = [];
  }

  // A promise of another thread's client, told by messages: `settle` is
  // called with an Error (or null) when it settles; `drop` forgets it
  // unsettled (its environment was torn down).
  external(what, round) {
    const entry = { what, round };
    this.pending.add(entry);
    this.issued++;
    const settle = (error) => {
      if (!this.pending.delete(entry)) {
        fail(round, `${what} settled again after it had settled or ended`);
        return;
      }
      if (error) {
        this.rejected++;
        this.rejections.set(`${what}: ${error}`, (this.rejections.get(`${what}: ${error}`) || 0) + 1);
      } else {
        this.resolved++;
      }
      if (this.pending.size === 0) for (const wake of this.onEmpty.splice(0)) wake();
    };
    const drop = () => {
      if (!this.pending.delete(entry)) return;
      this.abandoned++;
      if (this.pending.size === 0) for (const wake of this.onEmpty.splice(0)) wake();
    };
    return { settle, drop };
  }

  // Each promise settles once: a second settling (a thenable that calls
  // back twice, or both ways) fails, and is not counted.
  track(promise, what, round) {
    const entry = { what, round };
    this.pending.add(entry);
    this.issued++;
    const first = (how) => {
      if (this.pending.has(entry)) return true;
      fail(round, `${what} settled again (${how}) after it had settled`);
      return false;
    };
    const done = () => {
      this.pending.delete(entry);
      if (this.pending.size === 0) for (const wake of this.onEmpty.splice(0)) wake();
    };
    promise.then(() => {
      if (!first('resolved')) return;
      this.resolved++;
      done();
    }, (err) => {
      if (!first('rejected')) return;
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

  // Every promise issued has settled once, or ended with its worker.
  accountFault() {
    const ended = this.resolved + this.rejected + this.abandoned;
    if (this.pending.size === 0 && ended === this.issued) return null;
    return `promises issued ${this.issued}, but resolved ${this.resolved} + rejected ${this.rejected} + ended with `
      + `a terminated worker ${this.abandoned} = ${ended}, pending ${this.pending.size}`;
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
    // Set once everything queued before the last `stop` returned has been
    // delivered (afterStop); cleared by the next start.
    this.sealed = false;
    // Set while `stop` runs: the client emits nothing then, so an event
    // delivered meanwhile (its callback called from within `stop`) fails.
    this.stopping = false;
    // Started and not stopped since; and whether its last word on its RPC
    // connection was "rpc-connected" (reset by a start: a stop takes the
    // connection down without a word).
    this.running = false;
    this.rpcUp = false;
    this.delivered = 0;
    this.onRequest = null;
    this.callback = (name, payload, extra) => {
      this.delivered++;
      const problem = eventFault(name, payload, extra);
      if (problem) fail(this.round, `${this.label}: ${problem}`);
      if (this.stopping) fail(this.round, `${this.label}: event ${name} ${payload} delivered while stop() ran`);
      if (this.sealed) fail(this.round, `${this.label}: event ${name} ${payload} emitted after stop returned`);
      this.events.push({ name, payload, at: performance.now() });
      if (name === 'rpc-connected') this.rpcUp = true;
      if (name === 'rpc-disconnected') this.rpcUp = false;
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

// Stops the client of `log`, which must deliver nothing while `stop` runs.
function stopClient(client, log) {
  log.running = false;
  log.stopping = true;
  try {
    client.stop();
  } finally {
    log.stopping = false;
  }
}

// What JavaScript can see of the moment `stop` returned. Every event the
// client emitted before that is then in its thread-safe function's queue,
// and the queue's wake-up has been signalled. Node delivers a queue's items
// when the event loop next polls, up to 1000 at a wake-up (and wakes again
// for the rest), all before the check phase of that turn. The poll phase
// that follows the first immediate after `stop` returned is in a later turn
// than the return (the immediate runs in this turn's check phase, or the
// next turn's when `stop` ran in a check phase itself), so by the time a
// second immediate runs, everything emitted before `stop` returned has been
// delivered; a turn that delivered 999 or more waits one turn more. After
// that, the client is sealed: any event it delivers was emitted after
// `stop` returned. (An event emitted after the return but delivered before
// the seal cannot be told from one emitted before; that window is the one
// or two turns of the loop, not a span of time.)
async function afterStop(log) {
  log.sealed = false;
  await turn();
  let before = log.delivered;
  await turn();
  while (log.delivered - before >= 999) {
    before = log.delivered;
    await turn();
  }
  log.sealed = true;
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
  hostLog.sealed = false;
  hostLog.running = true;
  hostLog.rpcUp = false;
  host.start();
  hostStarted = true;
}

// Stops the host and checks how long that took; events queued before the
// stop returned are still delivered, after that none may come.
async function stopHost(round, held) {
  const started = performance.now();
  stopClient(host, hostLog);
  const took = performance.now() - started;
  hostStarted = false;
  (held ? stopTimes.held : stopTimes.quick).push(took);
  const limit = held ? STOP_LIMIT_HELD_MS : STOP_LIMIT_MS;
  if (took > limit) fail(round, `stop took ${took.toFixed(0)} ms (limit ${limit} ms)`);
  await afterStop(hostLog);
}

// The host's own requests, one after another with short pauses, for as long
// as the soak runs.
let pumping = true;
let requestCounter = 0;
// How each request of the pump ended, by its number: 'resolved' or the
// rejection's code. A fault upon the answer to one of them says which.
const pumpOutcomes = new Map();
async function requestPump() {
  while (pumping) {
    const n = ++requestCounter;
    const round = hostLog.round;
    pumpInFlight = 1;
    try {
      const text = await promises.track(host.sendRequest('work', JSON.stringify({ n })), 'sendRequest', round);
      const wrong = answerFault(text, 'work', { n });
      if (wrong) fail(round, `host: ${wrong}`);
      pumpOutcomes.set(n, 'resolved');
    } catch (err) {
      // Rejections are counted by the tracker; faults make them expected.
      pumpOutcomes.set(n, err.code);
    }
    pumpInFlight = 0;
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
  connectionsSince = 0;
  server.child.stdout.on('error', () => {});
  return server;
}

// The server's requests to whichever client is connected last, while the
// round is disturbed; failures are expected then, but an answer that does
// not carry what its own request sent fails.
function askServer(round) {
  const current = server;
  if (!current || current.exited) return null;
  const n = unique();
  return current.request('ask', { n }, { timeoutMs: 10000 }).then((response) => {
    if (!(response.action === 'ask' && isDeepStrictEqual(response.data?.echo, { n }))) {
      fail(round, `the answer to the server's request ask {"n":${n}} is ${JSON.stringify(response)}`);
    }
    return { response, n };
  }, () => null);
}

// ---------------------------------------------------------------- extras

const extras = new Set();
const extraCounts = { made: 0, collected: 0, started: 0, stopped: 0 };
let onCollected = null;
const collected = new FinalizationRegistry(() => {
  extraCounts.collected++;
  onCollected?.();
});
// Extras by client id, so that a fault the server sent to one of them is
// judged on its events.
const extraLogs = new Map();

// The events of a dropped client, answering the server through a weak
// reference: a callback that held its client (also through a closure's
// shared scope) would keep it from ever being collected.
function extraLog(round, ref) {
  const log = new EventLog(`extra ${extraCounts.made + 1}`);
  log.round = round;
  log.ref = ref;
  log.onRequest = (request) => {
    const answering = ref.client?.deref()?.sendResponse(request.id, request.action,
      JSON.stringify({ by: 'extra', echo: request.data }));
    if (answering) promises.track(answering, 'extra sendResponse', round).catch(() => {});
  };
  return log;
}

// A client made and dropped: sometimes started, sometimes asked something,
// sometimes stopped first, usually just let go. `forced` fixes what the
// dice would choose.
function extraClient(round, forced = {}) {
  const start = forced.start ?? chance(0.7);
  const ask = chance(0.5);
  const stop = forced.stop ?? chance(0.3);
  const keepMs = forced.keepMs ?? between(0, 400);
  const ref = { client: null };
  const log = extraLog(round, ref);
  const id = `soak-extra-${extraCounts.made + 1}`;
  extraLogs.set(id, log);
  const tls = chance(0.8);
  let client = new VornIpcClient({ ...clientOptions(id), tlsEnabled: tls }, log.callback);
  ref.client = new WeakRef(client);
  extraCounts.made++;
  if (start) extraCounts.started++;
  collected.register(client, null);
  if (start) {
    log.running = true;
    client.start();
  }
  if (ask) {
    const sent = { extra: id, n: unique() };
    promises.track(client.sendRequest('extra', JSON.stringify(sent)), 'extra sendRequest', round).then((text) => {
      const wrong = answerFault(text, 'extra', sent);
      if (wrong) fail(round, `${log.label}: ${wrong}`);
    }, () => {});
  }
  promises.track(client.getConnectionState(), 'extra getConnectionState', round).then((text) => {
    const problem = stateTextFault(text);
    if (problem) fail(round, `extra: ${problem}`);
  }, () => {});
  const entry = { client };
  client = null;
  extras.add(entry);
  setTimeout(() => {
    if (stop) {
      stopClient(entry.client, log);
      extraCounts.stopped++;
      afterStop(log);
    }
    entry.client = null;
    extras.delete(entry);
  }, keepMs);
}

let workersRun = 0;
const workerCounts = { cut: 0, wound: 0 };
// A worker thread with a client of its own. Either it is terminated at a
// random moment, its promises left as they are (the environment's tear-down
// ends them unsettled); or it is asked to wind down first: it stops sending,
// its promises must all settle, it stops its client and checks that no event
// follows; then it is terminated.
async function workerClient(round) {
  const worker = new Worker(path.join(__dirname, 'worker.js'), {
    workerData: { round },
    env: { ...process.env },
  });
  workersRun++;
  const tracked = new Map();
  let quiet = null;
  const wound = new Promise((resolve) => { quiet = resolve; });
  worker.on('error', (err) => fail(round, `worker: ${err.message}`));
  worker.on('message', (message) => {
    if (message.problem) fail(round, `worker: ${message.problem}`);
    if (message.issued !== undefined) tracked.set(message.issued, promises.external(`worker ${message.what}`, round));
    if (message.settled !== undefined) {
      const entry = tracked.get(message.settled);
      if (entry) entry.settle(message.error ?? null);
      else fail(round, `worker: promise ${message.settled} settled again after it had settled`);
      tracked.delete(message.settled);
    }
    if (message.quiet) quiet(true);
  });
  await sleep(between(20, 900));
  if (chance(0.5)) {
    workerCounts.wound++;
    worker.postMessage({ windDown: true });
    if (!(await within(wound, WORKER_QUIET_LIMIT_MS, false))) {
      fail(round, `a worker asked to wind down did not within ${WORKER_QUIET_LIMIT_MS} ms; ${tracked.size} promises pending`);
    }
  } else {
    workerCounts.cut++;
  }
  const ended = worker.terminate();
  if (await within(ended, WORKER_END_LIMIT_MS, 'limit') === 'limit') fail(round, 'a terminated worker did not end');
  for (const entry of tracked.values()) entry.drop();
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
// The pump's request in flight is the one promise a round leaves pending
// by design.
let pumpInFlight = 0;
function counts() {
  return {
    fds: countEntries('/proc/self/fd'),
    threads: countEntries('/proc/self/task'),
    live: extraCounts.made - extraCounts.collected,
    pending: promises.pending.size - pumpInFlight,
  };
}

// What the descriptors point at and what the threads are called, to name
// what a round left behind.
function inventory() {
  const read = (dir, item) => {
    try {
      return fs.readdirSync(dir).map(item);
    } catch {
      return [];
    }
  };
  return [...read('/proc/self/fd', (fd) => {
    try { return `fd:${fs.readlinkSync(`/proc/self/fd/${fd}`).replace(/\d+/g, 'N')}`; } catch { return 'fd:?'; }
  }), ...read('/proc/self/task', (t) => {
    try { return `thread:${fs.readFileSync(`/proc/self/task/${t}/comm`, 'utf8').trim()}`; } catch { return 'thread:?'; }
  })];
}

function extraOf(now, base) {
  const left = new Map();
  for (const item of now) left.set(item, (left.get(item) || 0) + 1);
  for (const item of base) left.set(item, (left.get(item) || 0) - 1);
  return [...left].filter(([, n]) => n > 0).map(([item, n]) => `${item} x${n}`).join(', ');
}

// Dropped clients collected: garbage collection, then their finalisation
// callbacks (which run as tasks of their own), until every client made is
// collected or the limit passes. False at the limit.
async function collectExtras(limitMs) {
  const until = performance.now() + limitMs;
  while (extraCounts.collected < extraCounts.made && performance.now() < until) {
    global.gc();
    const done = new Promise((resolve) => { onCollected = resolve; });
    await within(done, 100, null);
    onCollected = null;
  }
  return extraCounts.collected === extraCounts.made;
}

// The steady state of the exact counts: file descriptors and threads as at
// the end of the first round, no live extra client, no pending promise.
// Every later round must end at it; one that ends below it lowers it (and
// the summary says so), since nothing in a round may add for good.
let steady = null;
const steadyChanges = [];
async function checkCounts(round) {
  if (!(await collectExtras(STEADY_LIMIT_MS))) {
    fail(round, `${extraCounts.made - extraCounts.collected} dropped clients not collected`);
  }
  let now = counts();
  const above = () => steady && (now.fds > steady.fds || now.threads > steady.threads || now.live !== 0
    || now.pending !== 0);
  // A loop thread of a client collected just now ends by itself, after the
  // event in hand; its descriptors close with it. Short waits, for a
  // bounded while.
  const until = performance.now() + STEADY_LIMIT_MS;
  while (above() && performance.now() < until) {
    await sleep(50);
    now = counts();
  }
  if (!steady) {
    steady = { fds: now.fds, threads: now.threads, inventory: inventory() };
  } else if (above()) {
    fail(round, `at the round's end: fds ${now.fds}, threads ${now.threads}, live clients ${now.live}, `
      + `pending promises ${now.pending}; steady state fds ${steady.fds}, threads ${steady.threads}, 0, 0; `
      + `more than then: ${extraOf(inventory(), steady.inventory)}`);
  } else if (now.fds < steady.fds || now.threads < steady.threads) {
    steadyChanges.push(`round ${round}: fds ${steady.fds}->${now.fds}, threads ${steady.threads}->${now.threads}`);
    steady = { fds: now.fds, threads: now.threads, inventory: inventory() };
  }
  return now;
}

function sample(round, now) {
  if (global.gc) global.gc();
  const memory = process.memoryUsage();
  samples.push({ round, rss: memory.rss, heap: memory.heapUsed + memory.external, fds: now.fds, threads: now.threads });
}

// Least-squares slope of `key` over the samples, per round.
function slope(list, key) {
  const n = list.length;
  const mx = list.reduce((sum, s) => sum + s.round, 0) / n;
  const my = list.reduce((sum, s) => sum + s[key], 0) / n;
  let sxy = 0;
  let sxx = 0;
  for (const s of list) {
    sxy += (s.round - mx) * (s[key] - my);
    sxx += (s.round - mx) ** 2;
  }
  return sxx ? sxy / sxx : 0;
}

// Memory by its trend over the second half of the run (at least 4 rounds):
// resident memory (the C library held to two arenas) and the heap in use
// (V8's heap after a full collection, and the memory outside it that
// JavaScript objects hold).
function checkMemory() {
  const rounds = samples.filter((s) => s.round > 0);
  if (rounds.length < 8) return null;
  const half = rounds.slice(Math.floor(rounds.length / 2));
  const figures = {
    rssStart: samples[0].rss, rssEnd: samples[samples.length - 1].rss, rssSlope: slope(half, 'rss'),
    heapStart: samples[0].heap, heapEnd: samples[samples.length - 1].heap, heapSlope: slope(half, 'heap'),
  };
  if (!SANITIZED && figures.rssSlope > RSS_SLOPE_LIMIT) {
    fail('end', `resident memory grows by ${mib(figures.rssSlope)} a round over rounds ${half[0].round}-${
      half[half.length - 1].round} (limit ${mib(RSS_SLOPE_LIMIT)})`);
  }
  if (figures.heapSlope > HEAP_SLOPE_LIMIT) {
    fail('end', `the heap in use grows by ${mib(figures.heapSlope)} a round over rounds ${half[0].round}-${
      half[half.length - 1].round} (limit ${mib(HEAP_SLOPE_LIMIT)})`);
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

// The stream breaks: the client's listener ends and reports it.
const BREAKING = new Set(['close-mid-frame', 'oversized', 'garbage', 'invalid-message']);
const faultCounts = { judged: 0, toWorker: 0 };

// The client id of a connection of the server that runs now, from its
// handshake; null for a connection that has none yet.
async function clientOfConnection(conn) {
  const handshake = (e) => e.event === 'request' && e.conn === conn && e.message.action === 'handshake';
  const seen = server.events.find(handshake)
    ?? await server.waitFor('request', { predicate: handshake, timeoutMs: FAULT_LIMIT_MS }).catch(() => null);
  return seen ? seen.message.data.client : null;
}

// Injects an RPC fault and checks at once what must follow; returns what
// is left to check at the kill (stall and answers that still arrive: no
// "rpc-disconnected" until then) and at the round's end (how the host's
// struck request ended).
async function injectFault(round, kind, on) {
  // What each client had received before the fault.
  const marks = new Map([hostLog, ...extraLogs.values()].map((log) => [log, log.events.length]));
  const injected = await server.fault(kind, { on, action: on === 'response' ? 'work' : null })
    .then(() => true, (err) => fail(round, `the ${kind} fault (${on}) was refused: ${err.message}`));
  if (!injected) return null;
  const struck = await server.waitFor('fault', { timeoutMs: FAULT_LIMIT_MS }).catch(() => null);
  if (!struck) {
    fail(round, `the ${kind} fault (${on}) never fell within ${FAULT_LIMIT_MS} ms`);
    return null;
  }
  const client = await clientOfConnection(struck.conn);
  if (client?.startsWith('soak-worker-')) {
    faultCounts.toWorker++;
    return null;
  }
  const log = client === 'soak-host' ? hostLog : extraLogs.get(client);
  if (!log) {
    fail(round, `the ${kind} fault fell on connection ${struck.conn} of no known client (${client})`);
    return null;
  }
  faultCounts.judged++;
  const mark = marks.get(log) ?? 0;
  let request = null;
  if (on === 'response') {
    const asked = server.events.find((e) => e.event === 'request' && e.message.id === struck.id);
    request = { n: asked?.message.data?.n, want: BREAKING.has(kind) || kind === 'stall-mid-frame' ? 'rejected' : 'resolved',
      kind };
  }
  if (BREAKING.has(kind)) {
    const seen = await log.find(mark, (e) => e.name === 'rpc-disconnected', FAULT_LIMIT_MS);
    if (!seen) fail(round, `${log.label}: no "rpc-disconnected" within ${FAULT_LIMIT_MS} ms of the ${kind} fault (${on})`);
    return { request };
  }
  return { request, quiet: { log, mark, kind } };
}

// The clients whose RPC connection was up as the server is killed, each
// with how many events it had then.
function connectedClients() {
  const up = [];
  if (hostLog.running && hostLog.rpcUp) up.push({ log: hostLog, mark: hostLog.events.length });
  for (const log of extraLogs.values()) {
    if (log.running && log.rpcUp && log.ref.client?.deref()) up.push({ log, mark: log.events.length });
  }
  return up;
}

// A kill breaks the stream of every client connected to the server: each
// reports "rpc-disconnected" within the time a broken stream has, unless it
// was stopped or collected meanwhile (neither emits anything).
async function checkKillDisconnects(round, up) {
  await Promise.all(up.map(async ({ log, mark }) => {
    const seen = await log.find(mark, (e) => e.name === 'rpc-disconnected', FAULT_LIMIT_MS);
    if (seen || !log.running || (log.ref && !log.ref.client?.deref())) return;
    fail(round, `${log.label}: no "rpc-disconnected" within ${FAULT_LIMIT_MS} ms of the kill of the server it was `
      + 'connected to');
  }));
}

// A fault that leaves the stream readable brings no "rpc-disconnected".
function checkQuiet(round, quiet) {
  const seen = quiet.log.events.slice(quiet.mark).find((e) => e.name === 'rpc-disconnected');
  if (seen) fail(round, `${quiet.log.label}: "rpc-disconnected" after the ${quiet.kind} fault, which leaves the stream readable`);
}

function checkStruckRequest(round, request) {
  const outcome = pumpOutcomes.get(request.n);
  if (outcome === undefined) {
    fail(round, `the request the ${request.kind} fault fell upon (${request.n}) is unknown or never ended`);
  } else if ((outcome === 'resolved') !== (request.want === 'resolved')) {
    fail(round, `the request the ${request.kind} fault fell upon ended ${outcome}, not ${request.want}`);
  }
}

function chooseScenario() {
  if (settings.faults) return 'rpc';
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
// `wrong` counts the problems that no dead connection explains (an answer
// with the wrong content).
async function checkHealthy(round) {
  const problems = [];
  let wrong = 0;
  const sent = { round, n: unique() };
  const text = await promises.track(host.sendRequest('check', JSON.stringify(sent)), 'check', round)
    .catch((err) => err);
  if (text instanceof Error) {
    problems.push(`a request on a healthy connection failed: ${text.message}`);
  } else {
    const fault = answerFault(text, 'check', sent);
    if (fault) {
      problems.push(fault);
      wrong++;
    }
  }
  // The latest client gets the server's request; a dropped client that
  // is collected meanwhile takes its connection with it, so one more try
  // goes to the next.
  let asked = null;
  for (let attempt = 0; attempt < 3 && !asked; attempt++) asked = await askServer(round);
  if (!asked) problems.push('a server request on a healthy connection went unanswered');
  else if (asked.response.data.echo.n !== asked.n) {
    problems.push(`a server request was answered with ${JSON.stringify(asked.response)}`);
    wrong++;
  }
  const state = await promises.track(host.getConnectionState(), 'getConnectionState', round);
  if (state !== '{"status":"connected"}') problems.push(`healthy but the state reads ${state}`);
  return { problems, wrong };
}

// Reconnected, and then healthy. One thing may come between: the
// "connected" of the connection to the server just killed can arrive after
// the kill (that connection's handshake ended just before it), and the loop
// takes up the new server only once the request left on the dead connection
// has run out, reporting "connecting" first. A failed check is forgiven for
// that, once per reconnect, and only when it is that: every problem is one
// a dead connection explains (a request that failed, a server request
// unanswered, the state no longer "connected"), and the next state the host
// reports after that "connected" is "connecting". Anything else fails.
let lateConnects = 0;
// The host's handshakes with the server that runs now count from here (the
// server's event number): a new server, or a stop and start of the host.
let connectionsSince = 0;
let killsMidRequest = 0;
async function reconnectedAndHealthy(round, from, why) {
  let forgiven = false;
  for (;;) {
    const at = await awaitReconnect(round, from, why);
    if (at < 0) return false;
    const { problems, wrong } = await checkHealthy(round);
    // A late "connected" is followed by one connection to the server that
    // runs now; a client that flaps makes more.
    const handshakes = server.events.slice(connectionsSince).filter((e) => e.event === 'request'
      && e.message.action === 'handshake' && e.message.data?.client === 'soak-host').length;
    if (handshakes > 1) {
      fail(round, `the host made ${handshakes} connections to the server after ${why}: it flaps`);
      return false;
    }
    if (problems.length === 0) return true;
    const next = await hostLog.find(at + 1, (e) => e.name === 'connection-state-changed', RECONNECT_LIMIT_MS);
    const unexplained = forgiven ? 'and the reconnect after a late "connected" failed too'
      : wrong > 0 ? 'with answers no dead connection explains'
        : !next ? 'and the host reported no other state'
          : next.payload !== '{"status":"connecting"}' ? `and the next state was ${next.payload}` : null;
    if (unexplained) {
      fail(round, `the health check after ${why} failed (${problems.join('; ')}) ${unexplained}`);
      return false;
    }
    forgiven = true;
    lateConnects++;
    from = hostLog.events.indexOf(next);
  }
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

  // Disturbances before the kill. The first round always has an extra
  // client that is started and then stopped, so that every run judges the
  // events of a stopped extra client.
  if (round === 1) extraClient(round, { start: true, stop: true, keepMs: between(100, 400) });
  if (chance(0.25)) extraClient(round);
  if (chance(0.08)) extraClient(round);
  const working = chance(0.06) ? workerClient(round) : null;
  await sleep(between(0, 60));

  let struck = null;
  if (scenario === 'rpc') {
    const kind = pick(settings.faults ?? RPC_FAULTS);
    const on = kind === 'duplicate' || chance(0.5) ? 'response' : 'now';
    struck = await injectFault(round, kind, on);
    await sleep(between(10, 150));
  } else if (scenario === 'registration') {
    const override = pick([{ pid: deadPid() }, { pid: process.pid }, { port: 0 }]);
    await server.publish(override).catch((err) => fail(round, `publish: ${err.message}`));
    await sleep(between(20, 200));
  }

  // Stop and start at a random moment of the disturbance.
  if (chance(0.12) && hostStarted) {
    await sleep(between(0, 50));
    if (struck?.quiet) checkQuiet(round, struck.quiet);
    struck = struck && { request: struck.request };
    await stopHost(round, true);
    await sleep(between(0, 100));
    startHost();
  }

  // The kill, mid-request: the server holds back its answer to the host's
  // next request, takes it, and dies. (A connection already broken may
  // bring no request; the kill comes all the same.)
  if (struck?.quiet) checkQuiet(round, struck.quiet);
  server.clearEvents();
  await server.script('work', { delayMs: 5000 }).catch((err) => fail(round, `script: ${err.message}`));
  const held = await server.waitFor('request', { predicate: (e) => e.message.action === 'work', timeoutMs: 3000 })
    .catch(() => null);
  if (held) killsMidRequest++;
  const killed = checkKillDisconnects(round, connectedClients());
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
    // With the bootstrap mended, the host may have connected to the server
    // before its restart; that connection ended with it.
    connectionsSince = server.events.length;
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
    connectionsSince = server.events.length;
    startHost();
    if (!(await reconnectedAndHealthy(round, restartedAt, 'stop and start'))) return false;
  }

  await Promise.all(asking);
  await killed;
  if (working) await working;
  if (!(await promises.allSettled(SETTLE_LIMIT_MS))) {
    fail(round, `promises left unsettled: ${[...promises.pending].map((p) => `${p.what} (round ${p.round})`).join(', ')}`);
    return false;
  }
  if (struck?.request) checkStruckRequest(round, struck.request);
  sample(round, await checkCounts(round));
  return true;
}

// ---------------------------------------------------------------- the run

async function main() {
  const began = performance.now();
  await startServer(null);
  startHost();
  if (!(await reconnectedAndHealthy(0, 0, 'the first start'))) throw new Error('the host never connected');
  const pump = requestPump();
  sample(0, counts());

  let completed = 0;
  for (let round = 1; round <= settings.rounds; round++) {
    const roundBegan = performance.now();
    const ok = await within(runRound(round), ROUND_LIMIT_MS, 'limit');
    if (ok === 'limit') abandon(`round ${round} did not end within ${ROUND_LIMIT_MS} ms`);
    if (process.env.SOAK_VERBOSE && ok) {
      const last = samples[samples.length - 1];
      process.stdout.write(`soak: round ${round} ${lastScenario} ${(performance.now() - roundBegan).toFixed(0)} ms, `
        + `threads ${last.threads}, fds ${last.fds}, rss ${mib(last.rss)}, heap ${mib(last.heap)}, `
        + `extras ${JSON.stringify(extraCounts)}\n`);
    }
    if (!ok) break;
    completed = round;
    // A failed round ends the run: what follows would only repeat it.
    if (failures.length > 0) break;
    if (round % 10 === 0 || round === settings.rounds) {
      const last = samples[samples.length - 1];
      process.stdout.write(`soak: round ${round}/${settings.rounds}, ${restarts} restarts, rss ${mib(last.rss)}, `
        + `heap ${mib(last.heap)}, fds ${last.fds}, threads ${last.threads}, ${failures.length} failures\n`);
    }
  }

  // The pump's last request ends within its own time limit.
  pumping = false;
  if (await within(pump, SETTLE_LIMIT_MS, 'limit') === 'limit') fail('end', 'the request pump did not end');
  await stopHost('end', false);
  if (!(await collectExtras(STEADY_LIMIT_MS))) fail('end', 'dropped clients not collected');
  if (!(await promises.allSettled(SETTLE_LIMIT_MS))) {
    fail('end', `promises left unsettled: ${[...promises.pending].map((p) => p.what).join(', ')}`);
  }
  const unaccounted = promises.accountFault();
  if (unaccounted) fail('end', unaccounted);
  const figures = checkMemory();
  await server?.exit();

  const seconds = ((performance.now() - began) / 1000).toFixed(0);
  const quickMax = Math.max(0, ...stopTimes.quick);
  const heldMax = Math.max(0, ...stopTimes.held);
  process.stdout.write(`soak: scenarios ${JSON.stringify(Object.fromEntries(scenarioCounts))}, faults judged `
    + `${faultCounts.judged} (${faultCounts.toWorker} fell on a worker), extras ${JSON.stringify(extraCounts)}, `
    + `workers ${workersRun} (${workerCounts.wound} wound down, ${workerCounts.cut} cut off)\n`);
  process.stdout.write(`soak: promises ${promises.issued} (resolved ${promises.resolved}, rejected ${promises.rejected}, `
    + `ended with a terminated worker ${promises.abandoned}); `
    + `rejections ${JSON.stringify(Object.fromEntries(promises.rejections))}\n`);
  process.stdout.write(`soak: stops ${stopTimes.quick.length} quick (max ${quickMax.toFixed(1)} ms), `
    + `${stopTimes.held.length} while disturbed (max ${heldMax.toFixed(1)} ms); `
    + `reconnect max ${Math.max(0, ...reconnectTimes).toFixed(0)} ms; `
    + `${lateConnects} times "connected" came late from the connection the kill had ended; `
    + `a kill met a waiting request in ${killsMidRequest} of ${completed} rounds\n`);
  if (steadyChanges.length) process.stdout.write(`soak: steady state lowered after ${steadyChanges.join('; ')}\n`);
  const ok = failures.length === 0 && completed === settings.rounds;
  const last = samples[samples.length - 1];
  const memory = figures ? `rss ${mib(figures.rssStart)} -> ${mib(figures.rssEnd)} (${mib(figures.rssSlope)}/round `
    + `over the second half${SANITIZED ? ', not judged under ASan' : ''}), heap ${mib(figures.heapStart)} -> ${mib(figures.heapEnd)} (${mib(figures.heapSlope)}/round)`
    : 'memory not judged (fewer than 8 rounds)';
  process.stdout.write(`soak ${ok ? 'PASSED' : 'FAILED'}: ${build} build${SANITIZED ? ' (ASan)' : ''}, seed ${settings.seed}, `
    + `${completed}/${settings.rounds} rounds, ${restarts} restarts, slowest stop ${quickMax.toFixed(1)} ms `
    + `(${heldMax.toFixed(1)} ms while a fault held the loop), ${memory}, fds ${steady?.fds ?? last.fds}, threads `
    + `${steady?.threads ?? last.threads} at every round's end, ${failures.length} failures, ${seconds} s\n`);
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
