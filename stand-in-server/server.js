'use strict';
// A stand-in for the Vorn server: it publishes itself through the platform
// emulation (docs/emulation.md), answers the bootstrap exchange, and serves
// length-framed JSON messages over TLS 1.3 (or plain TCP) on 127.0.0.1.
// It shares no code with the client on purpose: it is the independent peer.

const net = require('node:net');
const { performance } = require('node:perf_hooks');
const tls = require('node:tls');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { EventEmitter } = require('node:events');

const { encodeFrame, FrameReader } = require('./lib/frames');
const { makeServerCertificate, fingerprintOf } = require('./lib/certificate');
const emulation = require('./lib/emulation');
const windowsNative = require('./lib/windows-native');

// The client refuses frames over 1 MiB; the server is more lenient with what
// it receives but still bounds it.
const MAX_RECEIVED_FRAME = 16 * 1024 * 1024;
const CLIENT_MAX_FRAME = 1024 * 1024;
const MAX_BOOTSTRAP_REQUEST = 64 * 1024;
// A bootstrap peer that neither asks nor hangs up is dropped after this long.
const BOOTSTRAP_IDLE_MS = 30000;
const DEFAULT_REQUEST_TIMEOUT_MS = 10000;
const MAX_SOCKET_PATH = 107;
// Clients bootstrap one after another and then connect, so the server
// accepts any fingerprint of the latest exchanges, not only the last one.
const REMEMBERED_FINGERPRINTS = 64;

// What `fault` can do to the connection, once: each breaks the stream or
// the protocol in a way a client must survive.
const FAULT_KINDS = new Set(['stall-mid-frame', 'close-mid-frame', 'oversized', 'garbage', 'invalid-message',
  'unknown-id', 'duplicate']);
// Frames that parse as JSON but are no message: wrong member types, a
// missing member, the wrong kind of value.
const INVALID_MESSAGES = [
  '{"id":7,"action":"fault","type":"response","data":null}',
  '{"id":"x","action":"fault","type":"response"}',
  '{"id":"x","action":["fault"],"type":"request","data":null}',
  '"just a string"',
  '["x","fault"]',
  '{}',
];

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function listen(server, ...args) {
  return new Promise((resolve, reject) => {
    const onError = (err) => reject(err);
    server.once('error', onError);
    server.listen(...args, () => {
      server.off('error', onError);
      resolve();
    });
  });
}

function closeServer(server) {
  return new Promise((resolve) => server.close(() => resolve()));
}

function waitForDrain(connection) {
  return new Promise((resolve) => {
    const done = () => {
      connection.socket.off('drain', done);
      connection.socket.off('close', done);
      resolve();
    };
    connection.socket.on('drain', done);
    connection.socket.on('close', done);
  });
}

// A valid request padded with trailing spaces to exactly `length` body bytes.
function oversizedFrame(length) {
  const text = JSON.stringify({ id: crypto.randomUUID(), action: 'padding', type: 'request', data: null });
  if (!Number.isInteger(length) || length < text.length || length > 0xffffffff) {
    throw new Error(`length must be an integer from ${text.length} to 4294967295`);
  }
  const frame = Buffer.alloc(4 + length, 0x20);
  frame.writeUInt32LE(length, 0);
  frame.write(text, 4, 'utf8');
  return frame;
}

// Raw bytes that are not UTF-8, framed: alone, or as the id of a message
// that is otherwise well formed (no quotation mark, backslash or control
// character in it), so that only the bytes' encoding is wrong and a reader
// must judge it. 0xFF never occurs in UTF-8.
function garbageFrame() {
  const bytes = crypto.randomBytes(48);
  bytes[crypto.randomInt(bytes.length)] = 0xff;
  const body = crypto.randomInt(2) === 0 ? bytes : Buffer.concat([Buffer.from('{"id":"'),
    Buffer.from(bytes.toString('hex').slice(0, 8)), bytes.map((b) => (b === 0x22 || b === 0x5c || b < 0x20 ? 0xff : b)),
    Buffer.from('","action":"fault","type":"request","data":null}')]);
  const frame = Buffer.alloc(4 + body.length);
  frame.writeUInt32LE(body.length, 0);
  body.copy(frame, 4);
  return frame;
}

