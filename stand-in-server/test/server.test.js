'use strict';
// The stand-in server in this process, against a tiny independent client.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const tls = require('node:tls');
const { once } = require('node:events');

const { startServer } = require('../server');
const {
  tempRoot, sha256Hex, clientCertificate, bootstrapExchange, RpcClient, readJson, temporaries,
} = require('./helpers');

const NODE_HASH = sha256Hex(fs.readFileSync(process.execPath));
const REGISTRY_KEY = ['win32', 'registry', 'HKCU', 'Software', 'Corvantine Platform', 'Vorn.key'];

function registryKey(root) {
  return readJson(path.join(root, ...REGISTRY_KEY));
}

function dword(value) {
  const data = Buffer.alloc(4);
  data.writeUInt32LE(value);
  return { type: 4, data: data.toString('hex') };
}

// The bootstrap that a real client runs before it connects over TLS.
async function bootstrapAndConnect(server, root, cert) {
  const reply = await bootstrapExchange(path.join(root, 'win32', 'pipes', server.pipeName),
    { fingerprint: cert.fingerprint });
  assert.deepEqual(reply, { fingerprint: server.fingerprint });
  const connected = once(server, 'client-connected');
  const client = await RpcClient.connect({ port: server.port, cert });
  const [event] = await connected;
  assert.equal(event.fingerprint, cert.fingerprint);
  return client;
}

