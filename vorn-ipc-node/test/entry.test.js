'use strict';
// The package entry loads the build that belongs to the platform.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { addonPath } = require('./support');

const ENTRY = path.join(__dirname, '..', 'index.js');
const SHOW_LOADED = `
  const { VornIpcClient } = require(${JSON.stringify(ENTRY)});
  const loaded = Object.keys(require.cache).filter((k) => k.endsWith('.node'));
  console.log(JSON.stringify({ loaded, isClass: typeof VornIpcClient === 'function' }));`;

function loadedWith(env, cwd = undefined) {
  const out = execFileSync(process.execPath, ['-e', SHOW_LOADED], {
    cwd,
    env: { ...process.env, VORN_IPC_BUILD: '', ...env },
    encoding: 'utf8',
  });
  return JSON.parse(out);
}

test('the entry picks the build by VORN_IPC_BUILD, the Windows one by default off macOS', () => {
  const dir = path.dirname(addonPath('windows'));
  const cases = [
    [{}, process.platform === 'darwin' ? 'macos' : 'windows'],
    [{ VORN_IPC_BUILD: 'windows' }, 'windows'],
    [{ VORN_IPC_BUILD: 'macos' }, 'macos'],
  ];
  for (const [env, build] of cases) {
    assert.deepEqual(loadedWith({ ...env, VORN_IPC_NODE_DIR: dir }), { loaded: [addonPath(build)], isClass: true });
  }
  assert.throws(() => loadedWith({ VORN_IPC_BUILD: 'linux', VORN_IPC_NODE_DIR: dir }), /VORN_IPC_BUILD must be/);
});

test('a relative VORN_IPC_NODE_DIR is taken from the current directory', () => {
  const file = path.resolve(addonPath('windows'));
  const cwd = path.dirname(path.dirname(path.dirname(file)));
  const dir = path.relative(cwd, path.dirname(file));  // as "build/vorn-ipc-node"
  assert.deepEqual(loadedWith({ VORN_IPC_BUILD: 'windows', VORN_IPC_NODE_DIR: dir }, cwd), { loaded: [file], isClass: true });
});

test('the addon loads again into the same process after leaving the module cache', () => {
  const script = `
    const p = ${JSON.stringify(addonPath('windows'))};
    const first = require(p).VornIpcClient;
    delete require.cache[p];
    const m = { exports: {} };
    process.dlopen(m, p);
    console.log(typeof first === 'function' && typeof m.exports.VornIpcClient === 'function');`;
  const out = execFileSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(out.trim(), 'true');
});

test('the entry looks in the release build, then the test build, and names both when neither has the addon', () => {
  const fs = require('node:fs');
  const tree = fs.mkdtempSync('/tmp/ve-');
  try {
    // A copy of the entry in a repository of its own, whose builds link to
    // the tested addon.
    fs.mkdirSync(path.join(tree, 'vorn-ipc-node'));
    fs.copyFileSync(ENTRY, path.join(tree, 'vorn-ipc-node', 'index.js'));
    const entry = path.join(tree, 'vorn-ipc-node', 'index.js');
    const load = () => execFileSync(process.execPath, ['-e', SHOW_LOADED.replace(JSON.stringify(ENTRY), JSON.stringify(entry))], {
      env: { ...process.env, VORN_IPC_BUILD: 'windows', VORN_IPC_NODE_DIR: '' },
      encoding: 'utf8',
      stdio: 'pipe',
    });
    const release = path.join(tree, 'build-release', 'vorn-ipc-node', 'vorn_ipc_node.node');
    const testBuild = path.join(tree, 'build', 'vorn-ipc-node', 'vorn_ipc_node.node');

    assert.throws(load, (e) => {
      assert.match(e.stderr, /No windows build of the Vorn IPC addon/);
      assert.ok(e.stderr.includes(`looked for ${release} and ${testBuild}`), e.stderr);
      assert.ok(e.stderr.includes('scripts/build-release.sh windows'), e.stderr);
      return true;
    });
    for (const [file, other] of [[testBuild, null], [release, testBuild]]) {
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.copyFileSync(addonPath('windows'), file);
      assert.deepEqual(JSON.parse(load()).loaded, [file], other ? `preferred to ${other}` : 'the only build');
    }
  } finally {
    fs.rmSync(tree, { recursive: true, force: true });
  }
});
