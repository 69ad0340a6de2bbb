// The host's TURN relay over TCP with real clients: coturn's client tools, headless
// Chromium restricted to relay candidates, and a device that stops reading.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFile } = require('node:child_process');
const crypto = require('node:crypto');
const dgram = require('node:dgram');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { Host, Device, launchBrowser, videoStats, sleep, HOST_ADDR } = require('./lib');

const TEST_CAPTURE = process.env.TEST_CAPTURE || path.resolve(__dirname, '../../build/tests/host/test_capture');
const TOKEN = 'relay-token-7';
const TURN_PORT = 3478;
let host;

function run(cmd, args, timeoutMs = 30000) {
  return new Promise((resolve) => {
    execFile(cmd, args, { timeout: timeoutMs }, (err, stdout, stderr) =>
      resolve({ code: err ? (err.code ?? 1) : 0, out: stdout + stderr }));
  });
}

before(async () => {
  // A real H.264 stream for the stand-in capture child to replay.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'deskhost-turn-'));
  const source = path.join(dir, 'source.h264');
  await run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=30',
    '-t', '4', '-c:v', 'libx264', '-preset', 'ultrafast', '-bf', '0', '-g', '30', '-x264-params',
    'aud=1:repeat-headers=1', '-f', 'h264', source]);
  host = new Host(['--token', TOKEN, '--turn-port', String(TURN_PORT), '--log-input', '--capture', 'exec',
    '--capture-cmd', `${TEST_CAPTURE} --source ${source}`, '--audio-cmd', `${TEST_CAPTURE} --audio-mode frames`]);
  await host.ready();
  await host.waitFor(/norvale-turn: relay on tcp:\/\/0\.0\.0\.0:3478 \(realm="norvale" user="norvale" relay-ip=198\.18\.0\.[12] auth=true\)/);
});
after(async () => { await host.stop(); });

test('coturn client: allocation, channels and echo through the relay; wrong credentials and foreign peers refused', async () => {
  const peer = spawn('turnutils_peer', ['-L', HOST_ADDR, '-p', '3480'], { stdio: 'ignore' });
  try {
    await sleep(300);
    const base = ['-t', '-X', '-n', '30', '-m', '2', '-c', '-p', String(TURN_PORT)];
    const ok = await run('turnutils_uclient', [...base, '-u', 'norvale', '-w', TOKEN, '-e', HOST_ADDR, '-r', '3480', HOST_ADDR]);
    assert.equal(ok.code, 0, ok.out);
    assert.match(ok.out, /tot_send_msgs=60, tot_recv_msgs=60/);
    assert.match(ok.out, /Total lost packets 0 /);
    const wrongPw = await run('turnutils_uclient', [...base, '-u', 'norvale', '-w', 'nope', '-e', HOST_ADDR, '-r', '3480', HOST_ADDR]);
    assert.notEqual(wrongPw.code, 0);
    assert.match(wrongPw.out, /Cannot complete Allocation/);
    const wrongUser = await run('turnutils_uclient', [...base, '-u', 'admin', '-w', TOKEN, '-e', HOST_ADDR, '-r', '3480', HOST_ADDR]);
    assert.notEqual(wrongUser.code, 0);
    assert.match(wrongUser.out, /Cannot complete Allocation/);
    const foreign = await run('turnutils_uclient', [...base, '-u', 'norvale', '-w', TOKEN, '-e', '198.18.0.77', '-r', '3480', HOST_ADDR]);
    assert.notEqual(foreign.code, 0);
    assert.match(foreign.out, /error 403/);
    await host.waitFor(/norvale-turn: turn warn: peer 198\.18\.0\.77:\d+ refused for 198\.18\.0\.\d+:\d+: not an address of this host/);
    await host.waitFor(/norvale-turn: tcp client 198\.18\.0\.\d+:\d+ closed after \d+s, in \d+(B|KB) \/ out \d+(B|KB): client closed the connection/);
  } finally {
    peer.kill('SIGKILL');
  }
});

test('Chromium with only the host relay configured connects through it, decodes video and sends input', async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    const d = new Device(page);
    await page.evaluate(require('./lib').PAGE_CLIENT);
    // Only relay candidates, through the host's own relay.
    await page.evaluate((token) => {
      const Orig = window.RTCPeerConnection;
      window.RTCPeerConnection = function (cfg) {
        return new Orig({ ...cfg, iceTransportPolicy: 'relay',
          iceServers: [{ urls: 'turn:198.18.0.1:3478?transport=tcp', username: 'norvale', credential: token }] });
      };
    }, TOKEN);
    const from = host.lines.length;
    assert.equal((await d.connect(host, { token: TOKEN, device: 'relay-1', name: 'Relay' })).status, 200);
    await d.waitState('connected', 20000);
    await host.until(async () => ((await videoStats(d)) || {}).framesDecoded > 10, 20000);
    await d.waitOpen('input');
    await d.send('input', JSON.stringify({ t: 'mm', x: 0.25, y: 0.5 }));
    await host.waitFor(/\[input\] .*"mm"/, 10000, from);
    const selected = await host.waitFor(/\[relay-1[^\]]*\]: ICE path selected: relay\(TURN\) — local host udp 198\.18\.0\.\d+:\d+ ↔ remote \w+ udp 198\.18\.0\.\d+:\d+/, 15000, from);
    assert.ok(selected);
    // The page's own view: its selected pair is a relay candidate over TCP to the host.
    const local = await page.evaluate(async () => {
      const stats = await window.dev.pc.getStats();
      let pair = null;
      stats.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId); });
      const c = pair && stats.get(pair.localCandidateId);
      return c && { type: c.candidateType, relayProtocol: c.relayProtocol };
    });
    assert.deepEqual(local, { type: 'relay', relayProtocol: 'tcp' });
    await page.close();
    await host.waitFor(/norvale-turn: tcp client 198\.18\.0\.\d+:\d+ closed after \d+s, in [\d.]+(B|KB|MB) \/ out [\d.]+(B|KB|MB)/, 15000, from);
  } finally {
    await browser.close().catch(() => {});
  }
});

