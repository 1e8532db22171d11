#!/usr/bin/env node
'use strict';
// Starts the stand-in server so that a client accepts it: cli.js run from
// the executable a client expects of the server (a hard link to node under
// the server's image name, in the emulation root), with the signature record
// of that file. Takes cli.js's arguments, passes its commands (stdin) and
// events (stdout) through, and says on stderr when the server is ready.
//
//   node stand-in-server/serve.js --platform windows|macos [--root DIR] [--no-stdin] [cli.js's other arguments]
//
// The end of stdin stops the server, as it does one that cli.js runs. A
// server started in the background (a script's `&`, CI) often has no input
// at all and would stop at once: with --no-stdin it reads no commands and a
// signal (SIGTERM, SIGINT) stops it.

const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { prepareExecutable } = require('./control');
const emulation = require('./lib/emulation');

function argument(argv, name) {
  const index = argv.indexOf(name);
  return index >= 0 ? argv[index + 1] : undefined;
}

function main() {
  const argv = process.argv.slice(2).filter((arg) => arg !== '--no-stdin');
  const readsStdin = argv.length === process.argv.length - 2;
  const platform = argument(argv, '--platform');
  if (platform !== 'windows' && platform !== 'macos') {
    process.stderr.write('usage: node stand-in-server/serve.js --platform windows|macos [--root DIR] [--no-stdin] [cli.js arguments]\n');
    process.exit(2);
  }
  const root = path.resolve(argument(argv, '--root') || emulation.defaultRoot());
  const executable = prepareExecutable(platform, root);
  // Without stdin the server gets a pipe that this process holds open and
  // never writes: it ends with this process, however that ends.
  const child = spawn(executable, [path.join(__dirname, 'cli.js'), ...argv], {
    stdio: [readsStdin ? 'inherit' : 'pipe', 'pipe', 'inherit'],
  });
  readline.createInterface({ input: child.stdout, crlfDelay: Infinity }).on('line', (line) => {
    process.stdout.write(`${line}\n`);
    let message = null;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (message && message.event === 'ready') {
      process.stderr.write(`stand-in server: ready for clients (${platform}, port ${message.port}, pid ${message.pid}); `
        + `a client accepts it when its VORN_EMU_ROOT is ${root}. `
        + `${readsStdin ? 'End of input (Ctrl-D)' : 'SIGTERM or SIGINT (Ctrl-C)'} stops it.\n`);
    }
  });
  for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => child.kill(signal));
  child.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
}

main();
