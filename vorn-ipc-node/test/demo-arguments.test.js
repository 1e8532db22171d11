'use strict';
// scripts/demo.sh refuses arguments that contradict each other before it
// builds or runs anything, and prints its usage when asked.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const DEMO = path.join(__dirname, '..', '..', 'scripts', 'demo.sh');
const USAGE = /^usage: scripts\/demo\.sh \[--build windows\|macos\].*\n.*scripts\/demo\.sh --wine/m;

test('conflicting or unknown arguments fail with a one-line reason and the usage; --help prints the usage', () => {
  const cases = [
    [['--wine', '--build', 'macos'], /^demo: --wine runs the Windows DLL and takes no --build$/m],
    [['--build=windows', '--wine'], /^demo: --wine runs the Windows DLL and takes no --build$/m],
    [['--build', 'macos', '--build', 'windows'], /^demo: two builds given: 'macos' and 'windows'$/m],
    [['--build', 'linux'], /^demo: there is no 'linux' build/m],
    [['--build'], /^demo: --build needs a value/m],
    [['--verbose'], /^demo: unknown argument '--verbose'$/m],
  ];
  for (const [args, reason] of cases) {
    const run = spawnSync(DEMO, args, { encoding: 'utf8', timeout: 30000 });
    const what = `${args.join(' ')}: ${run.stderr}`;
    assert.equal(run.status, 2, what);
    assert.equal(run.stdout, '', what);
    assert.match(run.stderr, reason, what);
    assert.match(run.stderr, USAGE, what);
    assert.equal(run.stderr.split('\n')[0].startsWith('demo: '), true, what);
  }
  for (const flag of ['--help', '-h']) {
    const run = spawnSync(DEMO, [flag], { encoding: 'utf8', timeout: 30000 });
    assert.deepEqual([run.status, run.stderr], [0, ''], flag);
    assert.match(run.stdout, USAGE, flag);
  }
});
