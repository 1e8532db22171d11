'use strict';
// The Windows DLL in a Windows node.exe, against the stand-in server running
// as a Windows process too: published in the current user's registry, the
// bootstrap served on a real named pipe, the server's executable signed (or
// not) as a file. Run by scripts/windows-dll.sh under Wine, with:
//   VORN_IPC_NODE_DIR   the directory holding vorn_ipc_node.node
//   VORN_SERVERS_DIR    signed/, unsigned/, other-signer/ and tampered/, each
//                       holding the server's executable under its expected name
//   VORN_ONLY_CONNECT   set: only the connected session (for another host name)
const { after, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const path = require('node:path');
const { load, options, collectGarbage, StandInServerProcess, EventLog } = require('../support');

const IMAGE_NAME = 'corvantine-vorn-halvane-local-server-helper.exe';
const serversDir = process.env.VORN_SERVERS_DIR;
const onlyConnect = Boolean(process.env.VORN_ONLY_CONNECT);
// Everything under Wine starts slowly; these bound waits that normally end
// within a second or two.
const WAIT_MS = 60000;

const { VornIpcClient } = load('windows');
const root = path.join(os.tmpdir(), 'vorn-unused-root');

function serverExecutable(kind) {
  return path.join(serversDir, kind, IMAGE_NAME);
}

function startServer(kind, extra = {}) {
  return StandInServerProcess.start({ platform: 'windows', root, executable: serverExecutable(kind), ...extra });
}

after(() => collectGarbage());

describe(`the Windows DLL in ${path.basename(process.execPath)}`, () => {
  let server = null;
  let client = null;

  after(async () => {
    client?.stop();
    client = null;
    await server?.exit();
  });

  test('a signed server: connected, requests both ways, features, restart on a new port, stop', async () => {
    server = await startServer('signed', { features: ['alpha', 'beta'] });
    const log = new EventLog();
    client = new VornIpcClient(options({ features: ['alpha', 'beta', 'gamma'], tlsEnabled: true }), log.callback);
    client.start();
    await log.state('connected', undefined, WAIT_MS);
    const bootstrap = await server.waitFor('bootstrap', { timeoutMs: WAIT_MS });
    assert.equal((await server.waitFor('client-connected', { timeoutMs: WAIT_MS })).fingerprint, bootstrap.fingerprint);
    assert.deepEqual(client.getAcceptedFeatures(), ['alpha', 'beta']);

    const response = JSON.parse(await client.sendRequest('ping', '{"n":1}'));
    assert.equal(response.type, 'response');
    assert.deepEqual(response.data, { status: 'success', data: { n: 1 } });

    const asked = server.request('lookup', { key: 'k' }, { timeoutMs: WAIT_MS });
    const request = JSON.parse((await log.next('rpc-request', () => true, WAIT_MS)).payload);
    assert.equal(request.action, 'lookup');
    client.sendResponse(request.id, 'lookup', '{"value":"v"}');
    const answer = await asked;
    assert.equal(answer.id, request.id);
    assert.deepEqual(answer.data, { value: 'v' });

    if (!onlyConnect) {
      const oldPort = server.port;
      await server.restart();
      assert.notEqual(server.port, oldPort);
      await log.state('connecting', undefined, WAIT_MS);
      await log.state('connected', undefined, WAIT_MS);
      const again = JSON.parse(await client.sendRequest('ping', '{"n":2}'));
      assert.deepEqual(again.data, { status: 'success', data: { n: 2 } });
    }

    assert.equal(client.stop(), undefined);
    client = null;
    await server.exit();
    server = null;
  });

  for (const kind of ['unsigned', 'other-signer', 'tampered']) {
    test(`a server whose executable is ${kind}: bootstrap_failed, and nothing is written to its pipe`,
      { skip: onlyConnect }, async () => {
        server = await startServer(kind);
        const log = new EventLog();
        client = new VornIpcClient(options({ tlsEnabled: true }), log.callback);
        client.start();
        await log.state('failed', 'bootstrap_failed', WAIT_MS);
        // The server learns of the client's open of the pipe on its own
        // schedule: the client may have failed before the server saw it.
        await server.waitFor('bootstrap-connection', { timeoutMs: WAIT_MS });
        const status = await server.status();
        assert.equal(status.bootstrapBytes, 0);
        assert.equal(status.bootstrapFingerprint, null);
        assert.deepEqual(server.events.filter((e) => e.event === 'client-connected'), []);
        client.stop();
        client = null;
        await server.exit();
        server = null;
      });
  }
});
