'use strict';
// Without a server the client gives up after the production 30 seconds;
// both builds wait at the same time.
const { after, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { BUILDS, load, options, collectGarbage, useFreshEmulationRoot, EventLog } = require('./support');

const root = useFreshEmulationRoot();
after(() => {
  collectGarbage();
  fs.rmSync(root, { recursive: true, force: true });
});

test('no server ends in service_not_found after 30 s', async () => {
  await Promise.all(BUILDS.map(async (build) => {
    const { VornIpcClient } = load(build);
    const log = new EventLog();
    let client = new VornIpcClient(options(), log.callback);
    try {
      const started = Date.now();
      client.start();
      const failed = await log.state('failed', 'service_not_found', 45000);
      const elapsed = Date.now() - started;
      assert.ok(elapsed >= 29500 && elapsed < 40000, `${build}: after ${elapsed} ms`);
      assert.deepEqual(log.events, [failed]);
      assert.equal(failed.payload, '{"errorCode":"service_not_found","status":"failed"}');
      assert.equal(await client.getConnectionState(), '{"status":"failed","errorCode":"service_not_found"}');
    } finally {
      client.stop();
      client = null;
    }
  }));
});