function failureData(text) {
  return { status: 'error', data: { errorMessage: text } };
}

// One client connection on the RPC port, after the TLS handshake and the
// fingerprint check when TLS is on.
class Connection {
  constructor(server, socket, id, fingerprint) {
    this.server = server;
    this.socket = socket;
    this.id = id;
    this.fingerprint = fingerprint;
    this.closed = false;
    // After a stall mid-frame nothing more goes out: what follows would
    // only be read as the rest of the torn frame.
    this.stalled = false;
    this.timers = new Set();
    this.reader = new FrameReader(MAX_RECEIVED_FRAME, (body) => this.onFrame(body),
      () => this.close(true, 'frame too large'));
    socket.on('data', (chunk) => this.reader.push(chunk));
    socket.on('error', () => {});
    socket.on('close', () => this.onClose());
  }

  onFrame(body) {
    let message;
    try {
      message = JSON.parse(body.toString('utf8'));
    } catch {
      message = null;
    }
    if (!isObject(message) || typeof message.id !== 'string' || typeof message.action !== 'string'
        || typeof message.type !== 'string') {
      this.close(true, 'malformed message');
      return;
    }
    if (message.type === 'request') this.server.onClientRequest(this, message);
    else if (message.type === 'response') this.server.onClientResponse(this, message);
  }

  write(message) {
    this.writeRaw(encodeFrame(message));
  }

  writeRaw(buffer) {
    if (!this.closed && !this.stalled) this.socket.write(buffer);
  }

  respond(request, data) {
    const response = { id: request.id, action: request.action, type: 'response', data };
    const fault = this.server.takeFault(request);
    if (fault) this.server.emit('fault', { conn: this.id, kind: fault.kind, action: request.action, id: request.id });
    if (fault) this.injectFault(fault.kind, response);
    else this.write(response);
  }

  // Breaks this connection in the way `kind` names. `message` is the one
  // the fault falls upon: a response that was due, or a request of the
  // server's own when the fault is sent at once.
  injectFault(kind, message) {
    const whole = encodeFrame(message);
    const half = whole.subarray(0, 4 + Math.floor((whole.length - 4) / 2));
    switch (kind) {
      case 'stall-mid-frame':
        this.writeRaw(half);
        this.stalled = true;
        break;
      case 'close-mid-frame':
        if (this.closed || this.stalled) return;
        this.socket.write(half, () => this.close(true, 'closed mid-frame'));
        break;
      case 'oversized':
        this.writeRaw(oversizedFrame(CLIENT_MAX_FRAME + 1));
        break;
      case 'garbage':
        this.writeRaw(garbageFrame());
        break;
      case 'invalid-message':
        this.writeRaw(encodeFrame(INVALID_MESSAGES[this.server.faultCount++ % INVALID_MESSAGES.length]));
        break;
      case 'unknown-id':
        this.write({ id: crypto.randomUUID(), action: message.action, type: 'response', data: message.data });
        this.write(message);
        break;
      case 'duplicate':
        this.write(message);
        this.write(message);
        break;
      default:
        throw new Error(`unknown fault ${JSON.stringify(kind)}`);
    }
  }

  later(delayMs, fn) {
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      if (!this.closed) fn();
    }, delayMs);
    this.timers.add(timer);
  }

  close(hard, reason) {
    if (this.closed) return;
    this.closeReason = reason;
    this.reader.stop();
    if (hard) this.socket.destroy();
    else this.socket.end(() => this.socket.destroy());
  }

  onClose() {
    this.closed = true;
    this.reader.stop();
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
    this.server.onConnectionClosed(this);
  }
}

