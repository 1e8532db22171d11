'use strict';
// Failures, a throwing callback, worker threads and what keeps the process
// alive, against the stand-in server where one is needed.
const { after, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { once } = require('node:events');
const { Worker } = require('node:worker_threads');
const {
  BUILDS, load, options, collectGarbage, useFreshEmulationRoot, StandInServerProcess, EventLog, runFixture,
} = require('./support');

const root = useFreshEmulationRoot();
after(() => {
  collectGarbage();
  fs.rmSync(root, { recursive: true, force: true });
});

for (const build of BUILDS) {
  describe(`${build} build`, () => {
    const { VornIpcClient } = load(build);

    test('an unsigned server ends in bootstrap_failed', async () => {
      const server = await StandInServerProcess.start({ platform: build, root, tls: true, signed: false });
      const log = new EventLog();
      let client = new VornIpcClient(options(), log.callback);
      try {
        client.start();
        const failed = await log.state('failed', 'bootstrap_failed');
        assert.equal(failed.payload, '{"errorCode":"bootstrap_failed","status":"failed"}');
        assert.equal(await client.getConnectionState(), '{"status":"failed","errorCode":"bootstrap_failed"}');
        assert.ok(!log.events.some((e) => e.name === 'rpc-connected'));
      } finally {
        client.stop();
        client = null;
        await server.exit();
      }
    });

    test('a callback that throws is reported as uncaught and the next event still arrives', async () => {
      const server = await StandInServerProcess.start({ platform: build, root, tls: false });
      try {
        const { code, lines } = await runFixture('throwing-callback.js', [build]);
        assert.equal(code, 0);
        assert.deepEqual(lines.slice(0, 4), [
          { name: 'connection-state-changed', payload: '{"status":"connecting"}' },
          { uncaught: 'callback failed' },
          { name: 'rpc-connected', payload: '{}' },
          { name: 'connection-state-changed', payload: '{"status":"connected"}' },
        ]);
      } finally {
        await server.exit();
      }
    });

    test('a worker thread and the main thread use the addon at once', async () => {
      const server = await StandInServerProcess.start({ platform: build, root, tls: false });
      const log = new EventLog();
      let client = new VornIpcClient(options({ tlsEnabled: false }), log.callback);
      try {
        client.start();
        await log.state('connected');
        const worker = new Worker(path.join(__dirname, 'fixtures', 'worker-client.js'), { workerData: { build } });
        const [reply] = await once(worker, 'message');
        assert.deepEqual(JSON.parse(reply.response).data, { status: 'success', data: { thread: 'worker' } });
        const mainResponse = JSON.parse(await client.sendRequest('from-main', '1'));
        assert.equal(mainResponse.data.data, 1);
        // The worker goes with its client still started; the main thread's
        // client keeps working on the shared runtime.
        await worker.terminate();
        assert.equal(JSON.parse(await client.sendRequest('after-worker', '2')).data.data, 2);
        assert.equal(await client.getConnectionState(), '{"status":"connected"}');
      } finally {
        client.stop();
        client = null;
        await server.exit();
      }
    });

    test('a worker that alone loaded the addon ends, with a started client and a pending request, and the process goes on', async () => {
      for (const [mode, workerExit] of [['terminate', 1], ['exit', 3]]) {
        const { code, signal, lines } = await runFixture('worker-only.js', [build, mode], { timeoutMs: 30000 });
        assert.deepEqual(lines, [{ pending: true }, { workerExit }, { survived: true }], mode);
        assert.deepEqual({ code, signal }, { code: 0, signal: null }, mode);
      }
    });

    test('a started client keeps the process alive until it is stopped and collected', async () => {
      const ALIVE_MS = 1500;
      const stillRunning = (mode) => runFixture('keep-alive.js', [build, mode], { timeoutMs: ALIVE_MS }).then(
        () => assert.fail(`the process of a ${mode} client ended`),
        (e) => assert.match(e.message, /did not end within/),
      );
      const released = runFixture('keep-alive.js', [build, 'released'], { timeoutMs: 10000 });
      await Promise.all([stillRunning('started'), stillRunning('stopped')]);
      const { code, lines } = await released;
      assert.equal(code, 0);
      assert.deepEqual(lines, [{ released: true }]);
    });
  });
}
