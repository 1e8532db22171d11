'use strict';
// The methods of a client that has no server.
const { after, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { BUILDS, load, options, ignoreEvents, collectGarbage } = require('./support');

after(() => collectGarbage());

for (const build of BUILDS) {
  describe(`${build} build: methods without a server`, () => {
    const { VornIpcClient } = load(build);

    test('sendRequest and sendResponse without a connection reject with "Not connected"', async () => {
      const client = new VornIpcClient(options(), ignoreEvents);
      const expected = { message: 'Not connected', code: 'GenericFailure' };
      await assert.rejects(client.sendRequest('ping', '{"b":1,"a":2}'), expected);
      await assert.rejects(client.sendRequest('', '"just a string"'), expected);
      await assert.rejects(client.sendResponse('no-such-id', 'ping', '[1,2]'), expected);
    });

    test('data that is not one JSON value rejects with a JSON error', async () => {
      const client = new VornIpcClient(options(), ignoreEvents);
      const cases = [
        ['{', /^JSON error: .* at line 1 column \d+$/],
        ['nope', /^JSON error: .* at line 1 column \d+$/],
        ['', /^JSON error: /],
        ['{"a":\n  }', /^JSON error: .* at line 2 column \d+$/],
        ['{} {}', /^JSON error: trailing characters at line 1 column 4$/],
        ['1 2', /^JSON error: trailing characters at line 1 column 3$/],
        ['[1]\n x', /^JSON error: trailing characters at line 2 column 2$/],
      ];
      for (const [data, message] of cases) {
        await assert.rejects(client.sendRequest('ping', data), { message, code: 'GenericFailure' }, JSON.stringify(data));
        await assert.rejects(client.sendResponse('id', 'ping', data), { message, code: 'GenericFailure' }, JSON.stringify(data));
      }
      await assert.rejects(client.sendRequest('ping', ' {}\t\r\n'), { message: 'Not connected' });
      // Long data is read elsewhere, with the same outcomes.
      const long = `{"a":"${'x'.repeat(100000)}"}`;
      await assert.rejects(client.sendRequest('ping', `${long} x`),
        { message: 'JSON error: trailing characters at line 1 column 100010', code: 'GenericFailure' });
      await assert.rejects(client.sendResponse('id', 'ping', `[${long}`), { message: /^JSON error: .* at line 1 column \d+$/ });
      await assert.rejects(client.sendRequest('ping', long), { message: 'Not connected' });
      await assert.rejects(client.sendResponse('id', 'ping', long), { message: 'Not connected' });
    });

    test('arguments that are not strings are thrown at the call', () => {
      const client = new VornIpcClient(options(), ignoreEvents);
      const calls = [
        ['number action', () => client.sendRequest(1, '{}'), /number 1/],
        ['missing data', () => client.sendRequest('ping'), /undefined/],
        ['object data', () => client.sendRequest('ping', { a: 1 }), /object \{"a":1\}/],
        ['null id', () => client.sendResponse(null, 'ping', '{}'), /null/],
        ['missing response data', () => client.sendResponse('id', 'ping'), /undefined/],
      ];
      for (const [what, call, message] of calls) {
        assert.throws(call, (e) => {
          assert.equal(e.code, 'StringExpected', what);
          assert.match(e.message, message, what);
          assert.doesNotMatch(e.message, /ClientOptions/, what);
          return true;
        });
      }
    });

    test('getConnectionState of a new client is the connecting state', async () => {
      const client = new VornIpcClient(options(), ignoreEvents);
      assert.equal(await client.getConnectionState(), '{"status":"connecting"}');
    });

    test('getAcceptedFeatures returns a new empty array each time', () => {
      const client = new VornIpcClient(options({ features: ['a', 'b'] }), ignoreEvents);
      const first = client.getAcceptedFeatures();
      assert.deepEqual(first, []);
      first.push('changed');
      const second = client.getAcceptedFeatures();
      assert.deepEqual(second, []);
      assert.notEqual(first, second);
    });

    test('stop without start returns at once', () => {
      const client = new VornIpcClient(options(), ignoreEvents);
      assert.equal(client.stop(), undefined);
      assert.equal(client.stop(), undefined);
    });

    test('a pending call settles though nothing else refers to its client', async () => {
      const pending = new VornIpcClient(options(), ignoreEvents).sendRequest('ping', '{}');
      collectGarbage();
      await assert.rejects(pending, { message: 'Not connected' });
    });
  });
}