class StandInServer extends EventEmitter {
  constructor(options = {}) {
    super();
    if (options.platform !== 'windows' && options.platform !== 'macos') {
      throw new Error(`platform must be "windows" or "macos", not ${JSON.stringify(options.platform)}`);
    }
    this.platform = options.platform;
    this.root = path.resolve(options.root || emulation.defaultRoot());
    this.tlsEnabled = options.tls !== false;
    this.features = Array.isArray(options.features) ? options.features.slice() : null;
    this.signed = options.signed === undefined ? true : options.signed;
    this.reportRequests = options.reportRequests !== false;
    this.executable = options.executable || process.execPath;
    this.executableHash = options.executableHash || null;
    this.signatureRecord = null;
    // Running on Windows itself, the server publishes in the real registry,
    // serves a real named pipe and is signed as a file, not in a record.
    this.native = this.platform === 'windows' && process.platform === 'win32';
    this.bootstrapConnections = 0;
    this.bootstrapBytes = 0;

    this.cert = null;
    this.port = null;
    this.pipeName = null;
    this.publishedPid = null;
    this.publishedAt = null;
    this.floods = 0;
    this.serving = null;
    this.bootstrapFingerprint = null;
    this.bootstrapped = new Set();
    this.connections = new Set();
    this.latest = null;
    this.connectionCount = 0;
    this.sockets = new Set();
    this.scripts = new Map();
    // The bootstrap answer from the first exchange on (see scriptBootstrap).
    this.bootstrapScript = isObject(options.bootstrap) ? options.bootstrap : null;
    this.silent = false;
    this.armedFault = null;
    this.faultCount = 0;
    this.pending = new Map();
    this.lifecycle = Promise.resolve();
  }

  get fingerprint() {
    return this.cert ? this.cert.fingerprint : null;
  }

  // --- life cycle -------------------------------------------------------

  // Starting, restarting, stopping and publishing run one at a time, in the
  // order they were asked for.
  serially(operation) {
    const result = this.lifecycle.then(operation);
    this.lifecycle = result.catch(() => {});
    return result;
  }

  start() {
    return this.serially(async () => {
      if (this.serving) throw new Error('already serving');
      const cert = this.cert || await makeServerCertificate();
      const tcp = await this.listenTcp();
      await this.serve(tcp, cert);
      return this.readyInfo();
    });
  }

  // The new port is bound before the old one is released, so it differs.
  // With unpublish false the registration is not removed in between but
  // overwritten with the new one, as a server does that restarts over its
  // own entry; the client then sees one change instead of a loss and a
  // return.
  restart({ newCert = true, unpublish = true } = {}) {
    return this.serially(async () => {
      const cert = newCert || !this.cert ? await makeServerCertificate() : this.cert;
      const tcp = await this.listenTcp();
      try {
        await this.shutdown({ unpublish });
        await this.serve(tcp, cert);
      } catch (err) {
        tcp.close();
        throw err;
      }
      return this.readyInfo();
    });
  }

  stop() {
    return this.serially(() => this.shutdown());
  }

  async listenTcp() {
    const tcp = net.createServer((socket) => this.onTcpConnection(socket));
    await listen(tcp, 0, '127.0.0.1');
    return tcp;
  }

  async serve(tcp, cert) {
    this.cert = cert;
    let tlsServer = null;
    if (this.tlsEnabled) {
      tlsServer = tls.createServer({
        key: cert.key,
        cert: cert.cert,
        minVersion: 'TLSv1.3',
        maxVersion: 'TLSv1.3',
        requestCert: true,
        rejectUnauthorized: false,
      });
      tlsServer.on('secureConnection', (socket) => this.onSecureConnection(socket));
      tlsServer.on('tlsClientError', (err) => this.emit('tls-error', { message: err.message }));
    }
    const serving = { tcp, tlsServer, bootstrap: null, bootstrapPath: null };
    this.serving = serving;
    this.port = tcp.address().port;
    try {
      await this.listenBootstrap(serving);
      await this.writeRegistration();
    } catch (err) {
      await this.shutdown();
      throw err;
    }
    this.emit('ready', this.readyInfo());
  }

