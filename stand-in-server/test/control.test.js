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
