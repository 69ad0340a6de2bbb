// A minimal TURN client over TCP for tests and benchmarks: long-term credentials,
// Allocate, CreatePermission and ChannelBind; what the relay forwards is counted.
'use strict';
const crypto = require('node:crypto');
const net = require('node:net');

const COOKIE = 0x2112a442;

function attr(type, value) {
  const pad = (4 - (value.length % 4)) % 4;
  const h = Buffer.alloc(4);
  h.writeUInt16BE(type, 0);
  h.writeUInt16BE(value.length, 2);
  return Buffer.concat([h, value, Buffer.alloc(pad)]);
}

function xorAddr(ip, port) {
  const v = Buffer.alloc(8);
  v[1] = 1;
  v.writeUInt16BE(port ^ (COOKIE >>> 16), 2);
  const n = ip.split('.').reduce((a, b) => (a * 256) + Number(b), 0);
  v.writeUInt32BE((n ^ COOKIE) >>> 0, 4);
  return v;
}

function message(method, attrs, key) {
  const head = Buffer.alloc(20);
  head.writeUInt16BE(method, 0);
  head.writeUInt32BE(COOKIE, 4);
  crypto.randomBytes(12).copy(head, 8);
  let body = Buffer.concat(attrs);
  if (key) {
    head.writeUInt16BE(body.length + 24, 2);
    const mac = crypto.createHmac('sha1', key).update(Buffer.concat([head, body])).digest();
    body = Buffer.concat([body, attr(0x0008, mac)]);
  }
  head.writeUInt16BE(body.length, 2);
  return Buffer.concat([head, body]);
}

function attrsOf(msg) {
  const out = {};
  for (let off = 20; off + 4 <= msg.length;) {
    const t = msg.readUInt16BE(off);
    const len = msg.readUInt16BE(off + 2);
    out[t] = msg.subarray(off + 4, off + 4 + len);
    off += 4 + len + ((4 - (len % 4)) % 4);
  }
  return out;
}

// The error code of a reply, 0 for a success response.
function errorOf(msg) {
  if ((msg.readUInt16BE(0) & 0x0110) !== 0x0110) return 0;
  const e = attrsOf(msg)[0x0009];
  return e ? e[2] * 100 + e[3] : -1;
}

class TurnClient {
  static async connect(host, port, user, password) {
    const c = new TurnClient(user, password);
    c.sock = net.connect(port, host);
    await new Promise((r, j) => { c.sock.once('connect', r); c.sock.once('error', j); });
    c.sock.on('data', (d) => c.onData(d));
    return c;
  }

  constructor(user, password) {
    this.user = user;
    this.key = crypto.createHash('md5').update(`${user}:norvale:${password}`).digest();
    this.buf = Buffer.alloc(0);
    this.replies = [];
    this.waiting = null;
    this.received = 0;  // payload bytes the relay forwarded (ChannelData and Data)
  }

  onData(d) {
    this.buf = Buffer.concat([this.buf, d]);
    for (;;) {
      if (this.buf.length < 4) break;
      const stun = (this.buf[0] & 0xc0) === 0;
      const len = this.buf.readUInt16BE(2);
      const total = stun ? 20 + len : 4 + len + ((4 - (len % 4)) % 4);
      if (this.buf.length < total) break;
      const frame = this.buf.subarray(0, total);
      this.buf = this.buf.subarray(total);
      if (!stun) this.received += len;
      else if (frame.readUInt16BE(0) === 0x0017) this.received += (attrsOf(frame)[0x0013] || []).length;
      else this.replies.push(frame);
    }
    if (this.waiting && this.replies.length) { const w = this.waiting; this.waiting = null; w(); }
  }

  async request(method, attrs, signed = true) {
    const cred = signed ? [attr(0x0006, Buffer.from(this.user)), attr(0x0014, Buffer.from('norvale')),
      attr(0x0015, this.nonce)] : [];
    this.sock.write(message(method, [...attrs, ...cred], signed ? this.key : null));
    if (!this.replies.length) await new Promise((r) => { this.waiting = r; });
    return this.replies.shift();
  }

  // Allocates a UDP relay; resolves with its address.
  async allocate() {
    const transport = attr(0x0019, Buffer.from([17, 0, 0, 0]));
    const challenge = await this.request(0x0003, [transport], false);
    this.nonce = attrsOf(challenge)[0x0015];
    const r = await this.request(0x0003, [transport]);
    if (errorOf(r)) throw new Error(`allocation refused: ${errorOf(r)}`);
    const x = attrsOf(r)[0x0016];
    return {
      relayPort: x.readUInt16BE(2) ^ (COOKIE >>> 16),
      relayIP: [0, 1, 2, 3].map((i) => x[4 + i] ^ [0x21, 0x12, 0xa4, 0x42][i]).join('.'),
    };
  }

  async permit(ip, port) { return errorOf(await this.request(0x0008, [attr(0x0012, xorAddr(ip, port))])); }

  async bindChannel(ch, ip, port) {
    const n = Buffer.alloc(4);
    n.writeUInt16BE(ch, 0);
    return errorOf(await this.request(0x0009, [attr(0x000c, n), attr(0x0012, xorAddr(ip, port))]));
  }

  // ChannelData towards the peer on a bound channel.
  sendChannel(ch, payload) {
    const h = Buffer.alloc(4);
    h.writeUInt16BE(ch, 0);
    h.writeUInt16BE(payload.length, 2);
    this.sock.write(Buffer.concat([h, payload, Buffer.alloc((4 - (payload.length % 4)) % 4)]));
  }
}

module.exports = { TurnClient };
