'use strict';
const { after, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { BUILDS, load, options, ignoreEvents, collectGarbage } = require('./support');

after(() => collectGarbage());

const METHODS = ['getAcceptedFeatures', 'getConnectionState', 'sendRequest', 'sendResponse', 'start', 'stop'];

function mutuallyNamed() {
  const f = () => {};
  const g = () => {};
  Object.defineProperty(f, 'name', { value: g });
  Object.defineProperty(g, 'name', { value: f });
  return f;
}

function throwingName() {
  const f = () => {};
  Object.defineProperty(f, 'name', { get() { throw new Error('no name'); } });
  return f;
}

function without(...keys) {
  const o = options();
  for (const k of keys) delete o[k];
  return o;
}

// [what, options, callback, message (text or pattern), code]
const OPTION_ERRORS = [
  ['empty options', {}, ignoreEvents, 'Missing field `protocolVersion`', 'InvalidArg'],
  ['first missing key wins', without('protocolVersion', 'clientId'), ignoreEvents, 'Missing field `protocolVersion`', 'InvalidArg'],
  ['missing clientId', without('clientId'), ignoreEvents, 'Missing field `clientId`', 'InvalidArg'],
  ['missing clientVersion', without('clientVersion'), ignoreEvents, 'Missing field `clientVersion`', 'InvalidArg'],
  ['missing features', without('features'), ignoreEvents, 'Missing field `features`', 'InvalidArg'],
  ['undefined counts as missing', options({ clientId: undefined }), ignoreEvents, 'Missing field `clientId`', 'InvalidArg'],
  ['null protocolVersion', options({ protocolVersion: null }), ignoreEvents, /null on ClientOptions\.protocolVersion$/, 'StringExpected'],
  ['number clientId', options({ clientId: 42 }), ignoreEvents, /number 42 on ClientOptions\.clientId$/, 'StringExpected'],
  ['object clientVersion', options({ clientVersion: { a: [1] } }), ignoreEvents, /object \{"a":\[1\]\} on ClientOptions\.clientVersion$/, 'StringExpected'],
  ['function clientId', options({ clientId: function named() {} }), ignoreEvents, /function named on ClientOptions\.clientId$/, 'StringExpected'],
  ['functions naming each other', options({ clientId: mutuallyNamed() }), ignoreEvents, /function anonymous on ClientOptions\.clientId$/, 'StringExpected'],
  ['function whose name throws', options({ clientId: throwingName() }), ignoreEvents, /function anonymous on ClientOptions\.clientId$/, 'StringExpected'],
  ['string features', options({ features: 'a,b' }), ignoreEvents, 'Given napi value is not an array on ClientOptions.features', 'InvalidArg'],
  ['element 1 not a string', options({ features: ['a', 2, {}] }), ignoreEvents, /number 2 on ClientOptions\.features$/, 'StringExpected'],
  // A length far beyond memory: its first hole fails like any non-string.
  ['longest sparse features', options({ features: new Array(2 ** 32 - 1) }), ignoreEvents, /^Expected string, got undefined on ClientOptions\.features$/, 'StringExpected'],
  ['string tlsEnabled', options({ tlsEnabled: 'yes' }), ignoreEvents, /boolean.* on ClientOptions\.tlsEnabled$/, 'BooleanExpected'],
  ['no callback', options(), undefined, '', 'InvalidArg'],
  ['callback not a function', options(), 'callback', '', 'InvalidArg'],
];

// Values of every type but the one an option takes, with the way an error
// describes each.
const named = function named() {};
const NOT_STRINGS = [
  [42, 'number 42'], [NaN, 'number NaN'], [true, 'boolean true'], [10n, 'bigint 10'], [null, 'null'],
  [Symbol('s'), 'symbol'], [{ a: [1] }, 'object {"a":[1]}'], [['x'], 'object ["x"]'], [named, 'function named'],
];
const NOT_BOOLEANS = [
  ['yes', 'string'], [1, 'number 1'], [0, 'number 0'], [10n, 'bigint 10'], [null, 'null'], [Symbol('s'), 'symbol'],
  [{}, 'object {}'], [[], 'object []'], [named, 'function named'],
];
const NOT_ARRAYS = [
  [42, 'number'], [true, 'boolean'], [10n, 'bigint'], [null, 'null'], [Symbol('s'), 'symbol'], ['a,b', 'string'],
  ['', 'empty string'], [{ 0: 'a', length: 1 }, 'array-like object'], [named, 'function'],
];

// [what, options, message, code]: each option given a value of a wrong type.
const WRONG_TYPES = [
  ...['protocolVersion', 'clientId', 'clientVersion'].flatMap((key) => NOT_STRINGS.map(([value, shown]) => [
    `${shown} ${key}`, options({ [key]: value }), `Expected string, got ${shown} on ClientOptions.${key}`, 'StringExpected',
  ])),
  ...NOT_ARRAYS.map(([value, kind]) => [
    `${kind} features`, options({ features: value }), 'Given napi value is not an array on ClientOptions.features',
    'InvalidArg',
  ]),
  ...NOT_STRINGS.map(([value, shown]) => [
    `${shown} as a feature`, options({ features: ['a', value] }), `Expected string, got ${shown} on ClientOptions.features`,
    'StringExpected',
  ]),
  ...NOT_BOOLEANS.map(([value, shown]) => [
    `${shown} tlsEnabled`, options({ tlsEnabled: value }), `Expected boolean, got ${shown} on ClientOptions.tlsEnabled`,
    'BooleanExpected',
  ]),
];

for (const build of BUILDS) {
  describe(`${build} build: construction`, () => {
    const { VornIpcClient } = load(build);

    function assertRefused(what, opts, callback, message, code) {
      assert.throws(
        () => new VornIpcClient(opts, callback),
        (e) => {
          assert.ok(e instanceof Error, what);
          if (message instanceof RegExp) assert.match(e.message, message, what);
          else assert.equal(e.message, message, what);
          assert.equal(e.code, code, what);
          return true;
        },
        what,
      );
    }

    test('option errors are thrown with their message and code', () => {
      for (const [what, opts, callback, message, code] of OPTION_ERRORS) assertRefused(what, opts, callback, message, code);
    });

    test('every option of a wrong type is refused, naming the option and the value', () => {
      for (const [what, opts, message, code] of WRONG_TYPES) assertRefused(what, opts, ignoreEvents, message, code);
    });

    test('undefined or null options throw the TypeError of the failed property read', () => {
      for (const opts of [undefined, null]) {
        assert.throws(() => new VornIpcClient(opts, ignoreEvents), (e) => e instanceof TypeError && e.code === undefined);
      }
    });

    test('valid options construct, with or without tlsEnabled, ignoring unknown keys and extra arguments', () => {
      const variants = [
        options(),
        options({ tlsEnabled: undefined }),
        options({ tlsEnabled: false }),
        options({ tlsEnabled: true, features: ['x', 'x', ''], other: 1 }),
        options({ protocolVersion: '', clientId: '', clientVersion: '' }),
      ];
      for (const opts of variants) {
        const client = new VornIpcClient(opts, ignoreEvents, 'ignored');
        assert.ok(client instanceof VornIpcClient);
      }
    });

    test('a second native object cannot be attached to a client', () => {
      const client = new VornIpcClient(options(), ignoreEvents);
      assert.throws(() => VornIpcClient.call(client, options(), ignoreEvents), {
        message: 'Failed to initialize class `constructor`',
        code: 'InvalidArg',
      });
    });

    test('the six methods are writable, enumerable, configurable prototype methods in order', () => {
      const proto = VornIpcClient.prototype;
      assert.deepEqual(Object.keys(proto), METHODS);
      for (const name of METHODS) {
        const d = Object.getOwnPropertyDescriptor(proto, name);
        assert.equal(typeof d.value, 'function', name);
        assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], name);
      }
      const own = Object.getOwnPropertyNames(VornIpcClient).filter((n) => !['length', 'name', 'prototype', 'arguments', 'caller'].includes(n));
      assert.deepEqual(own, []);
    });

    test('methods called on the prototype or a plain object are refused by the host', () => {
      // Node.js checks the receiver of class methods before the addon runs.
      for (const name of METHODS) {
        for (const receiver of [VornIpcClient.prototype, {}, Object.create(VornIpcClient.prototype)]) {
          assert.throws(() => VornIpcClient.prototype[name].call(receiver, 'a', '{}', '{}'), {
            name: 'TypeError',
            message: 'Illegal invocation',
          }, name);
        }
      }
    });
  });
}
