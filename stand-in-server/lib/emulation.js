'use strict';
// Where the platform emulation keeps its state (docs/emulation.md) and how the
// server writes into it. Every file is replaced atomically: written beside its
// final name as `.<name>.tmp-<pid>-<n>`, then renamed over it.

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const WINDOWS_IMAGE_NAME = 'corvantine-vorn-halvane-local-server-helper.exe';
const WINDOWS_SIGNER = 'Corvantine Platform Inc.';
const WINDOWS_REGISTRY_KEY = ['Software', 'Corvantine Platform', 'Vorn'];

const MACOS_EXECUTABLE_NAME = 'Vorn Halvane';
const MACOS_BUNDLE_ID = 'com.corvantine.Vorn.Halvane';
const MACOS_DEFAULTS_SUITE = 'com.corvantine.Vorn';
const MACOS_PORT_KEY = 'serverPort';
const MACOS_BOOTSTRAP_SERVICE = 'com.corvantine.Vorn.Halvane.bootstrap';
const MACOS_TEAM_ID = 'CVN7H4LV2Q';

const REG_SZ = 1;
const REG_DWORD = 4;

function defaultRoot() {
  return process.env.VORN_EMU_ROOT || `/tmp/vorn-emu-${process.getuid()}`;
}

let tempCounter = 0;

async function writeFileAtomic(file, content) {
  const dir = path.dirname(file);
  await fs.promises.mkdir(dir, { recursive: true });
  const temp = path.join(dir, `.${path.basename(file)}.tmp-${process.pid}-${tempCounter++}`);
  try {
    await fs.promises.writeFile(temp, content);
    await fs.promises.rename(temp, file);
  } catch (err) {
    await fs.promises.rm(temp, { force: true });
    throw err;
  }
}

async function removeFile(file) {
  await fs.promises.rm(file, { force: true });
}

function readJsonObject(file) {
  try {
    const value = JSON.parse(fs.readFileSync(file, 'utf8'));
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

async function sha256File(file) {
  const hash = crypto.createHash('sha256');
  for await (const chunk of fs.createReadStream(file)) hash.update(chunk);
  return hash.digest('hex');
}

const fileHashes = new Map();

// Hashing node takes a noticeable fraction of a second, so an executable is
// hashed once per process for as long as it stays the same file.
function executableHash(file) {
  const stat = fs.statSync(file);
  const key = `${stat.dev}:${stat.ino}:${stat.size}:${stat.mtimeMs}`;
  let hash = fileHashes.get(key);
  if (!hash) {
    hash = sha256File(file);
    fileHashes.set(key, hash);
    hash.catch(() => fileHashes.delete(key));
  }
  return hash;
}

// Registry values hold the bytes Windows would store, as lowercase hex.
function regDword(value) {
  const data = Buffer.alloc(4);
  data.writeUInt32LE(value >>> 0, 0);
  return { type: REG_DWORD, data: data.toString('hex') };
}

function regSz(text) {
  return { type: REG_SZ, data: Buffer.from(`${text}\0`, 'utf16le').toString('hex') };
}

function windowsPaths(root) {
  const win = path.join(root, 'win32');
  const keyParts = WINDOWS_REGISTRY_KEY.slice();
  keyParts[keyParts.length - 1] += '.key';
  return {
    registryKey: path.join(win, 'registry', 'HKCU', ...keyParts),
    pipesDir: path.join(win, 'pipes'),
    authenticodeDir: path.join(win, 'authenticode'),
    executable: path.join(root, 'bin', WINDOWS_IMAGE_NAME),
  };
}

function macosPaths(root) {
  const mac = path.join(root, 'macos');
  return {
    runningAppsDir: path.join(mac, 'running-applications'),
    defaults: path.join(mac, 'defaults', `${MACOS_DEFAULTS_SUITE}.json`),
    bootstrapService: path.join(mac, 'mach-services', MACOS_BOOTSTRAP_SERVICE),
    codeSignaturesDir: path.join(mac, 'code-signatures'),
    executable: path.join(root, 'bin', MACOS_EXECUTABLE_NAME),
  };
}

function executablePath(platform, root) {
  return platform === 'windows' ? windowsPaths(root).executable : macosPaths(root).executable;
}

function defaultSignature(platform) {
  return platform === 'windows'
    ? { signer: WINDOWS_SIGNER, status: 'valid' }
    : { identifier: MACOS_BUNDLE_ID, teamIdentifier: MACOS_TEAM_ID, anchorApple: true };
}

function signatureFile(platform, root, hash) {
  const dir = platform === 'windows' ? windowsPaths(root).authenticodeDir : macosPaths(root).codeSignaturesDir;
  return path.join(dir, `${hash}.json`);
}

// Records the executable as signed (signature: true or a record of one's
// own) or removes its record to play an unsigned server. Resolves with the
// record written, or null.
async function recordSignature(platform, root, hash, signature) {
  const file = signatureFile(platform, root, hash);
  if (signature === false) {
    await removeFile(file);
    return null;
  }
  const record = signature === true || signature === undefined ? defaultSignature(platform) : signature;
  await writeFileAtomic(file, JSON.stringify(record));
  return file;
}

// The file by the name a process was started from: the kernel's
// /proc/<pid>/exe, with the directories' symbolic links resolved.
function startedAs(file) {
  try {
    return path.join(fs.realpathSync(path.dirname(file)), path.basename(file));
  } catch {
    return null;
  }
}

// Other processes started from `file` by that name. The name counts, not
// the file: the server's executable is a hard link to node, and every node
// on the machine runs from that same file under its own name.
function othersRunningFrom(file) {
  const name = startedAs(file);
  if (name === null) return [];
  const others = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) === name) others.push(Number(entry));
    } catch {
      // Gone meanwhile, or not ours to look at.
    }
  }
  return others;
}

