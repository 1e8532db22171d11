'use strict';
// The yardstick for the addon: a client in plain JavaScript on Node's tls
// module that does the same work on the wire. It watches the server's
// registration in the platform emulation, makes a fresh P-256 certificate,
// runs the bootstrap exchange to learn the server's fingerprint, connects
// with TLS 1.3 pinned to it, performs the handshake and then carries framed
// JSON requests one at a time, handing the server's requests to a callback.
// It checks no code signature: only the exchange is measured, not the
// platform's verification.

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const tls = require('node:tls');
const crypto = require('node:crypto');
const { EventEmitter } = require('node:events');

const emulation = require('../../stand-in-server/lib/emulation');
const { encodeFrame, FrameReader } = require('../../stand-in-server/lib/frames');
const { makeSelfSigned } = require('./self-signed');

const MAX_FRAME = 1024 * 1024;
const REQUEST_TIMEOUT_MS = 10000;
const BOOTSTRAP_TIMEOUT_MS = 5000;

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}

function pidRuns(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

// What the server publishes right now: {port, pipeName?} or null.
function readRegistration(platform, root) {
  if (platform === 'windows') {
    const key = readJson(emulation.windowsPaths(root).registryKey);
    if (!key || !key.ServerPort || !key.BootstrapPipeName) return null;
    const port = Buffer.from(key.ServerPort.data, 'hex').readUInt32LE(0);
    const pipeName = Buffer.from(key.BootstrapPipeName.data, 'hex').toString('utf16le').replace(/\0+$/, '');
    return port ? { port, pipeName } : null;
  }
  const paths = emulation.macosPaths(root);
  let running = false;
  for (const entry of fs.readdirSync(paths.runningAppsDir, { withFileTypes: true })) {
    const pid = Number.parseInt(entry.name, 10);
    if (!entry.name.endsWith('.json') || !pidRuns(pid)) continue;
    const app = readJson(path.join(paths.runningAppsDir, entry.name));
    if (app && app.bundleIdentifier === emulation.MACOS_BUNDLE_ID) running = true;
  }
  const defaults = readJson(paths.defaults);
  const port = defaults && defaults.serverPort;
  return running && Number.isInteger(port) && port > 0 ? { port } : null;
}

function watchedDirs(platform, root) {
  if (platform === 'windows') return [path.dirname(emulation.windowsPaths(root).registryKey)];
  const paths = emulation.macosPaths(root);
  return [paths.runningAppsDir, path.dirname(paths.defaults)];
}

// One request, one reply over the pipe (windows) or the Mach service (macos).
function bootstrap(platform, root, registration, fingerprint) {
  const windows = platform === 'windows';
  const socketPath = windows
    ? path.join(emulation.windowsPaths(root).pipesDir, registration.pipeName)
    : emulation.macosPaths(root).bootstrapService;
  const request = windows ? { fingerprint } : { clientFingerprint: fingerprint };
  return new Promise((resolve, reject) => {
    const socket = net.connect(socketPath);
    const timer = setTimeout(() => fail(new Error('bootstrap timed out')), BOOTSTRAP_TIMEOUT_MS);
    const fail = (err) => {
      clearTimeout(timer);
      socket.destroy();
      reject(err);
    };
    const reader = new FrameReader(1024, (body) => {
      clearTimeout(timer);
      socket.destroy();
      const reply = JSON.parse(body.toString('utf8'));
      const server = windows ? reply.fingerprint : reply.serverFingerprint;
      if (typeof server === 'string') resolve(server.toLowerCase());
      else reject(new Error(`bootstrap refused: ${body}`));
    }, () => fail(new Error('bootstrap reply too large')));
    socket.on('connect', () => socket.write(encodeFrame(request)));
    socket.on('data', (chunk) => reader.push(chunk));
    socket.on('error', fail);
    socket.on('close', () => fail(new Error('bootstrap channel closed')));
  });
}

function connectTls(port, certificate, serverFingerprint) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({
      host: '127.0.0.1',
      port,
      servername: 'localhost',
      key: certificate.key,
      cert: certificate.cert,
      minVersion: 'TLSv1.3',
      maxVersion: 'TLSv1.3',
      ciphersuites: 'TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256',
      ecdhCurve: 'X25519:P-256:P-384',
      sigalgs: 'ecdsa_secp256r1_sha256',
      rejectUnauthorized: false,
    });
    socket.setNoDelay(true);
    socket.once('error', reject);
    socket.once('secureConnect', () => {
      const raw = socket.getPeerCertificate().raw;
      const got = raw ? crypto.createHash('sha256').update(raw).digest('hex') : null;
      if (got !== serverFingerprint) {
        socket.destroy();
        reject(new Error(`server fingerprint ${got}, expected ${serverFingerprint}`));
        return;
      }
      socket.off('error', reject);
      resolve(socket);
    });
  });
}