  readyInfo() {
    return {
      platform: this.platform,
      port: this.port,
      fingerprint: this.fingerprint,
      pid: process.pid,
      pipeName: this.pipeName,
      tls: this.tlsEnabled,
      publishedAt: this.publishedAt,
    };
  }

  async shutdown({ unpublish = true } = {}) {
    const serving = this.serving;
    if (!serving) return;
    this.serving = null;
    if (unpublish) await this.removeRegistration();
    this.bootstrapFingerprint = null;
    this.bootstrapped.clear();
    for (const [id, entry] of this.pending) {
      clearTimeout(entry.timer);
      entry.reject(new Error('server stopped'));
      this.pending.delete(id);
    }
    for (const socket of this.sockets) socket.destroy();
    const closing = [closeServer(serving.tcp)];
    if (serving.bootstrap) closing.push(closeServer(serving.bootstrap));
    await Promise.all(closing);
    if (serving.bootstrapPath) await emulation.removeFile(serving.bootstrapPath);
  }

  track(socket) {
    this.sockets.add(socket);
    socket.on('close', () => this.sockets.delete(socket));
  }

  // --- publishing ---------------------------------------------------------

  async recordSignature() {
    if (this.native) return;
    if (!this.executableHash) this.executableHash = await emulation.executableHash(this.executable);
    this.signatureRecord = await emulation.recordSignature(this.platform, this.root, this.executableHash, this.signed);
  }

  // Stops, and removes what the server made for the client's checks beyond
  // its registration: the signature record and, when it runs from the
  // emulation's server executable (the link to node it was started from),
  // that file. Every server of the root that runs from that file shares
  // both, so they stay while another one does. A crash leaves them; the
  // next server of the root starts from the same file and removes them.
  async end() {
    await this.stop();
    if (this.native) return;
    const executable = emulation.executablePath(this.platform, this.root);
    if (emulation.othersRunningFrom(executable).length > 0) return;
    if (this.signatureRecord !== null) await emulation.removeFile(this.signatureRecord);
    this.signatureRecord = null;
    if (emulation.runningFrom(executable)) await emulation.removeFile(executable);
  }

  // Overrides (port, pid, pipeName) let a test publish a registration that
  // differs from what is served.
  publish(overrides = {}) {
    return this.serially(() => this.writeRegistration(overrides));
  }

  unpublish() {
    return this.serially(() => this.removeRegistration());
  }

  async writeRegistration(overrides = {}) {
    if (this.port === null) throw new Error('nothing to publish: the server never started');
    await this.recordSignature();
    const pid = overrides.pid ?? process.pid;
    const port = overrides.port ?? this.port;
    if (this.publishedPid !== null && this.publishedPid !== pid) await this.removeRegistration();
    if (this.native) {
      await windowsNative.publish({ port, pid, pipeName: overrides.pipeName ?? this.pipeName });
    } else if (this.platform === 'windows') {
      await emulation.publishWindows(this.root, { port, pid, pipeName: overrides.pipeName ?? this.pipeName });
    } else {
      await emulation.publishMacos(this.root, { port, pid });
    }
    this.publishedPid = pid;
    // Wall-clock milliseconds (with a fraction) of the moment the client
    // could first see the registration, so that another process on this
    // machine can time how long it takes to connect.
    this.publishedAt = performance.timeOrigin + performance.now();
    return { publishedAt: this.publishedAt };
  }

  async removeRegistration() {
    if (this.native) await windowsNative.unpublish();
    else if (this.platform === 'windows') await emulation.unpublishWindows(this.root);
    else if (this.publishedPid !== null) await emulation.unpublishMacos(this.root, { pid: this.publishedPid });
    this.publishedPid = null;
  }

  // --- bootstrap ------------------------------------------------------------

