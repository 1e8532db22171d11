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

const { tempRoot } = require('./helpers');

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