class BaselineClient extends EventEmitter {
  // options: platform, root, clientId, protocolVersion, clientVersion,
  // features, tls (default true). Events: 'connected' (time), 'lost',
  // 'request' (message, the server's request as parsed), 'error'.
  constructor(options) {
    super();
    this.options = { tls: true, features: [], ...options };
    this.registration = null;
    this.socket = null;
    this.pending = new Map();
    this.watchers = [];
    this.attempt = 0;
  }

  start() {
    for (const dir of watchedDirs(this.options.platform, this.options.root)) {
      fs.mkdirSync(dir, { recursive: true });
      this.watchers.push(fs.watch(dir, () => this.check()));
    }
    this.check();
  }

  stop() {
    for (const watcher of this.watchers) watcher.close();
    this.watchers = [];
    this.disconnect();
  }

  check() {
    const registration = readRegistration(this.options.platform, this.options.root);
    const same = registration && this.registration && registration.port === this.registration.port
      && registration.pipeName === this.registration.pipeName;
    if (same) return;
    this.registration = registration;
    this.disconnect();
    if (registration) {
      this.connect(registration).catch((err) => this.emit('error', err));
    } else {
      this.emit('lost');
    }
  }

  async connect(registration) {
    const attempt = ++this.attempt;
    let socket;
    if (this.options.tls) {
      const certificate = makeSelfSigned(`corvantine-vorn-client-${this.options.clientId}`);
      const serverFingerprint = await bootstrap(this.options.platform, this.options.root, registration,
        certificate.fingerprint);
      if (attempt !== this.attempt) return;
      socket = await connectTls(registration.port, certificate, serverFingerprint);
    } else {
      socket = net.connect(registration.port, '127.0.0.1');
      socket.setNoDelay(true);
      await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
    }
    if (attempt !== this.attempt) {
      socket.destroy();
      return;
    }
    this.attach(socket);
    const { clientId, features, protocolVersion, clientVersion } = this.options;
    const response = await this.request('handshake',
      { client: clientId, features, protocolVersion, version: clientVersion });
    if (!response.data || response.data.status !== 'success') throw new Error('handshake refused');
    this.emit('connected', performance.timeOrigin + performance.now());
  }

  attach(socket) {
    this.socket = socket;
    const reader = new FrameReader(MAX_FRAME, (body) => this.onFrame(body), () => socket.destroy());
    socket.on('data', (chunk) => reader.push(chunk));
    socket.on('error', () => {});
    socket.on('close', () => {
      if (this.socket === socket) this.socket = null;
    });
  }

  onFrame(body) {
    const message = JSON.parse(body.toString('utf8'));
    if (message.type === 'response') {
      const entry = this.pending.get(message.id);
      if (!entry) return;
      this.pending.delete(message.id);
      clearTimeout(entry.timer);
      entry.resolve(message);
    } else if (message.type === 'request') {
      this.emit('request', message);
    }
  }

  disconnect() {
    if (this.socket) this.socket.destroy();
    this.socket = null;
    for (const entry of this.pending.values()) {
      clearTimeout(entry.timer);
      entry.reject(new Error('Response channel closed'));
    }
    this.pending.clear();
  }

  request(action, data) {
    if (!this.socket) return Promise.reject(new Error('Not connected'));
    const id = crypto.randomUUID();
    const socket = this.socket;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error('Request timed out after 10s'));
      }, REQUEST_TIMEOUT_MS);
      this.pending.set(id, { resolve, reject, timer });
      socket.write(encodeFrame({ id, action, type: 'request', data }));
    });
  }

  respond(id, action, data) {
    if (!this.socket) throw new Error('Not connected');
    this.socket.write(encodeFrame({ id, action, type: 'response', data }));
  }
}

module.exports = { BaselineClient, readRegistration };
