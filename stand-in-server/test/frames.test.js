'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');

const { FrameReader, encodeFrame } = require('../lib/frames');
const { frame } = require('./helpers');

const bodies = ['{"id":"1"}', '', 'x'.repeat(70000), '{"ü":"€"}'];
const stream = Buffer.concat(bodies.map(frame));

test('reads the same frames however the stream is cut', () => {
  for (const size of [1, 3, 4, 5, 7, 4096, stream.length]) {
    const seen = [];
    const reader = new FrameReader(1 << 20, (body) => seen.push(body.toString()), () => assert.fail('too large'));
    for (let i = 0; i < stream.length; i += size) reader.push(stream.subarray(i, i + size));
    assert.deepEqual(seen, bodies, `chunks of ${size}`);
  }
});

test('stops at a length over the limit without waiting for its body', () => {
  const seen = [];
  let tooLarge = null;
  const reader = new FrameReader(16, (body) => seen.push(body.toString()), (length) => { tooLarge = length; });
  reader.push(Buffer.concat([frame('a'.repeat(16)), Buffer.from([17, 0, 0, 0]), frame('b')]));
  assert.deepEqual(seen, ['a'.repeat(16)]);
  assert.equal(tooLarge, 17);
  reader.push(frame('c'));
  assert.deepEqual(seen, ['a'.repeat(16)]);
});

test('writes the length little-endian before the UTF-8 body', () => {
  assert.deepEqual(encodeFrame('{"ü":1}'), Buffer.from([8, 0, 0, 0, ...Buffer.from('{"ü":1}')]));
  assert.deepEqual(encodeFrame({ a: 1 }), frame('{"a":1}'));
});
