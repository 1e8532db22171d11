'use strict';
// Length-prefixed frames: a 4-byte little-endian body length, then the body.
// Used for the RPC connection and for both bootstrap channels.

function encodeFrame(body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  const length = Buffer.byteLength(text);
  const frame = Buffer.allocUnsafe(4 + length);
  frame.writeUInt32LE(length, 0);
  frame.write(text, 4, 'utf8');
  return frame;
}

// Splits a byte stream into frame bodies. Whole frames inside one chunk are
// handed out as views of that chunk; only a frame split across chunks is
// copied, once, when its last byte has arrived.
class FrameReader {
  constructor(maxBodyLength, onFrame, onTooLarge) {
    this.max = maxBodyLength;
    this.onFrame = onFrame;
    this.onTooLarge = onTooLarge;
    this.parts = [];
    this.buffered = 0;
    this.needed = 4;
    this.failed = false;
  }

  // Drops everything that arrives from now on.
  stop() {
    this.failed = true;
    this.parts = [];
    this.buffered = 0;
  }

  push(chunk) {
    if (this.failed) return;
    if (this.buffered > 0) {
      this.parts.push(chunk);
      this.buffered += chunk.length;
      if (this.buffered < this.needed) return;
      chunk = Buffer.concat(this.parts, this.buffered);
      this.parts = [];
      this.buffered = 0;
    }
    let offset = 0;
    this.needed = 4;
    while (chunk.length - offset >= 4) {
      const length = chunk.readUInt32LE(offset);
      if (length > this.max) {
        this.failed = true;
        this.onTooLarge(length);
        return;
      }
      if (chunk.length - offset - 4 < length) {
        this.needed = 4 + length;
        break;
      }
      const start = offset + 4;
      offset = start + length;
      this.onFrame(chunk.subarray(start, offset));
      if (this.failed) return;
    }
    if (offset < chunk.length) {
      this.parts.push(offset === 0 ? chunk : chunk.subarray(offset));
      this.buffered = chunk.length - offset;
    }
  }
}

module.exports = { encodeFrame, FrameReader };
