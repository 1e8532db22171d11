'use strict';
// The stand-in server as its own process, driven through control.js.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { StandInServerProcess } = require('../control');
const { tempRoot, sha256Hex, clientCertificate, bootstrapExchange, RpcClient, readJson } = require('./helpers');

const REGISTRY_KEY = ['win32', 'registry', 'HKCU', 'Software', 'Corvantine Platform', 'Vorn.key'];

test('windows: runs as the signed helper executable and is driven over its pipes', async (t) => {
  const root = tempRoot();
  const server = await StandInServerProcess.start({ platform: 'windows', root, tls: false });
  t.after(async () => {
    await server.kill();
    fs.rmSync(root, { recursive: true, force: true });
  });

  const exe = fs.readlinkSync(`/proc/${server.pid}/exe`);
  assert.equal(exe, path.join(root, 'bin', 'corvantine-vorn-halvane-local-server-helper.exe'));
  assert.equal(server.executable, exe);
  const key = readJson(path.join(root, ...REGISTRY_KEY));
  assert.equal(Buffer.from(key.ServerPid.data, 'hex').readUInt32LE(), server.pid);
  assert.equal(Buffer.from(key.ServerPort.data, 'hex').readUInt32LE(), server.port);
  assert.deepEqual(readJson(path.join(root, 'win32', 'authenticode', `${sha256Hex(fs.readFileSync(exe))}.json`)),
    { signer: 'Corvantine Platform Inc.', status: 'valid' });

  const client = await RpcClient.connect({ port: server.port });
  assert.equal((await server.waitFor('client-connected')).conn, 1);
  await client.request('echo', 'echo', 'req-1');
  assert.deepEqual((await server.waitFor('request')).message,
    { id: 'req-1', action: 'echo', type: 'request', data: 'echo' });

  const pending = server.request('ping', { a: 1 });
  const request = await client.nextMessage();
  client.send({ id: request.id, action: 'ping', type: 'response', data: { ok: true } });
  assert.deepEqual((await pending).data, { ok: true });
  assert.equal((await server.waitFor('response')).message.id, request.id);
  await assert.rejects(server.command('no-such-command'), /unknown command/);

  const { port } = server;
  await server.restart();
  assert.notEqual(server.port, port);
  await client.closed;
  assert.equal((await server.waitFor('client-disconnected')).conn, 1);

  const { pipeName } = server;
  assert.deepEqual(await server.exit(), { code: 0, signal: null });
  assert.ok(!fs.existsSync(path.join(root, ...REGISTRY_KEY)));
  assert.ok(!fs.existsSync(path.join(root, 'win32', 'pipes', pipeName)));
});

test('macos: unsigned, bootstrap over the Mach service, and a crash leaves its entry', async (t) => {
  const root = tempRoot();
  const server = await StandInServerProcess.start({ platform: 'macos', root, signed: false });
  t.after(async () => {
    await server.kill();
    fs.rmSync(root, { recursive: true, force: true });
  });

  const exe = fs.readlinkSync(`/proc/${server.pid}/exe`);
  assert.equal(exe, path.join(root, 'bin', 'Vorn Halvane'));
  const hash = sha256Hex(fs.readFileSync(exe));
  assert.ok(!fs.existsSync(path.join(root, 'macos', 'code-signatures', `${hash}.json`)));
  const app = path.join(root, 'macos', 'running-applications', `${server.pid}.json`);
  assert.deepEqual(readJson(app), { bundleIdentifier: 'com.corvantine.Vorn.Halvane' });

  const cert = clientCertificate();
  const service = path.join(root, 'macos', 'mach-services', 'com.corvantine.Vorn.Halvane.bootstrap');
  assert.deepEqual(await bootstrapExchange(service, { clientFingerprint: cert.fingerprint }),
    { serverFingerprint: server.fingerprint });
  assert.equal((await server.waitFor('bootstrap')).fingerprint, cert.fingerprint);
  await server.script('handshake', { fail: 'no' });
  const client = await RpcClient.connect({ port: server.port, cert });
  assert.deepEqual((await client.request('handshake', {})).data, { status: 'error', data: { errorMessage: 'no' } });
  await client.close();

  assert.equal((await server.kill()).signal, 'SIGKILL');
  assert.ok(fs.existsSync(app));
});

const NODE_HASH = sha256Hex(fs.readFileSync(process.execPath));

// What a server makes for the client's checks besides its registration: the
// executable it runs from (a link to node) and that file's signature record.
function madeForChecks(root, platform) {
  const windows = platform === 'windows';
  return [
    path.join(root, 'bin', windows ? 'corvantine-vorn-halvane-local-server-helper.exe' : 'Vorn Halvane'),
    path.join(root, windows ? 'win32' : 'macos', windows ? 'authenticode' : 'code-signatures', `${NODE_HASH}.json`),
  ].filter((file) => fs.existsSync(file)).map((file) => path.relative(root, file));
}

const ENDINGS = [
  // [how the server ends, platform, ending it]
  ['exit', 'windows', (server) => server.exit()],
  ['the end of stdin', 'macos', (server) => { server.child.stdin.end(); return server.exitPromise; }],
  ['SIGTERM', 'macos', (server) => server.kill('SIGTERM')],
  ['SIGINT', 'windows', (server) => server.kill('SIGINT')],
];

for (const [how, platform, end] of ENDINGS) {
  test(`${platform}: ending on ${how} removes the executable and signature record it made`, async (t) => {
    const root = tempRoot();
    const server = await StandInServerProcess.start({ platform, root, tls: false });
    t.after(async () => {
      await server.kill();
      fs.rmSync(root, { recursive: true, force: true });
    });
    assert.equal(madeForChecks(root, platform).length, 2);
    assert.deepEqual(await end(server), { code: 0, signal: null });
    assert.deepEqual(madeForChecks(root, platform), []);
  });
}

test('servers sharing a root leave the executable to the last; one after a crash removes what the crash left', async (t) => {
  const root = tempRoot();
  const servers = [];
  const start = async () => {
    servers.push(await StandInServerProcess.start({ platform: 'windows', root, tls: false }));
    return servers.at(-1);
  };
  t.after(async () => {
    for (const server of servers) await server.kill();
    fs.rmSync(root, { recursive: true, force: true });
  });
  const all = madeForChecks.bind(null, root, 'windows');

  const first = await start();
  const second = await start();
  await first.exit();
  assert.equal(all().length, 2);
  // Still running from its executable by name, not from a deleted file.
  assert.equal(fs.readlinkSync(`/proc/${second.pid}/exe`), path.join(root, all()[0]));
  await second.kill('SIGKILL');
  assert.equal(all().length, 2);

  const third = await start();
  await third.exit();
  assert.deepEqual(all(), []);
});
