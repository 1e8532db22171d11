#!/usr/bin/env node
'use strict';
// A host application of VornIpcClient, from start to stop, against a
// stand-in Vorn server that runs as its own process and publishes itself
// through the platform emulation, as the real server would on its platform.
//
//   VORN_EMU_ROOT=/tmp/vd-xyz node demo/demo.js [--build windows|macos]
//
// In a Windows node.exe (scripts/demo.sh --wine) the server publishes itself
// in the registry and on a named pipe instead, running from the executable
// VORN_SERVER_EXECUTABLE names.
//
// What it does, in order: starts the server; starts the client (TLS on) and
// prints every event and the connection state; sends a request and prints
// the response; answers a request from the server; lives through the server
// restarting on a new port with a new certificate; sends a request again;
// stops. At the end it prints a checklist and exits 0 only when every step
// happened. A watchdog ends it with a failure after a minute whatever hangs.

const { performance } = require('node:perf_hooks');
const { EventEmitter } = require('node:events');
const { isDeepStrictEqual } = require('node:util');
const { StandInServerProcess } = require('../stand-in-server/control');

const WATCHDOG_MS = 60000;
const STEP_MS = 15000;

// --- the checklist ------------------------------------------------------------

const checklist = [];
const startedAt = performance.now();

function say(text) {
  const seconds = ((performance.now() - startedAt) / 1000).toFixed(3).padStart(7);
  process.stdout.write(`[${seconds}s] ${text}\n`);
}

function done(step, detail = '') {
  checklist.push({ step, ok: true });
  say(`ok: ${step}${detail ? ` (${detail})` : ''}`);
}

function printChecklist(failure) {
  const expected = [
    'stand-in server started',
    'client connected over pinned TLS',
    'connection state reads "connected"',
    'request sent and its response received',
    'request from the server answered',
    'server restarted on a new port and the client reconnected',
    'request after the restart answered',
    'client stopped',
  ];
  process.stdout.write('\nChecklist:\n');
  for (const step of expected) {
    const ok = checklist.some((item) => item.step === step);
    process.stdout.write(`  [${ok ? 'x' : ' '}] ${step}\n`);
  }
  if (failure) process.stdout.write(`\nDEMO FAILED: ${failure}\n`);
  const all = !failure && expected.every((step) => checklist.some((item) => item.step === step));
  if (all) process.stdout.write('\nDemo complete: every step happened.\n');
  return all;
}

function parseBuild(argv) {
  const index = argv.indexOf('--build');
  const build = index >= 0 ? argv[index + 1] : 'windows';
  if (build !== 'windows' && build !== 'macos') throw new Error('--build is "windows" or "macos"');
  return build;
}

// --- the host application -------------------------------------------------------
//
// This is what an application does with the addon: construct one client with
// its options and an event callback, start it, and use its promise methods.
// Everything from the client arrives through the callback as an event name
// and a JSON text.

class HostApplication extends EventEmitter {
  constructor(VornIpcClient) {
    super();
    this.disconnects = 0;
    this.client = new VornIpcClient(
      {
        protocolVersion: '1.0',
        clientId: 'demo-host',
        clientVersion: '0.1.0',
        features: ['notes', 'sync'],
        tlsEnabled: true,
      },
      (event, payload) => this.onEvent(event, JSON.parse(payload)),
    );
  }

  onEvent(event, payload) {
    switch (event) {
      case 'connection-state-changed':
        say(`event ${event}: ${JSON.stringify(payload)}`);
        break;
      case 'rpc-connected':
        say(`event ${event}`);
        break;
      case 'rpc-disconnected':
        // One restart reports two: the connection's reader sees the server
        // close it, then the client takes what is left of it down.
        say(`event ${event} (${++this.disconnects % 2 ? "the connection's reader saw it end" : 'the client took the old connection down'})`);
        break;
      case 'rpc-request':
        // A request from the server: answer it with the same id.
        say(`event ${event}: ${JSON.stringify(payload)}`);
        this.answer(payload);
        break;
      default:
        say(`event ${event}: ${JSON.stringify(payload)}`);
    }
    this.emit(event, payload);
  }

  async answer(request) {
    const data = { status: 'success', data: { host: 'demo-host', answered: request.action } };
    try {
      await this.client.sendResponse(request.id, request.action, JSON.stringify(data));
      say(`answered "${request.action}" (${request.id})`);
    } catch (err) {
      say(`could not answer "${request.action}": ${err.message} [${err.code}]`);
    }
  }

  async printState(note = '') {
    const state = JSON.parse(await this.client.getConnectionState());
    say(`connection state: ${JSON.stringify(state)}${note ? ` (${note})` : ''}`);
    return state;
  }

  async request(action, data) {
    say(`sendRequest("${action}", ${JSON.stringify(data)})`);
    const response = JSON.parse(await this.client.sendRequest(action, JSON.stringify(data)));
    say(`response: ${JSON.stringify(response)}`);
    return response;
  }