  async listenBootstrap(serving) {
    let socketPath;
    if (this.native) {
      this.pipeName = `vorn-${process.pid}-${crypto.randomBytes(4).toString('hex')}`;
      const server = net.createServer((socket) => this.onBootstrapConnection(socket));
      await listen(server, windowsNative.pipePath(this.pipeName));
      serving.bootstrap = server;
      return;
    }
    if (this.platform === 'windows') {
      this.pipeName = `vorn-${process.pid}-${crypto.randomBytes(4).toString('hex')}`;
      socketPath = path.join(emulation.windowsPaths(this.root).pipesDir, this.pipeName);
    } else {
      socketPath = emulation.macosPaths(this.root).bootstrapService;
    }
    // The kernel keeps 107 bytes of a socket path and libuv cuts longer
    // ones silently, which would serve under a name nobody looks for.
    if (Buffer.byteLength(socketPath) > MAX_SOCKET_PATH) {
      throw new Error(`socket path longer than ${MAX_SOCKET_PATH} bytes (choose a shorter root): ${socketPath}`);
    }
    await fs.promises.mkdir(path.dirname(socketPath), { recursive: true });
    // A socket left behind by a server that died would block the name.
    await emulation.removeFile(socketPath);
    const server = net.createServer((socket) => this.onBootstrapConnection(socket));
    await listen(server, socketPath);
    serving.bootstrap = server;
    serving.bootstrapPath = socketPath;
  }

  onBootstrapConnection(socket) {
    this.track(socket);
    this.bootstrapConnections += 1;
    this.emit('bootstrap-connection', {});
    socket.on('data', (chunk) => { this.bootstrapBytes += chunk.length; });
    socket.on('error', () => {});
    socket.setTimeout(BOOTSTRAP_IDLE_MS, () => socket.destroy());
    const reader = new FrameReader(MAX_BOOTSTRAP_REQUEST, (body) => {
      reader.stop();
      this.answerBootstrap(socket, body);
    }, () => socket.destroy());
    socket.on('data', (chunk) => reader.push(chunk));
  }

  answerBootstrap(socket, body) {
    const windows = this.platform === 'windows';
    const key = windows ? 'fingerprint' : 'clientFingerprint';
    let request = null;
    try {
      request = JSON.parse(body.toString('utf8'));
    } catch {
      // answered below as a request without a fingerprint
    }
    if (!isObject(request) || typeof request[key] !== 'string') {
      if (windows) socket.destroy();
      else socket.end(encodeFrame({ error: `Missing ${key}` }));
      return;
    }
    this.bootstrapFingerprint = request[key].toLowerCase();
    this.bootstrapped.delete(this.bootstrapFingerprint);
    this.bootstrapped.add(this.bootstrapFingerprint);
    if (this.bootstrapped.size > REMEMBERED_FINGERPRINTS) {
      this.bootstrapped.delete(this.bootstrapped.values().next().value);
    }
    this.emit('bootstrap', { fingerprint: request[key] });

    const script = this.bootstrapScript || {};
    if (script.silent) return;
    if (script.close) {
      socket.destroy();
      return;
    }
    let frame;
    if (typeof script.body === 'string') frame = encodeFrame(script.body);
    else if ('reply' in script) frame = encodeFrame(JSON.stringify(script.reply));
    else frame = encodeFrame(windows ? { fingerprint: this.fingerprint } : { serverFingerprint: this.fingerprint });
    const send = () => {
      if (!socket.destroyed) socket.end(frame);
    };
    if (script.delayMs > 0) setTimeout(send, script.delayMs);
    else send();
  }

  // --- RPC connections --------------------------------------------------------

  onTcpConnection(socket) {
    this.track(socket);
    socket.setNoDelay(true);
    socket.on('error', () => {});
    // Accepting and then never speaking, not even TLS.
    if (this.silent === 'connect') return;
    const serving = this.serving;
    if (!serving) {
      socket.destroy();
      return;
    }
    if (serving.tlsServer) serving.tlsServer.emit('connection', socket);
    else this.accept(socket, null);
  }

