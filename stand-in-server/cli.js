#!/usr/bin/env node
'use strict';
// Runs the stand-in server as its own process, driven over stdin/stdout with
// one JSON object per line (see README.md beside this file).
//
//   node stand-in-server/cli.js --platform windows|macos [--root DIR] [--no-tls]
//        [--features a,b] [--unsigned] [--quiet-requests] [--options JSON]
//
// Run so, from plain node, clients refuse it (it says so on stderr): tests
// start it through control.js, and people through serve.js, which run it
// from an executable whose name and signature record the client accepts.

const path = require('node:path');
const readline = require('node:readline');
const { StandInServer } = require('./server');
const emulation = require('./lib/emulation');

function parseArgs(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    switch (arg) {
      case '--platform': options.platform = value(); break;
      case '--root': options.root = value(); break;
      case '--no-tls': options.tls = false; break;
      case '--features': options.features = value().split(',').filter((f) => f !== ''); break;
      case '--unsigned': options.signed = false; break;
      case '--quiet-requests': options.reportRequests = false; break;
      case '--options': Object.assign(options, JSON.parse(value())); break;
      default: throw new Error(`unknown argument ${arg}`);
    }
  }
  return options;
}

function output(object) {
  process.stdout.write(`${JSON.stringify(object)}\n`);
}

const EVENTS = ['ready', 'bootstrap-connection', 'bootstrap', 'client-connected', 'client-rejected',
  'client-disconnected', 'request', 'response', 'tls-error', 'fault'];

// Each command takes the line's other members as its arguments and returns
// (or resolves with) the reply's result.
const COMMANDS = {
  restart: (s, a) => s.restart({ newCert: a.newCert !== false, unpublish: a.unpublish !== false }),
  stop: (s) => s.stop(),
  publish: (s, a) => s.publish({ port: a.port, pid: a.pid, pipeName: a.pipeName }),
  unpublish: (s) => s.unpublish(),
  request: (s, a) => s.request(a.action, a.data === undefined ? null : a.data, { timeoutMs: a.timeoutMs }),
  script: (s, a) => s.script(a.action, a.answer),
  'script-bootstrap': (s, a) => s.scriptBootstrap(a.answer),
  silent: (s, a) => s.setSilent(a.mode === undefined ? true : a.mode),
  send: (s, a) => s.send({ message: a.message, body: a.body }),
  'send-oversized': (s, a) => s.sendOversized(a.length),
  'send-malformed': (s, a) => s.sendMalformed(a.body),
  fault: (s, a) => s.fault({ kind: a.kind, on: a.on, action: a.action ?? null }),
  flood: (s, a) => s.flood(a.count, a.action, a.data === undefined ? null : a.data),
  close: (s, a) => s.closeClient({ hard: a.hard === true }),
  status: (s) => s.status(),
};

async function main() {
  const server = new StandInServer(parseArgs(process.argv.slice(2)));
  for (const name of EVENTS) server.on(name, (payload) => output({ event: name, ...payload }));

  let exiting = false;
  const exit = async (code) => {
    if (exiting) return;
    exiting = true;
    try {
      await server.end();
    } finally {
      process.exit(code);
    }
  };
  process.on('SIGTERM', () => exit(0));
  process.on('SIGINT', () => exit(0));

  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  // Whoever drives the server going away ends it, so no server outlives its test.
  lines.on('close', () => exit(0));
  lines.on('line', async (line) => {
    if (line.trim() === '') return;
    let command;
    try {
      command = JSON.parse(line);
    } catch (err) {
      output({ reply: null, ok: false, error: `not JSON: ${err.message}` });
      return;
    }
    const id = command.id ?? null;
    if (command.cmd === 'exit') {
      output({ reply: id, ok: true, result: null });
      await exit(0);
      return;
    }
    const handler = COMMANDS[command.cmd];
    if (!handler) {
      output({ reply: id, ok: false, error: `unknown command ${JSON.stringify(command.cmd)}` });
      return;
    }
    try {
      const result = await handler(server, command);
      output({ reply: id, ok: true, result: result === undefined ? null : result });
    } catch (err) {
      output({ reply: id, ok: false, error: err.message });
    }
  });

  await server.start();
  warnWhenRefused(server);
}

// A client accepts a server only when the process runs from the executable
// the server ships as; started from plain node, it never connects, and the
// host would wait in silence.
function warnWhenRefused(server) {
  if (server.native) return;
  const expected = emulation.executablePath(server.platform, server.root);
  if (path.basename(process.execPath) === path.basename(expected)) return;
  process.stderr.write(`stand-in server: running from ${process.execPath}, not as ${path.basename(expected)}: `
    + 'clients will refuse this server. node stand-in-server/serve.js starts one that they accept.\n');
}

main().catch((err) => {
  process.stderr.write(`stand-in server: ${err.stack || err}\n`);
  process.exit(1);
});
