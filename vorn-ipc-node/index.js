'use strict';
// Loads the build of the addon that belongs to the platform: the Windows
// build on Windows, the macOS build on macOS. Elsewhere (Linux, over the
// platforms' emulation) VORN_IPC_BUILD picks one, the Windows build by
// default; VORN_IPC_NODE_DIR names the directory that holds the builds.
const path = require('node:path');

const FILES = { windows: 'vorn_ipc_node.node', macos: 'libvorn_ipc_node.node' };

function chosenBuild() {
  if (process.platform === 'win32') return 'windows';
  if (process.platform === 'darwin') return 'macos';
  const build = process.env.VORN_IPC_BUILD || 'windows';
  if (!(build in FILES)) {
    throw new Error(`VORN_IPC_BUILD must be "windows" or "macos", not "${build}"`);
  }
  return build;
}

const dir = process.env.VORN_IPC_NODE_DIR || path.join(__dirname, '..', 'build', 'vorn-ipc-node');
module.exports = require(path.join(dir, FILES[chosenBuild()]));