describe('windows, TLS', () => {
  let root;
  let server;
  let cert;
  let client;

  before(async () => {
    root = tempRoot();
    cert = clientCertificate();
    server = await startServer({ platform: 'windows', root, features: ['alpha', 'beta'] });
  });
  after(async () => {
    if (client) await client.close();
    await server.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });

  test('publishes the registry key, the pipe and the signer', () => {
    assert.deepEqual(registryKey(root), {
      ServerPort: dword(server.port),
      ServerPid: dword(process.pid),
      BootstrapPipeName: { type: 1, data: Buffer.from(`${server.pipeName}\0`, 'utf16le').toString('hex') },
    });
    assert.ok(fs.statSync(path.join(root, 'win32', 'pipes', server.pipeName)).isSocket());
    assert.deepEqual(readJson(path.join(root, 'win32', 'authenticode', `${NODE_HASH}.json`)),
      { signer: 'Corvantine Platform Inc.', status: 'valid' });
    assert.match(server.fingerprint, /^[0-9a-f]{64}$/);
    assert.deepEqual(temporaries(root), []);
  });

  test('pins the bootstrap fingerprint, then answers handshake, echo and other actions', async () => {
    const bootstrapped = once(server, 'bootstrap');
    client = await bootstrapAndConnect(server, root, cert);
    assert.deepEqual((await bootstrapped)[0], { fingerprint: cert.fingerprint });
    assert.equal(client.peerFingerprint, server.fingerprint);
    assert.equal(client.socket.getProtocol(), 'TLSv1.3');

    const handshake = await client.request('handshake',
      { client: 'c', features: ['beta', 'gamma'], protocolVersion: '1', version: '1' });
    assert.equal(handshake.type, 'response');
    assert.equal(handshake.action, 'handshake');
    assert.deepEqual(handshake.data, { status: 'success', data: { features: ['alpha', 'beta'] } });
    assert.deepEqual((await client.request('echo', 'echo')).data, { status: 'success', data: 'echo' });
    assert.deepEqual((await client.request('anything', { b: 1, a: [2] })).data,
      { status: 'success', data: { b: 1, a: [2] } });
  });

  test('sends requests to the client and hands back its response', async () => {
    const pending = server.request('notify', { n: 1 });
    const request = await client.nextMessage();
    assert.equal(request.type, 'request');
    assert.equal(request.action, 'notify');
    assert.deepEqual(request.data, { n: 1 });
    const reported = once(server, 'response');
    client.send({ id: request.id, action: 'notify', type: 'response', data: 'done' });
    assert.deepEqual((await pending).data, 'done');
    assert.equal((await reported)[0].message.id, request.id);
  });

  test('answers as scripted', async () => {
    server.script('handshake', { fail: 'not today' });
    server.script('slow', { delayMs: 150, data: 'late' });
    server.script('mute', { silent: true });
    try {
      assert.deepEqual((await client.request('handshake', {})).data,
        { status: 'error', data: { errorMessage: 'not today' } });
      const started = Date.now();
      assert.equal((await client.request('slow', null)).data, 'late');
      assert.ok(Date.now() - started >= 140);
      // Answers leave in request order, so the echo's coming first shows the
      // muted request got none.
      client.send({ id: 'm', action: 'mute', type: 'request', data: null });
      assert.equal((await client.request('echo', 'echo', 'e')).id, 'e');
      server.setSilent('requests');
      const received = once(server, 'request');
      client.send({ id: 'x', action: 'echo', type: 'request', data: 'echo' });
      await received;
      server.setSilent(false);
      assert.equal((await client.request('echo', 'echo', 'e2')).id, 'e2');
    } finally {
      server.script('handshake', null);
      server.script('slow', null);
      server.script('mute', null);
    }
    assert.deepEqual((await client.request('handshake', {})).data.status, 'success');
  });

  test('sends frames the client must refuse', async () => {
    server.sendOversized();
    let received = await client.frames.next();
    assert.equal(received.length, 1024 * 1024 + 1);
    assert.equal(JSON.parse(received.body).action, 'padding');
    server.sendOversized(1024 * 1024);
    assert.equal((await client.frames.next()).length, 1024 * 1024);
    server.sendMalformed();
    received = await client.frames.next();
    assert.throws(() => JSON.parse(received.body));
    server.send({ message: ['1', 'x', 'Request', null] });
    assert.deepEqual(JSON.parse((await client.frames.next()).body), ['1', 'x', 'Request', null]);
  });

  test('floods the client with requests in order, ids unique', async () => {
    const count = 3000;
    const written = server.flood(count, 'tick', { n: 1 });
    const ids = new Set();
    for (let i = 0; i < count; i++) {
      const message = JSON.parse((await client.frames.next()).body);
      assert.equal(message.type, 'request');
      assert.equal(message.action, 'tick');
      assert.deepEqual(message.data, { n: 1 });
      assert.ok(message.id.endsWith(`-${i}`), message.id);
      ids.add(message.id);
    }
    assert.equal(ids.size, count);
    assert.equal((await written).count, count);
    await assert.rejects(server.flood(0), /positive integer/);
  });

  test('drops a client whose certificate is not the bootstrapped one, and TLS 1.2', async () => {
    const other = clientCertificate();
    const rejected = once(server, 'client-rejected');
    const stranger = await RpcClient.connect({ port: server.port, cert: other });
    assert.deepEqual((await rejected)[0], { fingerprint: other.fingerprint, expected: cert.fingerprint });
    await stranger.closed;

    const old = tls.connect({ host: '127.0.0.1', port: server.port, maxVersion: 'TLSv1.2', rejectUnauthorized: false });
    const [err] = await once(old, 'error');
    assert.match(err.code, /ERR_SSL/);
  });

  test('closes the client connection on command', async () => {
    const gone = once(server, 'client-disconnected');
    server.closeClient();
    await client.closed;
    assert.deepEqual((await gone)[0], { conn: 1, reason: 'closed by the server' });
    client = null;
  });

  test('restarts on a new port with a new certificate and forgets the bootstrap', async () => {
    const before = { port: server.port, fingerprint: server.fingerprint, pipeName: server.pipeName };
    const ready = once(server, 'ready');
    // The server's own clock: Date.now() drifts from it by milliseconds over
    // a process's life.
    const now = () => performance.timeOrigin + performance.now();
    const asked = now();
    await server.restart();
    const [info] = await ready;
    assert.equal(info.port, server.port);
    assert.ok(info.publishedAt >= asked && info.publishedAt <= now(), `${info.publishedAt}`);
    assert.notEqual(server.port, before.port);
    assert.notEqual(server.fingerprint, before.fingerprint);
    assert.notEqual(server.pipeName, before.pipeName);
    assert.ok(!fs.existsSync(path.join(root, 'win32', 'pipes', before.pipeName)));
    assert.deepEqual(registryKey(root).ServerPort, dword(server.port));
    assert.equal(server.bootstrapFingerprint, null);

    client = await bootstrapAndConnect(server, root, cert);
    assert.equal(client.peerFingerprint, server.fingerprint);
    await client.close();
    client = null;

    const samePort = server.port;
    await server.restart({ newCert: false });
    assert.notEqual(server.port, samePort);

    // Restarting over its own entry: the key is overwritten, never removed.
    const removeRegistration = server.removeRegistration;
    let removals = 0;
    server.removeRegistration = function counted() {
      removals++;
      return removeRegistration.call(this);
    };
    try {
      await server.restart({ unpublish: false });
    } finally {
      server.removeRegistration = removeRegistration;
    }
    assert.equal(removals, 0);
    assert.deepEqual(registryKey(root).ServerPort, dword(server.port));
  });

  test('stop unpublishes and removes the pipe; publish overrides values', async () => {
    await server.publish({ port: 1, pid: 2 });
    assert.deepEqual(registryKey(root).ServerPort, dword(1));
    assert.deepEqual(registryKey(root).ServerPid, dword(2));
    const { pipeName } = server;
    await server.stop();
    assert.ok(!fs.existsSync(path.join(root, ...REGISTRY_KEY)));
    assert.ok(!fs.existsSync(path.join(root, 'win32', 'pipes', pipeName)));
    await server.restart();
    assert.deepEqual(registryKey(root).ServerPort, dword(server.port));
  });
});

