// The host's TURN relay over TCP with real clients: coturn's client tools, headless
// Chromium restricted to relay candidates, and a device that stops reading.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFile } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Host, Device, launchBrowser, videoStats, sleep, HOST_ADDR } = require('./lib');
const { TurnClient } = require('./turn_client');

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
    await require('./lib').relayOnly(page, TOKEN);
    const from = host.lines.length;
    assert.equal((await d.connect(host, { token: TOKEN, device: 'relay-1', name: 'Relay' })).status, 200);
    await d.waitState('connected', 20000);
    await host.until(async () => ((await videoStats(d)) || {}).framesDecoded > 10, 20000);
    await d.waitOpen('input');
    await d.send('input', JSON.stringify({ t: 'mm', x: 0.25, y: 0.5 }));
    await host.waitFor(/\[input\] .*"mm"/, 10000, from);
    const selected = await host.waitFor(/\[Relay[^\]]*\]: ICE path selected: relay\(TURN\) — local host udp 198\.18\.0\.\d+:\d+ ↔ remote \w+ udp 198\.18\.0\.\d+:\d+/, 15000, from);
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

test('a device that stops reading: stall lines at 1, 6 and 11 s, one resume line, the longest stall on close', async () => {
  const from = host.lines.length;
  const c = await TurnClient.connect(HOST_ADDR, TURN_PORT, 'norvale', TOKEN);
  const { relayIP, relayPort } = await c.allocate();
  const udp = dgram.createSocket('udp4');
  await new Promise((r) => udp.bind(0, HOST_ADDR, r));
  assert.equal(await c.permit(HOST_ADDR, udp.address().port), 0, 'permission granted');

  // The peer sends steadily; the device reads nothing for 14 s (the socket buffers fill
  // first, so the relay's write is blocked for about 13 s of it).
  c.sock.pause();
  const chunk = Buffer.alloc(1200, 7);
  const blast = setInterval(() => { for (let i = 0; i < 40; i++) udp.send(chunk, relayPort, relayIP); }, 2);
  await sleep(14000);
  clearInterval(blast);
  c.sock.resume();
  await host.waitFor(/norvale-turn: write to 198\.18\.0\.\d+:\d+ resumed after [\d.]+s/, 10000, from);
  // Everything relayed has arrived before the device hangs up.
  let seen = -1;
  while (seen !== c.received) { seen = c.received; await sleep(500); }
  c.sock.destroy();
  udp.close();
  const close = await host.waitFor(/norvale-turn: tcp client 198\.18\.0\.\d+:\d+ closed after \d+s, in \d+B \/ out [\d.]+MB, longest write stall [\d.]+s: /, 10000, from);
  // Stall lines: the first after 1 s of a blocked write, then one every 5 s (log times).
  const stallLines = host.lines.slice(from).filter((l) => /stalled [\d.]+s so far \(path congested: client not acknowledging\)/.test(l));
  const at = (l) => { const m = /^\S+ (\d+):(\d+):([\d.]+) /.exec(l); return Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]); };
  const stalls = stallLines.map((l) => Number(/stalled ([\d.]+)s/.exec(l)[1]));
  assert.equal(stalls.length, 3, stallLines.join('\n'));
  assert.ok(stalls[0] >= 1 && stalls[0] < 2, stallLines.join('\n'));
  for (const i of [1, 2]) {
    const gap = at(stallLines[i]) - at(stallLines[i - 1]);
    assert.ok(gap >= 5 && gap < 5.6, `${gap} s apart:\n${stallLines.join('\n')}`);
  }
  assert.equal(host.lines.slice(from).filter((l) => /resumed after/.test(l)).length, 1);
  const longest = Number(/longest write stall ([\d.]+)s/.exec(close)[1]);
  assert.ok(longest >= stalls[2], `longest ${longest}`);
  assert.match(close, /: client closed the connection$/);
});
