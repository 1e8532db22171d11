'use strict';
// Random calls on both builds, in a child process so that an abort shows as
// a failure instead of ending the test run.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { BUILDS, runFixture } = require('./support');

const SEED = Number(process.env.VORN_PROPERTY_SEED ?? 0x5eed2026) >>> 0;
const CALLS = 3000;

for (const build of BUILDS) {
  describe(`${build} build: random arguments`, () => {
    test('every call returns, or throws or rejects with a coded Error, or passes on the caller\'s own error', async () => {
      const { code, signal, lines } = await runFixture('random-calls.js', [build, String(SEED), String(CALLS)],
        { timeoutMs: 60000 });
      const failures = lines.filter((l) => l.failure);
      const summary = lines.find((l) => l.done);
      const context = `seed ${SEED} (VORN_PROPERTY_SEED=${SEED} reproduces it); exit ${code}, signal ${signal}; ` +
        `failures: ${JSON.stringify(failures.slice(0, 10))}`;
      assert.equal(signal, null, context);
      assert.equal(code, 0, context);
      assert.deepEqual(failures, [], context);
      assert.ok(summary, context);
      // Each outcome the sequence is made to reach is reached: some
      // constructions succeed and some throw a coded error, some calls
      // resolve and some reject, and an error that the options' own getters
      // and traps threw comes back as that very error, and an option of a
      // wrong type is refused.
      for (const outcome of ['constructed', 'threwWithCode', 'resolved', 'rejectedWithCode', 'passedOnRead',
        'refusedWrongType']) {
        assert.ok(summary[outcome] > 0, `no call ended as ${outcome}: ${JSON.stringify(summary)}; ${context}`);
      }
    });
  });
}
