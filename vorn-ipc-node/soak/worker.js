'use strict';
// A worker thread of the soak: loads the addon in its own environment, runs
// a client of its own that sends requests and answers the server's, until
// the main thread terminates it at a moment of its choosing.
const { parentPort, workerData } = require('node:worker_threads');
const { setTimeout: sleep } = require('node:timers/promises');

const { VornIpcClient } = require('../index.js');

let client = null;
const callback = (name, payload) => {
  if (typeof name !== 'string' || typeof payload !== 'string') {
    parentPort.postMessage({ problem: 'event arguments are not strings' });
    return;
  }
  if (name !== 'rpc-request') return;
  const request = JSON.parse(payload);
  client.sendResponse(request.id, request.action, JSON.stringify({ by: 'worker', echo: request.data }))
    .catch(() => {});
};
client = new VornIpcClient({
  protocolVersion: '1.0', clientId: `soak-worker-${workerData.round}`, clientVersion: '0.1.0', features: [],
}, callback);
client.start();

(async () => {
  for (let n = 0; ; n++) {
    try {
      const text = await client.sendRequest('worker', JSON.stringify({ n }));
      if (JSON.parse(text).type !== 'response') parentPort.postMessage({ problem: `bad response ${text}` });
    } catch (err) {
      if (!(err instanceof Error) || typeof err.code !== 'string') {
        parentPort.postMessage({ problem: `rejected with ${String(err)}` });
      }
    }
    await sleep(10);
  }
})();
