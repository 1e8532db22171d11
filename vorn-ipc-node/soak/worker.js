'use strict';
// A worker thread of the soak: loads the addon in its own environment, runs
// a client of its own that sends requests and answers the server's, until
// the main thread terminates it at a moment of its choosing, or asks it to
// wind down first. It tells the main thread of every promise it is handed
// and of its settling, so that the main thread counts them with its own.
const { parentPort, workerData } = require('node:worker_threads');
const { setTimeout: sleep } = require('node:timers/promises');

const { VornIpcClient } = require('../index.js');
const { answerFault } = require('./answers');

const turn = () => new Promise((resolve) => setImmediate(resolve));

let next = 0;
const pending = new Set();
let onEmpty = null;
function track(promise, what) {
  const id = next++;
  pending.add(id);
  parentPort.postMessage({ issued: id, what });
  const settled = (error) => {
    pending.delete(id);
    parentPort.postMessage({ settled: id, error });
    if (pending.size === 0) onEmpty?.();
  };
  promise.then(() => settled(null), (err) => {
    if (!(err instanceof Error) || typeof err.code !== 'string') {
      parentPort.postMessage({ problem: `${what} rejected with ${String(err)}` });
    }
    settled(`${err?.code}`);
  });
  return promise;
}

let client = null;
// Once the client has been stopped and everything queued before has come
// (see afterStop in soak.js: two turns of the loop), no event may follow.
let sealed = false;
// While `stop` runs the client emits nothing: an event delivered from
// within it fails.
let stopping = false;
let delivered = 0;
const callback = (name, payload) => {
  delivered++;
  if (stopping) parentPort.postMessage({ problem: `event ${name} ${payload} delivered while stop() ran` });
  if (typeof name !== 'string' || typeof payload !== 'string') {
    parentPort.postMessage({ problem: 'event arguments are not strings' });
    return;
  }
  if (sealed) parentPort.postMessage({ problem: `event ${name} ${payload} emitted after stop returned` });
  if (name !== 'rpc-request') return;
  const request = JSON.parse(payload);
  track(client.sendResponse(request.id, request.action, JSON.stringify({ by: 'worker', echo: request.data })),
    'sendResponse').catch(() => {});
};
client = new VornIpcClient({
  protocolVersion: '1.0', clientId: `soak-worker-${workerData.round}`, clientVersion: '0.1.0', features: [],
}, callback);
client.start();

const settledAll = () => (pending.size === 0 ? null : new Promise((resolve) => { onEmpty = resolve; }));

let sending = true;
parentPort.on('message', async (message) => {
  if (!message.windDown) return;
  sending = false;
  await settledAll();
  stopping = true;
  try {
    client.stop();
  } finally {
    stopping = false;
  }
  await turn();
  let before = delivered;
  await turn();
  while (delivered - before >= 999) {
    before = delivered;
    await turn();
  }
  sealed = true;
  // Answers to requests delivered before the seal settle too.
  await settledAll();
  parentPort.postMessage({ quiet: true });
});

(async () => {
  for (let n = 0; sending; n++) {
    try {
      // The stand-in server echoes what each request sent: an answer handed
      // to another request shows.
      const sent = { worker: workerData.round, n };
      const text = await track(client.sendRequest('worker', JSON.stringify(sent)), 'sendRequest');
      const fault = answerFault(text, 'worker', sent);
      if (fault) parentPort.postMessage({ problem: fault });
    } catch {
      // Counted by the main thread.
    }
    await sleep(10);
  }
})();