describe('macos', () => {
  let root;
  before(() => {
    root = tempRoot();
  });
  after(() => fs.rmSync(root, { recursive: true, force: true }));

  test('publishes defaults, the running application and the code signature; answers the Mach service', async () => {
    const defaultsFile = path.join(root, 'macos', 'defaults', 'com.corvantine.Vorn.json');
    fs.mkdirSync(path.dirname(defaultsFile), { recursive: true });
    fs.writeFileSync(defaultsFile, '{"other":true,"serverPort":"stale"}');
    const server = await startServer({ platform: 'macos', root });
    try {
      const app = path.join(root, 'macos', 'running-applications', `${process.pid}.json`);
      assert.deepEqual(readJson(defaultsFile), { other: true, serverPort: server.port });
      assert.deepEqual(readJson(app), { bundleIdentifier: 'com.corvantine.Vorn.Halvane' });
      assert.deepEqual(readJson(path.join(root, 'macos', 'code-signatures', `${NODE_HASH}.json`)),
        { identifier: 'com.corvantine.Vorn.Halvane', teamIdentifier: 'CVN7H4LV2Q', anchorApple: true });

      const service = path.join(root, 'macos', 'mach-services', 'com.corvantine.Vorn.Halvane.bootstrap');
      const cert = clientCertificate();
      assert.deepEqual(await bootstrapExchange(service, { clientFingerprint: cert.fingerprint.toUpperCase() }),
        { serverFingerprint: server.fingerprint });
      assert.deepEqual(await bootstrapExchange(service, { fingerprint: cert.fingerprint }),
        { error: 'Missing clientFingerprint' });
      // The fingerprint is compared in lower case.
      const client = await RpcClient.connect({ port: server.port, cert });
      assert.deepEqual((await client.request('echo', 'echo')).data, { status: 'success', data: 'echo' });
      await client.close();

      await server.scriptBootstrap({ reply: { error: 'busy' } });
      assert.deepEqual(await bootstrapExchange(service, { clientFingerprint: 'ab' }), { error: 'busy' });

      await server.stop();
      assert.ok(!fs.existsSync(app));
      assert.ok(!fs.existsSync(service));
      assert.equal(readJson(defaultsFile).serverPort, server.port);
    } finally {
      await server.stop();
    }
  });

  test('unsigned and plain TCP', async () => {
    const signature = path.join(root, 'macos', 'code-signatures', `${NODE_HASH}.json`);
    fs.mkdirSync(path.dirname(signature), { recursive: true });
    fs.writeFileSync(signature, '{}');
    const server = await startServer({ platform: 'macos', root, tls: false, signed: false });
    try {
      assert.ok(!fs.existsSync(signature));
      const client = await RpcClient.connect({ port: server.port });
      const handshake = await client.request('handshake', { features: ['x', 'y'] });
      assert.deepEqual(handshake.data, { status: 'success', data: { features: ['x', 'y'] } });
      await client.close();
    } finally {
      await server.stop();
    }
  });
});

