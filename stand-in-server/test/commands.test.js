'use strict';
// The two commands a person starts a server with: serve.js, whose server a
// client accepts, and plain cli.js, whose server it refuses; each says which
// on stderr.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { once } = require('node:events');

const { tempRoot, RpcClient, readJson } = require('./helpers');

const REGISTRY_KEY = ['win32', 'registry', 'HKCU', 'Software', 'Corvantine Platform', 'Vorn.key'];

// Starts the command and resolves, once it printed its ready event and a
// line on stderr, with both and the executable its server runs from; the
// end of its stdin then stops it.
async function started(script, root) {
  const child = spawn(process.execPath, [path.join(__dirname, '..', script), '--platform', 'windows', '--root', root],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  const ended = once(child, 'exit');
  const firstLine = (stream) => once(readline.createInterface({ input: stream }), 'line').then(([line]) => line);
  try {
    const [line, said] = await Promise.all([firstLine(child.stdout), firstLine(child.stderr)]);
    const ready = JSON.parse(line);
    return { ready, said, executable: fs.readlinkSync(`/proc/${ready.pid}/exe`) };
  } finally {
    child.stdin.end();
    await ended;
  }
}

const CASES = [
  // [command, the server's executable, what it says]
  ['serve.js', 'corvantine-vorn-halvane-local-server-helper.exe', /^stand-in server: ready for clients \(windows, port \d+/],
  ['cli.js', path.basename(process.execPath), /clients will refuse this server\. node stand-in-server\/serve\.js starts one/],
];

for (const [script, executable, says] of CASES) {
  test(`${script} says whether clients accept its server`, async (t) => {
    const root = tempRoot();
    t.after(() => fs.rmSync(root, { recursive: true, force: true }));
    const { ready, said, executable: running } = await started(script, root);
    assert.equal(ready.event, 'ready');
    assert.match(said, says);
    if (script === 'serve.js') assert.ok(said.includes(root), said);
    // What the client checks: the image name of the server's process.
    assert.equal(path.basename(running), executable);
  });
}

// Started in the background, serve.js has no input; with --no-stdin it
// serves until a signal, upon which it stops, removes what it made and
// exits 0.
for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`serve.js --no-stdin serves with stdin closed until ${signal}`, async (t) => {
    const root = tempRoot();
    t.after(() => fs.rmSync(root, { recursive: true, force: true }));
    const child = spawn(process.execPath,
      [path.join(__dirname, '..', 'serve.js'), '--platform', 'windows', '--root', root, '--no-stdin', '--no-tls'],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    t.after(() => child.kill('SIGKILL'));
    const ended = once(child, 'exit');
    const said = once(readline.createInterface({ input: child.stderr }), 'line').then(([line]) => line);
    const line = await Promise.race([
      once(readline.createInterface({ input: child.stdout }), 'line').then(([first]) => first),
      ended.then(([code, sig]) => { throw new Error(`serve.js ended (${sig || `code ${code}`}) before it was ready`); }),
    ]);
    const ready = JSON.parse(line);
    assert.equal(ready.event, 'ready');
    assert.match(await said, /SIGTERM or SIGINT \(Ctrl-C\) stops it/);
    const key = path.join(root, ...REGISTRY_KEY);
    assert.equal(Buffer.from(readJson(key).ServerPort.data, 'hex').readUInt32LE(), ready.port);
    const client = await RpcClient.connect({ port: ready.port });
    assert.deepEqual((await client.request('echo', 'echo')).data, { status: 'success', data: 'echo' });
    await client.close();

    child.kill(signal);
    assert.deepEqual(await ended, [0, null]);
    assert.ok(!fs.existsSync(key));
    // Nor the executable it ran from, nor that file's signature record.
    assert.deepEqual(fs.readdirSync(path.join(root, 'bin')), []);
    assert.deepEqual(fs.readdirSync(path.join(root, 'win32', 'authenticode')), []);
  });
}