// ---- a minimal TURN client over TCP -------------------------------------------------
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

test('a device that stops reading: stall lines at 1, 6 and 11 s, one resume line, the longest stall on close', async () => {
  const from = host.lines.length;
  const sock = net.connect(TURN_PORT, HOST_ADDR);
  await new Promise((r) => sock.once('connect', r));
  let buf = Buffer.alloc(0);
  const replies = [];
  let waiting = null;
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    while (buf.length >= 20 && (buf[0] & 0xc0) === 0) {
      const len = 20 + buf.readUInt16BE(2);
      if (buf.length < len) break;
      replies.push(buf.subarray(0, len));
      buf = buf.subarray(len);
    }
    if (waiting && replies.length) { const w = waiting; waiting = null; w(); }
    if ((buf[0] & 0xc0) !== 0) buf = Buffer.alloc(0); // data from the peer: not parsed
  });
  const request = async (m) => {
    sock.write(m);
    if (!replies.length) await new Promise((r) => { waiting = r; });
    return replies.shift();
  };
  const transport = attr(0x0019, Buffer.from([17, 0, 0, 0]));
  const challenge = await request(message(0x0003, [transport]));
  const nonce = attrsOf(challenge)[0x0015];
  const key = crypto.createHash('md5').update(`norvale:norvale:${TOKEN}`).digest();
  const cred = [attr(0x0006, Buffer.from('norvale')), attr(0x0014, Buffer.from('norvale')), attr(0x0015, nonce)];
  const alloc = await request(message(0x0003, [transport, ...cred], key));
  assert.equal(alloc.readUInt16BE(0), 0x0103, 'allocation succeeded');
  const relayed = attrsOf(alloc)[0x0016];
  const relayPort = relayed.readUInt16BE(2) ^ (COOKIE >>> 16);
  const relayIP = [0, 1, 2, 3].map((i) => relayed[4 + i] ^ [0x21, 0x12, 0xa4, 0x42][i]).join('.');

  const udp = dgram.createSocket('udp4');
  await new Promise((r) => udp.bind(0, HOST_ADDR, r));
  const perm = await request(message(0x0008, [attr(0x0012, xorAddr(HOST_ADDR, udp.address().port)), ...cred], key));
  assert.equal(perm.readUInt16BE(0), 0x0108, 'permission granted');

  // The peer sends steadily; the device reads nothing for 12 s.
  sock.pause();
  const chunk = Buffer.alloc(1200, 7);
  const blast = setInterval(() => { for (let i = 0; i < 40; i++) udp.send(chunk, relayPort, relayIP); }, 2);
  await sleep(12500);
  clearInterval(blast);
  sock.resume();
  await host.waitFor(/norvale-turn: write to 198\.18\.0\.\d+:\d+ resumed after [\d.]+s/, 10000, from);
  sock.destroy();
  udp.close();
  const close = await host.waitFor(/norvale-turn: tcp client 198\.18\.0\.\d+:\d+ closed after \d+s, in \d+B \/ out [\d.]+MB, longest write stall [\d.]+s: /, 10000, from);
  const stalls = host.lines.slice(from).filter((l) => /stalled [\d.]+s so far \(path congested: client not acknowledging\)/.test(l))
    .map((l) => Number(/stalled ([\d.]+)s/.exec(l)[1]));
  assert.equal(stalls.length, 3, `stall lines: ${stalls}`);
  assert.ok(stalls[0] >= 1 && stalls[0] < 1.5, `first at ${stalls[0]}`);
  assert.ok(stalls[1] - stalls[0] >= 5 && stalls[1] - stalls[0] < 5.5, `then ${stalls[1]}`);
  assert.ok(stalls[2] - stalls[1] >= 5 && stalls[2] - stalls[1] < 5.5, `then ${stalls[2]}`);
  assert.equal(host.lines.slice(from).filter((l) => /resumed after/.test(l)).length, 1);
  const longest = Number(/longest write stall ([\d.]+)s/.exec(close)[1]);
  assert.ok(longest >= stalls[2], `longest ${longest}`);
  assert.match(close, /: client closed the connection$/);
});