  onSecureConnection(socket) {
    const peer = socket.getPeerCertificate();
    const fingerprint = peer && peer.raw ? fingerprintOf(peer.raw) : null;
    if (fingerprint === null || !this.bootstrapped.has(fingerprint)) {
      this.emit('client-rejected', { fingerprint, expected: this.bootstrapFingerprint });
      socket.destroy();
      return;
    }
    this.accept(socket, fingerprint);
  }

  accept(socket, fingerprint) {
    const connection = new Connection(this, socket, ++this.connectionCount, fingerprint);
    this.connections.add(connection);
    this.latest = connection;
    this.emit('client-connected', { conn: connection.id, fingerprint });
  }

  onConnectionClosed(connection) {
    this.connections.delete(connection);
    if (this.latest === connection) {
      this.latest = null;
      for (const other of this.connections) this.latest = other;
    }
    for (const [id, entry] of this.pending) {
      if (entry.connection !== connection) continue;
      clearTimeout(entry.timer);
      this.pending.delete(id);
      entry.reject(new Error('client disconnected before it answered'));
    }
    const event = { conn: connection.id };
    if (connection.closeReason) event.reason = connection.closeReason;
    this.emit('client-disconnected', event);
  }

  defaultAnswer(request) {
    switch (request.action) {
      case 'handshake': {
        const offered = isObject(request.data) && Array.isArray(request.data.features) ? request.data.features : [];
        return { status: 'success', data: { features: this.features ?? offered } };
      }
      case 'echo':
        return { status: 'success', data: 'echo' };
      default:
        return { status: 'success', data: request.data };
    }
  }

  onClientRequest(connection, request) {
    if (this.reportRequests) this.emit('request', { conn: connection.id, message: request });
    if (this.silent) return;
    const script = this.scripts.get(request.action);
    if (script === undefined) {
      connection.respond(request, this.defaultAnswer(request));
      return;
    }
    if (script.silent) return;
    let data;
    if ('data' in script) data = script.data;
    else if (typeof script.fail === 'string') data = failureData(script.fail);
    else data = this.defaultAnswer(request);
    if (script.delayMs > 0) connection.later(script.delayMs, () => connection.respond(request, data));
    else connection.respond(request, data);
  }

  onClientResponse(connection, response) {
    this.emit('response', { conn: connection.id, message: response });
    const entry = this.pending.get(response.id);
    if (!entry) return;
    this.pending.delete(response.id);
    clearTimeout(entry.timer);
    entry.resolve(response);
  }

  client() {
    if (!this.latest) throw new Error('no client connected');
    return this.latest;
  }

  // --- commands ---------------------------------------------------------------