describe('faults', () => {
  let root;
  let server;
  before(async () => {
    root = tempRoot();
    server = await startServer({ platform: 'windows', root, tls: false });
  });
  after(async () => {
    await server.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });

  async function connect() {
    const connected = once(server, 'client-connected');
    const client = await RpcClient.connect({ port: server.port });
    await connected;
    return client;
  }

  // The raw bytes a client receives after a request, until `enough` says so
  // or the connection closes.
  async function bytesAfter(client, action, enough) {
    const chunks = [];
    // The bytes go here now, not to the client's frame queue.
    client.socket.removeAllListeners('data');
    const done = new Promise((resolve) => {
      client.socket.on('data', (chunk) => {
        chunks.push(chunk);
        if (enough(Buffer.concat(chunks))) resolve();
      });
      client.socket.on('close', resolve);
    });
    client.send({ id: 'r1', action, type: 'request', data: { n: 1 } });
    await done;
    return Buffer.concat(chunks);
  }

  test('each fault falls once upon the next answer of its action', async () => {
    const cases = [
      ['stall-mid-frame', (b) => b.length >= 4 && b.length < 4 + b.readUInt32LE(0), false],
      ['close-mid-frame', (b) => b.length >= 4 && b.length < 4 + b.readUInt32LE(0), true],
      ['oversized', (b) => b.readUInt32LE(0) === 1024 * 1024 + 1, false],
      ['garbage', (b) => b.length === 4 + b.readUInt32LE(0), false],
      ['invalid-message', (b) => b.length === 4 + b.readUInt32LE(0), false],
    ];
    for (const [kind, check, closes] of cases) {
      const client = await connect();
      server.fault({ kind, on: 'response', action: 'hit' });
      // Another action passes untouched while the fault waits.
      assert.equal((await client.request('miss', 1)).data.data, 1);
      const struck = once(server, 'fault');
      const bytes = await bytesAfter(client, 'hit', (b) => b.length >= 4 && (kind !== 'oversized' || b.length > 1024));
      assert.deepEqual((await struck)[0].kind, kind);
      if (closes) await client.closed;
      else await new Promise((resolve) => setTimeout(resolve, 50));
      const all = Buffer.concat([bytes]);
      assert.ok(check(all), `${kind}: ${all.length} bytes`);
      assert.equal(server.status().armedFault, null);
      await client.close();
    }
  });

  test('a stalled connection sends nothing more; unknown ids and duplicates keep the stream sound', async () => {
    let client = await connect();
    server.fault({ kind: 'unknown-id', on: 'response' });
    client.send({ id: 'a', action: 'x', type: 'request', data: 2 });
    const first = await client.nextMessage();
    assert.notEqual(first.id, 'a');
    assert.equal(first.type, 'response');
    assert.equal((await client.nextMessage()).id, 'a');
    server.fault({ kind: 'duplicate', on: 'response' });
    client.send({ id: 'b', action: 'x', type: 'request', data: 3 });
    assert.deepEqual([(await client.nextMessage()).id, (await client.nextMessage()).id], ['b', 'b']);
    assert.equal((await client.request('handshake', {})).data.status, 'success');
    server.fault({ kind: 'stall-mid-frame' });
    await assert.rejects(client.frames.next(200), /no frame in time/);
    client.send({ id: 'c', action: 'x', type: 'request', data: 4 });
    await once(server, 'request');
    await assert.rejects(client.frames.next(200), /no frame in time/);
    await client.close();
    client = await connect();
    assert.throws(() => server.fault({ kind: 'duplicate' }), /only a response/);
    assert.throws(() => server.fault({ kind: 'nonsense' }), /fault kind/);
    await client.close();
  });

  test('the bootstrap hangs up without a reply when told to', async () => {
    server.scriptBootstrap({ close: true });
    try {
      const pipe = path.join(root, 'win32', 'pipes', server.pipeName);
      await assert.rejects(bootstrapExchange(pipe, { fingerprint: 'ab' }), /connection closed/);
    } finally {
      server.scriptBootstrap(null);
    }
  });
});
