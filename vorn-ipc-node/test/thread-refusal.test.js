'use strict';
// A system out of threads: loading the addon and starting a client throw,
// and nothing is left half made.
const { after, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { BUILDS, addonPath, useFreshEmulationRoot, StandInServerProcess, runFixture } = require('./support');

const root = useFreshEmulationRoot();
after(() => fs.rmSync(root, { recursive: true, force: true }));

const PRELOAD = path.join(path.dirname(addonPath('windows')), 'libvorn_thread_refusal.so');
const REFUSED = 'Resource temporarily unavailable';

for (const build of BUILDS) {
  describe(`${build} build`, () => {
    test('a refused thread is thrown as an error and a later call succeeds', async () => {
      const server = await StandInServerProcess.start({ platform: build, root, tls: false });
      try {
        const { code, signal, lines } = await runFixture('thread-refusal.js', [build], { env: { LD_PRELOAD: PRELOAD } });
        const clientThread = { code: 'GenericFailure', message: `The client thread could not be started: ${REFUSED}` };
        const expected = [
          { step: 'load', code: 'GenericFailure', message: `The binding worker thread could not be started: ${REFUSED}` },
          ...(build === 'windows'
            ? [{ step: 'start without a watcher', code: 'GenericFailure',
                message: `The server discovery's watcher thread could not be started: ${REFUSED}` }]
            : []),
          { step: 'start', ...clientThread },
          { step: 'start while connected', ...clientThread },
          { step: 'request', status: 'success' },
          { step: 'events', events: ['connection-state-changed', 'rpc-connected', 'connection-state-changed'] },
        ];
        assert.deepEqual({ code, signal, lines }, { code: 0, signal: null, lines: expected });
      } finally {
        await server.exit();
      }
    });
  });
}