  // Sends a request to the most recent client and resolves with its response.
  request(action, data = null, { timeoutMs = DEFAULT_REQUEST_TIMEOUT_MS } = {}) {
    let connection;
    try {
      connection = this.client();
    } catch (err) {
      return Promise.reject(err);
    }
    const id = crypto.randomUUID();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`no response to "${action}" within ${timeoutMs} ms`));
      }, timeoutMs);
      this.pending.set(id, { resolve, reject, timer, connection });
      connection.write({ id, action, type: 'request', data });
    });
  }

  // answer: {data} | {fail: text} | {silent: true}, each optionally with
  // {delayMs}; null or undefined restores the default answer.
  script(action, answer) {
    if (answer === null || answer === undefined) this.scripts.delete(action);
    else if (isObject(answer)) this.scripts.set(action, answer);
    else throw new Error('an answer must be an object');
  }

  // answer: {reply: value} | {body: raw text} | {silent: true} | {close:
  // true} (hang up without a reply), each optionally with {delayMs}; null
  // or undefined restores the real reply.
  scriptBootstrap(answer) {
    if (answer !== null && answer !== undefined && !isObject(answer)) throw new Error('an answer must be an object');
    this.bootstrapScript = answer ?? null;
  }

  // false: answer; 'requests': take requests and never answer; 'connect':
  // accept TCP connections and never speak (no TLS handshake either).
  setSilent(mode) {
    if (mode === true) mode = 'requests';
    if (mode !== false && mode !== 'requests' && mode !== 'connect') {
      throw new Error('silent mode must be false, "requests" or "connect"');
    }
    this.silent = mode;
  }

  // A message (any JSON value) or a raw body text, framed, to the client.
  send({ message, body } = {}) {
    const connection = this.client();
    if (typeof body === 'string') connection.writeRaw(encodeFrame(body));
    else connection.writeRaw(encodeFrame(JSON.stringify(message === undefined ? null : message)));
  }

  // A valid request padded with trailing spaces to exactly `length` body
  // bytes: one byte over the client's limit by default, so the limit itself
  // can be probed with length 1048576.
  sendOversized(length = CLIENT_MAX_FRAME + 1) {
    const frame = oversizedFrame(length);
    this.client().writeRaw(frame);
  }

  // Sends `count` requests to the most recent client back to back, without
  // waiting for answers, and resolves once the socket has taken them all.
  // The frames are built before the first is written, so the client rather
  // than the server sets the pace.
  async flood(count, action = 'flood', data = null) {
    const connection = this.client();
    if (!Number.isInteger(count) || count < 1) throw new Error('count must be a positive integer');
    const prefix = `flood-${++this.floods}-`;
    const frames = [];
    for (let i = 0; i < count; i++) {
      frames.push(encodeFrame({ id: `${prefix}${i}`, action, type: 'request', data }));
    }
    const BATCH = 256;
    for (let i = 0; i < frames.length; i += BATCH) {
      if (connection.closed) throw new Error('client disconnected during the flood');
      const buffer = Buffer.concat(frames.slice(i, i + BATCH));
      if (!connection.socket.write(buffer)) await waitForDrain(connection);
    }
    return { count, idPrefix: prefix };
  }

  // A fault, once. on 'now': at once, upon a request of the server's own to
  // the latest client. on 'response': upon the answer to the next request
  // whose action is `action` (any but the handshake when null); a fault
  // armed earlier and not yet used is replaced.
  fault({ kind, on = 'now', action = null } = {}) {
    if (!FAULT_KINDS.has(kind)) throw new Error(`fault kind must be one of ${[...FAULT_KINDS].join(', ')}`);
    if (on === 'response') {
      this.armedFault = { kind, action };
      return;
    }
    if (on !== 'now') throw new Error('a fault comes "now" or on the next "response"');
    if (kind === 'duplicate') throw new Error('only a response can be duplicated');
    const connection = this.client();
    this.emit('fault', { conn: connection.id, kind });
    connection.injectFault(kind, { id: crypto.randomUUID(), action: 'fault', type: 'request', data: null });
  }

  takeFault(request) {
    const fault = this.armedFault;
    if (!fault) return null;
    if (fault.action === null ? request.action === 'handshake' : fault.action !== request.action) return null;
    this.armedFault = null;
    return fault;
  }

  sendMalformed(body = '{"id":"malformed","action":') {
    this.client().writeRaw(encodeFrame(body));
  }

  // Closes the most recent client's connection: a TLS close (or FIN), or,
  // hard, a plain destroy.
  closeClient({ hard = false } = {}) {
    this.client().close(hard, 'closed by the server');
  }

  status() {
    return {
      ...this.readyInfo(),
      serving: this.serving !== null,
      published: this.publishedPid !== null,
      bootstrapFingerprint: this.bootstrapFingerprint,
      bootstrapConnections: this.bootstrapConnections,
      bootstrapBytes: this.bootstrapBytes,
      clients: [...this.connections].map((c) => c.id),
      // Those among them whose client has closed its end.
      endedClients: [...this.connections].filter((c) => c.socket.readableEnded).map((c) => c.id),
      silent: this.silent,
      armedFault: this.armedFault,
    };
  }
}

async function startServer(options) {
  const server = new StandInServer(options);
  await server.start();
  return server;
}

module.exports = { startServer, StandInServer, CLIENT_MAX_FRAME };
