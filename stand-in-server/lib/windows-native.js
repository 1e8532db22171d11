'use strict';
// Publishing on Windows itself (the server running as a Windows node.exe):
// the registration goes into the current user's registry hive and the
// bootstrap exchange is served on a real named pipe. The registry is written
// with the system's reg.exe, all three values in one import so that a
// watcher never sees a half-written registration.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');

const KEY = 'HKEY_CURRENT_USER\\Software\\Corvantine Platform\\Vorn';
const REG_TIMEOUT_MS = 30000;

let importCounter = 0;

function reg(args) {
  return new Promise((resolve, reject) => {
    execFile('reg.exe', args, { timeout: REG_TIMEOUT_MS, windowsHide: true }, (err, stdout, stderr) => {
      if (err) {
        err.message = `reg ${args[0]} failed: ${String(stderr || stdout).trim() || err.message}`;
        reject(err);
      } else {
        resolve();
      }
    });
  });
}

function regString(text) {
  return `"${text.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
}

function regDword(value) {
  return `dword:${(value >>> 0).toString(16).padStart(8, '0')}`;
}

async function publish({ port, pid, pipeName }) {
  const text = ['Windows Registry Editor Version 5.00', '', `[${KEY}]`,
    `"ServerPort"=${regDword(port)}`, `"ServerPid"=${regDword(pid)}`,
    `"BootstrapPipeName"=${regString(pipeName)}`, ''].join('\r\n');
  const file = path.join(os.tmpdir(), `vorn-registration-${process.pid}-${importCounter++}.reg`);
  await fs.promises.writeFile(file, Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(text, 'utf16le')]));
  try {
    await reg(['import', file]);
  } finally {
    await fs.promises.rm(file, { force: true });
  }
}

async function unpublish() {
  try {
    await reg(['delete', KEY, '/f']);
  } catch {
    // Nothing published: nothing to remove.
  }
}

function pipePath(pipeName) {
  return `\\\\.\\pipe\\${pipeName}`;
}

module.exports = { publish, unpublish, pipePath };