  // Resolves with the next event of that name whose payload passes the test.
  next(event, test = () => true) {
    return new Promise((resolve) => {
      const listener = (payload) => {
        if (!test(payload)) return;
        this.off(event, listener);
        resolve(payload);
      };
      this.on(event, listener);
    });
  }
}

const isConnected = (payload) => payload.status === 'connected';

function within(promise, what, ms = STEP_MS) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// --- the session -------------------------------------------------------------------

async function session(build, stage) {
  const native = process.platform === 'win32';
  say(`stand-in Vorn server (${build}), ${native ? `${process.env.VORN_SERVER_EXECUTABLE}` : `emulation root ${process.env.VORN_EMU_ROOT}`}`);
  const server = await StandInServerProcess.start({
    platform: build, features: ['notes'], executable: native ? process.env.VORN_SERVER_EXECUTABLE : undefined,
  });
  stage.server = server;
  done('stand-in server started', `pid ${server.pid}, port ${server.port}`);

  // The build is chosen before the addon is loaded.
  process.env.VORN_IPC_BUILD = build;
  const { VornIpcClient } = require('../vorn-ipc-node');
  const host = new HostApplication(VornIpcClient);
  stage.host = host;
  await host.printState('before start a client reads "connecting": it has not started yet');

  const connected = host.next('connection-state-changed', isConnected);
  say('client.start()');
  host.client.start();
  say('waiting for the client to find the server, exchange fingerprints and connect');
  await within(connected, 'connecting');
  const bootstrap = await server.waitFor('bootstrap');
  const accepted = await server.waitFor('client-connected');
  if (accepted.fingerprint !== bootstrap.fingerprint.toLowerCase()) {
    throw new Error('the server accepted a certificate other than the bootstrapped one');
  }
  done('client connected over pinned TLS', `port ${server.port}, client certificate ${accepted.fingerprint.slice(0, 16)}…`);
  say(`accepted features: ${JSON.stringify(host.client.getAcceptedFeatures())}`);

  if ((await host.printState()).status !== 'connected') throw new Error('state is not "connected"');
  done('connection state reads "connected"');

  const note = { title: 'groceries', items: ['milk', 'bread'] };
  const response = await within(host.request('saveNote', note), 'request');
  // The stand-in server answers with the request's data.
  if (response.type !== 'response' || !isDeepStrictEqual(response.data.data, note)) {
    throw new Error(`unexpected response ${JSON.stringify(response)}`);
  }
  done('request sent and its response received');

  say('server -> client: request "getHostInfo"');
  const answer = await within(server.request('getHostInfo', { detail: 'short' }), 'server request');
  say(`server received: ${JSON.stringify(answer)}`);
  if (answer.type !== 'response' || answer.data.data.answered !== 'getHostInfo') {
    throw new Error(`unexpected answer ${JSON.stringify(answer)}`);
  }
  done('request from the server answered');

  const oldPort = server.port;
  say('server restarts (new port, new certificate, new bootstrap channel)');
  const disconnected = host.next('rpc-disconnected');
  const reconnected = host.next('connection-state-changed', isConnected);
  await within(server.restart(), 'server restart');
  say(`server is back on port ${server.port}; waiting for the client to see its new registration`
    + `${build === 'windows' ? ' (the Windows discovery reads the registry again within 2 to 5 s)' : ''}`);
  await within(disconnected, 'rpc-disconnected');
  await within(reconnected, 'reconnecting');
  const state = await host.printState();
  if (server.port === oldPort || state.status !== 'connected') throw new Error('no reconnection on a new port');
  done('server restarted on a new port and the client reconnected', `port ${oldPort} -> ${server.port}`);

  const again = await within(host.request('listNotes', { limit: 10 }), 'request after restart');
  if (again.type !== 'response') throw new Error(`unexpected response ${JSON.stringify(again)}`);
  done('request after the restart answered');

  say('client.stop()');
  host.client.stop();
  await host.printState('stop ends the client\'s loop and leaves the connection and its state as they were');
  done('client stopped');
}

async function main() {
  let build;
  try {
    build = parseBuild(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`${err.message}\n`);
    process.exit(2);
  }
  const stage = { server: null, host: null };
  const watchdog = setTimeout(() => {
    printChecklist(`still running after ${WATCHDOG_MS / 1000} s`);
    if (stage.server) stage.server.kill();
    process.exit(1);
  }, WATCHDOG_MS);

  let failure = null;
  try {
    await session(build, stage);
  } catch (err) {
    failure = err.message;
  }
  if (stage.server) {
    say('stopping the stand-in server');
    await stage.server.exit();
  }
  clearTimeout(watchdog);
  const ok = printChecklist(failure);
  // The client's event callback keeps Node's event loop alive for as long as
  // the client object exists; the demo is over, so end here.
  process.exit(ok ? 0 : 1);
}

main();
