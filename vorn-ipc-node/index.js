'use strict';
// Loads the build of the addon that belongs to the platform: the Windows
// build on Windows, the macOS build on macOS. Elsewhere (Linux, over the
// platforms' emulation) VORN_IPC_BUILD picks one, the Windows build by
// default.
//
// Where it looks: the directory VORN_IPC_NODE_DIR names (a relative one from
// the current directory), and only there, when it is set; otherwise the
// release build that scripts/demo.sh and scripts/build-release.sh make
// (build-release/vorn-ipc-node), then the test build that scripts/test.sh
// makes (build/vorn-ipc-node).
const fs = require('node:fs');
const path = require('node:path');

const FILES = { windows: 'vorn_ipc_node.node', macos: 'libvorn_ipc_node.node' };
const ROOT = path.join(__dirname, '..');

function chosenBuild() {
  if (process.platform === 'win32') return 'windows';
  if (process.platform === 'darwin') return 'macos';
  const build = process.env.VORN_IPC_BUILD || 'windows';
  if (!(build in FILES)) {
    throw new Error(`VORN_IPC_BUILD must be "windows" or "macos", not "${build}"`);
  }
  return build;
}

function candidates(file) {
  const dirs = process.env.VORN_IPC_NODE_DIR
    // Resolved, or require() would take "build/..." for a package name.
    ? [path.resolve(process.env.VORN_IPC_NODE_DIR)]
    : [path.join(ROOT, 'build-release', 'vorn-ipc-node'), path.join(ROOT, 'build', 'vorn-ipc-node')];
  return dirs.map((dir) => path.join(dir, file));
}

function load() {
  const build = chosenBuild();
  const files = candidates(FILES[build]);
  const found = files.find((file) => fs.existsSync(file));
  if (found === undefined) {
    const err = new Error(`No ${build} build of the Vorn IPC addon: looked for ${files.join(' and ')}. `
      + `Make one with: scripts/build-release.sh ${build}`);
    err.code = 'MODULE_NOT_FOUND';
    throw err;
  }
  return require(found);
}

module.exports = load();
