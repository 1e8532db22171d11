'use strict';
// A tiny client of the stand-in server, written apart from the server's own
// framing code so that the tests do not share its mistakes.

const fs = require('node:fs');
const os = require('node:os');
const net = require('node:net');
const path = require('node:path');
const tls = require('node:tls');
const crypto = require('node:crypto');
const { once } = require('node:events');
const { execFileSync } = require('node:child_process');

const WAIT_MS = 5000;

// Socket paths must stay short, so roots live directly in the temp dir.
function tempRoot() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'vss-'));
}

function sha256Hex(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

function clientCertificate() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vss-cert-'));
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-subj', '/CN=corvantine-vorn-client-test', '-days', '1',
      '-keyout', path.join(dir, 'k.pem'), '-out', path.join(dir, 'c.pem')], { stdio: 'ignore' });
    const key = fs.readFileSync(path.join(dir, 'k.pem'));
    const cert = fs.readFileSync(path.join(dir, 'c.pem'));
    return { key, cert, fingerprint: sha256Hex(new crypto.X509Certificate(cert).raw) };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function frame(body) {
  const bytes = Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  const header = Buffer.alloc(4);
  header.writeUInt32LE(bytes.length);
  return Buffer.concat([header, bytes]);
}

// Collects the frames a socket receives; `next()` resolves with the next
// frame's {length, body}.
class FrameQueue {
  constructor(socket) {
    this.pending = Buffer.alloc(0);
    this.frames = [];
    this.waiters = [];
    this.ended = false;
    socket.on('data', (chunk) => {
      this.pending = Buffer.concat([this.pending, chunk]);
      while (this.pending.length >= 4) {
        const length = this.pending.readUInt32LE(0);
        if (this.pending.length < 4 + length) break;
        this.deliver({ length, body: this.pending.subarray(4, 4 + length).toString() });
        this.pending = this.pending.subarray(4 + length);
      }
    });
    socket.on('close', () => {
      this.ended = true;
      for (const w of this.waiters.splice(0)) w.reject(new Error('connection closed'));
    });
  }

  deliver(frame) {
    const waiter = this.waiters.shift();
    if (waiter) waiter.resolve(frame);
    else this.frames.push(frame);
  }

  next(timeoutMs = WAIT_MS) {
    if (this.frames.length) return Promise.resolve(this.frames.shift());
    if (this.ended) return Promise.reject(new Error('connection closed'));
    return new Promise((resolve, reject) => {
      const waiter = { resolve, reject };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error('no frame in time'));
      }, timeoutMs);
      waiter.resolve = (v) => { clearTimeout(timer); resolve(v); };
      waiter.reject = (e) => { clearTimeout(timer); reject(e); };
      this.waiters.push(waiter);
    });
  }
}

// One request and one reply over a bootstrap socket (pipe or Mach service).
async function bootstrapExchange(socketPath, request) {
  const socket = net.connect(socketPath);
  await once(socket, 'connect');
  const frames = new FrameQueue(socket);
  socket.write(frame(request));
  try {
    return JSON.parse((await frames.next()).body);
  } finally {
    socket.destroy();
  }
}

class RpcClient {
  static async connect({ port, cert }) {
    let socket;
    if (cert) {
      socket = tls.connect({
        host: '127.0.0.1', port, servername: 'localhost', key: cert.key, cert: cert.cert,
        minVersion: 'TLSv1.3', maxVersion: 'TLSv1.3', sigalgs: 'ecdsa_secp256r1_sha256',
        rejectUnauthorized: false,
      });
      await once(socket, 'secureConnect');
    } else {
      socket = net.connect(port, '127.0.0.1');
      await once(socket, 'connect');
    }
    return new RpcClient(socket);
  }

  constructor(socket) {
    this.socket = socket;
    this.frames = new FrameQueue(socket);
    this.closed = once(socket, 'close');
    socket.on('error', () => {});
  }

  get peerFingerprint() {
    return sha256Hex(this.socket.getPeerCertificate().raw);
  }

  send(message) {
    this.socket.write(frame(message));
  }

  async nextMessage() {
    return JSON.parse((await this.frames.next()).body);
  }

  async request(action, data, id = crypto.randomUUID()) {
    this.send({ id, action, type: 'request', data });
    const response = await this.nextMessage();
    if (response.id !== id) throw new Error(`response for ${response.id}, expected ${id}`);
    return response;
  }

  close() {
    this.socket.destroy();
    return this.closed;
  }
}

function readJson(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

// Entries a reader could trip over: the atomic writes' temporaries.
function temporaries(dir) {
  const found = [];
  for (const entry of fs.readdirSync(dir, { recursive: true })) {
    if (path.basename(entry).includes('.tmp-')) found.push(entry);
  }
  return found;
}

module.exports = {
  tempRoot, sha256Hex, clientCertificate, frame, FrameQueue, bootstrapExchange, RpcClient, readJson, temporaries,
};
