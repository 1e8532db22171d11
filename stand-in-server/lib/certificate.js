'use strict';
// The server's TLS identity: a self-signed ECDSA P-256 certificate, since the
// client accepts only ecdsa_secp256r1_sha256 signatures. Node's crypto cannot
// build X.509, so the openssl tool makes it.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFile } = require('node:child_process');

function run(command, args) {
  return new Promise((resolve, reject) => {
    execFile(command, args, { timeout: 30000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${command} failed: ${stderr.trim() || err.message}`));
      else resolve(stdout);
    });
  });
}

// Lowercase hex SHA-256 of the DER bytes, as the client pins it.
function fingerprintOf(der) {
  return crypto.createHash('sha256').update(der).digest('hex');
}

function identity(key, cert) {
  const der = new crypto.X509Certificate(cert).raw;
  return { key, cert, der, fingerprint: fingerprintOf(der) };
}

// Where no openssl tool can be run (a Windows node.exe under Wine), the
// certificates come made in advance: VORN_SERVER_CERTIFICATES names a
// directory of <n>.key.pem and <n>.cert.pem, taken in turn.
let madeInAdvance = 0;

async function takeMadeInAdvance(dir) {
  const names = (await fs.promises.readdir(dir)).filter((name) => name.endsWith('.cert.pem')).sort();
  if (names.length === 0) throw new Error(`no certificates in ${dir}`);
  const base = path.join(dir, names[madeInAdvance++ % names.length].slice(0, -'.cert.pem'.length));
  const [key, cert] = await Promise.all([fs.promises.readFile(`${base}.key.pem`),
    fs.promises.readFile(`${base}.cert.pem`)]);
  return identity(key, cert);
}

async function makeServerCertificate() {
  if (process.env.VORN_SERVER_CERTIFICATES) return takeMadeInAdvance(process.env.VORN_SERVER_CERTIFICATES);
  const dir = await fs.promises.mkdtemp(path.join(os.tmpdir(), 'vorn-cert-'));
  try {
    const keyFile = path.join(dir, 'key.pem');
    const certFile = path.join(dir, 'cert.pem');
    await run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
      '-nodes', '-subj', '/CN=localhost', '-days', '1', '-keyout', keyFile, '-out', certFile]);
    const [key, cert] = await Promise.all([fs.promises.readFile(keyFile), fs.promises.readFile(certFile)]);
    return identity(key, cert);
  } finally {
    await fs.promises.rm(dir, { recursive: true, force: true });
  }
}

module.exports = { makeServerCertificate, fingerprintOf };