// Whether this process runs from `file`, by that name, and the file is
// still the one it started from.
function runningFrom(file) {
  if (startedAs(file) !== fs.readlinkSync('/proc/self/exe')) return false;
  try {
    const running = fs.statSync('/proc/self/exe');
    const there = fs.statSync(file);
    return running.dev === there.dev && running.ino === there.ino;
  } catch {
    return false;
  }
}

async function publishWindows(root, { port, pid, pipeName }) {
  const key = {
    ServerPort: regDword(port),
    ServerPid: regDword(pid),
    BootstrapPipeName: regSz(pipeName),
  };
  await writeFileAtomic(windowsPaths(root).registryKey, JSON.stringify(key));
}

async function unpublishWindows(root) {
  await removeFile(windowsPaths(root).registryKey);
}

// The port goes in first: the client starts watching it once the
// application shows up, and reads it at once.
async function publishMacos(root, { port, pid }) {
  const paths = macosPaths(root);
  const defaults = readJsonObject(paths.defaults);
  defaults[MACOS_PORT_KEY] = port;
  await writeFileAtomic(paths.defaults, JSON.stringify(defaults));
  await writeFileAtomic(path.join(paths.runningAppsDir, `${pid}.json`),
    JSON.stringify({ bundleIdentifier: MACOS_BUNDLE_ID }));
}

// User defaults outlive the application, as they do on macOS; only the
// running-application entry goes.
async function unpublishMacos(root, { pid }) {
  await removeFile(path.join(macosPaths(root).runningAppsDir, `${pid}.json`));
}

module.exports = {
  WINDOWS_IMAGE_NAME,
  WINDOWS_SIGNER,
  MACOS_EXECUTABLE_NAME,
  MACOS_BUNDLE_ID,
  MACOS_DEFAULTS_SUITE,
  MACOS_BOOTSTRAP_SERVICE,
  MACOS_TEAM_ID,
  REG_SZ,
  REG_DWORD,
  defaultRoot,
  writeFileAtomic,
  removeFile,
  sha256File,
  executableHash,
  windowsPaths,
  macosPaths,
  executablePath,
  defaultSignature,
  signatureFile,
  recordSignature,
  othersRunningFrom,
  runningFrom,
  publishWindows,
  unpublishWindows,
  publishMacos,
  unpublishMacos,
};
