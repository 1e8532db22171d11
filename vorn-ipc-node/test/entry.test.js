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

function loadedWith(env) {
  const out = execFileSync(process.execPath, ['-e', SHOW_LOADED], {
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
