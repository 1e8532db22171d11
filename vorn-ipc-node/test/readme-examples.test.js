'use strict';
// Every ```js block of the repository's READMEs runs as written: saved as a
// file beside the repository's directories and run with plain node, it ends
// by itself with status 0. A block that loads the addon runs once per build,
// against a stand-in server of that platform.
const { after, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { BUILDS, addonPath, useFreshEmulationRoot, StandInServerProcess } = require('./support');

const REPO = path.join(__dirname, '..', '..');
const RUN_MS = 60000;

function readmes() {
  const found = [];
  const visit = (dir, depth) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isFile() && entry.name.endsWith('.md')) found.push(full);
      const skipped = entry.name.startsWith('.') || entry.name.startsWith('build') || entry.name === 'node_modules';
      if (entry.isDirectory() && depth < 2 && !skipped) visit(full, depth + 1);
    }
  };
  visit(REPO, 0);
  return found.sort();
}

function jsBlocks(file) {
  const text = fs.readFileSync(file, 'utf8');
  return [...text.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
}

const root = useFreshEmulationRoot();
// The example's directory: the repository's directories the examples
// require, linked, so that `require('./vorn-ipc-node')` finds them as it
// does from the repository's root.
const workDir = fs.mkdtempSync('/tmp/vx-');
for (const name of ['vorn-ipc-node', 'stand-in-server']) {
  fs.symlinkSync(path.join(REPO, name), path.join(workDir, name));
}
after(() => {
  fs.rmSync(root, { recursive: true, force: true });
  fs.rmSync(workDir, { recursive: true, force: true });
});

function runExample(source, env) {
  const file = path.join(workDir, `example-${process.hrtime.bigint()}.js`);
  fs.writeFileSync(file, source);
  return new Promise((resolve) => {
    execFile(process.execPath, [file], { cwd: workDir, env: { ...process.env, ...env }, timeout: RUN_MS },
      (error, stdout, stderr) => resolve({ status: error ? error.code ?? error.signal : 0, stdout, stderr }));
  });
}

const files = readmes();
test('the READMEs hold examples to run', () => {
  assert.ok(files.some((file) => jsBlocks(file).length > 0), files.join(', '));
});

for (const file of files) {
  jsBlocks(file).forEach((source, index) => {
    const name = `${path.relative(REPO, file)}, example ${index + 1}`;
    const usesAddon = source.includes("require('./vorn-ipc-node')");
    describe(name, () => {
      for (const build of usesAddon ? BUILDS : [null]) {
        test(build ? `${build} build` : 'runs', async () => {
          const server = build ? await StandInServerProcess.start({ platform: build, root }) : null;
          try {
            const env = { VORN_EMU_ROOT: root };
            if (build) Object.assign(env, { VORN_IPC_BUILD: build, VORN_IPC_NODE_DIR: path.dirname(addonPath(build)) });
            const run = await runExample(source, env);
            assert.equal(run.status, 0, `${run.stdout}\n${run.stderr}`);
            if (build) assert.match(run.stdout, /"type":"response"/, run.stdout);
          } finally {
            await server?.exit();
          }
        });
      }
    });
  });
}
