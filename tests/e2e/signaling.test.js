// The offer endpoint and the peer lifecycle against headless Chromium, inside the test's
// own network namespace.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Host, Device, launchBrowser, postOffer, signalBrowser, sleep } = require('./lib');

let host;
let browser;

before(async () => {
  host = new Host(['--token', 'e2e-token', '--max-clients', '2'], { NORVALE_TEST_TIMESCALE: '4' });
  await host.ready();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  const r = await host.stop();
  assert.equal(r.code, 0, 'host exits 0 on SIGTERM');
  assert.ok(host.has(/norvale-webrtc-host: shutting down/));
});

test('an offer is answered with candidates, connects and opens the channels', async () => {
  const d = await Device.open(browser);
  const r = await d.connect(host, { token: 'e2e-token', device: 'alpha-1', name: 'Alpha', features: ['ltr'] });
  assert.equal(r.status, 200, r.text);
  assert.ok(r.text.endsWith('}\n'));
  const sdp = d.answer;
  assert.match(sdp, /a=candidate:\S+ 1 UDP \d+ 198\.18\.0\.\d /);
  assert.doesNotMatch(sdp, /a=candidate:.* TCP /i);
  assert.doesNotMatch(sdp, /a=candidate:\S+ \d+ \S+ \d+ [0-9a-f]*:/i, 'no IPv6 candidates');
  assert.match(sdp, /a=rtcp-fb:\d+ goog-remb/);
  assert.match(sdp, /profile-level-id=42e01f/);
  assert.match(sdp, /a=fmtp:111 minptime=10;useinbandfec=1/);
  assert.match(sdp, /a=sendonly/);
  await d.waitState('connected');
  await host.waitFor(/\[Alpha·alph\] peer connection state: connected/);
  await d.waitOpen('control');
  const role = await d.waitControl((m) => m.t === 'role');
  assert.deepEqual(role, { clients: 1, controller: 'Alpha', role: 'controller', t: 'role' });
  await host.waitFor(/\[Alpha·alph\] datachannel "other" opened by client/);
  await d.send('other', '{"t":"takeover"}');
  await d.send('input', '{"t":"ping","ts":77}');
  await host.until(async () => (await d.input()).includes('{"t":"pong","ts":77}'));
  await d.close();
  await host.waitFor(/\[Alpha·alph\] \[teardown\] connection closed: peer closed/, 10000);
  await host.waitFor(/\[teardown\] capture stopped: last client left \(peer closed\)/);
  await d.page.close();
});

test('every error of the endpoint over real HTTP', async () => {
  const get = await fetch(host.url(), { method: 'GET' });
  assert.equal(get.status, 405);
  assert.equal(await get.text(), '{"error":"POST required"}\n');
  assert.equal(get.headers.get('content-type'), 'application/json');
  const cases = [
    [undefined, '{"sdp":', 400, 'invalid signaling request'],
    [{ sdp: '   ', token: 'e2e-token' }, undefined, 400, 'invalid signaling request'],
    [{ sdp: 'v=0' }, undefined, 403, 'invalid token'],
    [{ sdp: 'v=0', token: 'E2E-TOKEN' }, undefined, 403, 'invalid token'],
    [{ sdp: 'not an sdp', token: 'e2e-token', device: 'broken' }, undefined, 400, 'invalid signaling request'],
    [undefined, JSON.stringify({ sdp: 'x'.repeat(2 << 20), token: 'e2e-token' }), 400, 'invalid signaling request'],
  ];
  for (const [body, raw, status, error] of cases) {
    const r = await postOffer(host, body, raw);
    assert.equal(r.status, status, r.text.slice(0, 200));
    const parsed = JSON.parse(r.text);
    if (error) assert.equal(parsed.error, error);
    else assert.ok(parsed.error.length > 0);
  }
  await host.waitFor(/\[·brok\] offer rejected: not SDP/);
  // An offer in form that the WebRTC stack itself refuses (no DTLS role) is still its refusal.
  const d = await Device.open(browser);
  const offer = (await d.page.evaluate(() => window.makeOffer()))
    .split('\r\n').filter((l) => !l.startsWith('a=setup:')).join('\r\n');
  const refused = await postOffer(host, { sdp: offer, token: 'e2e-token', device: 'stack-refuses' });
  assert.equal(refused.status, 500, refused.text);
  await host.waitFor(/\[·stac\] session setup failed: /);
  await d.page.close();
  assert.ok(!host.lines.some((l) => l.includes('e2e-token')), 'the token is never logged');
  const nf = await fetch(host.url('/other'), { method: 'POST', body: '{}' });
  assert.equal(nf.status, 404);
});

test('a browser that offers no H.264 is refused at once, before admission', async () => {
  const page = await browser.newPage({ type: 'window' });
  // As Firefox without its OpenH264 plugin offers: VP8, VP9 and AV1 only.
  const sdp = await page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    const video = pc.addTransceiver('video', { direction: 'recvonly' });
    const codecs = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => !/h264/i.test(c.mimeType));
    video.setCodecPreferences(codecs);
    pc.addTransceiver('audio', { direction: 'recvonly' });
    pc.createDataChannel('control');
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
      setTimeout(resolve, 5000);
    });
    return pc.localDescription.sdp;
  });
  assert.doesNotMatch(sdp, /H264/i);
  assert.match(sdp, /VP8/);
  const mark = host.lines.length;
  const r = await postOffer(host, { sdp, token: 'e2e-token', device: 'novideo-1', name: 'NoH264' });
  assert.equal(r.status, 400, r.text);
  assert.equal(JSON.parse(r.text).error, 'no supported video codec: the device must offer H.264');
  await host.waitFor(/\[NoH264·nov[^\]]*\] offer rejected: no H\.264 video the host can send/, 5000, mark);
  const later = host.lines.slice(mark);
  assert.ok(!later.some((l) => /NoH264.*(peer connection state|teardown)|capture started|connected clients/.test(l)),
    later.join('\n'));
  await page.close();
});

test('the device limit counts admitted devices; a reconnect replaces its session', async () => {
  const a = await Device.open(browser);
  const b = await Device.open(browser);
  const c = await Device.open(browser);
  assert.equal((await a.connect(host, { token: 'e2e-token', device: 'dev-a', name: 'A' })).status, 200);
  assert.equal((await b.connect(host, { token: 'e2e-token', device: 'dev-b', name: 'B' })).status, 200);
  const full = await c.connect(host, { token: 'e2e-token', device: 'dev-c', name: 'C' });
  assert.equal(full.status, 503);
  assert.equal(JSON.parse(full.text).error, 'too many clients (max 2)');
  await a.waitState('connected');
  await b.waitState('connected');
  const roleA = await a.waitControl((m) => m.t === 'role' && m.role === 'viewer');
  assert.equal(roleA.controller, 'B');
  // The same device posts again: its first session is replaced.
  const a2 = await Device.open(browser);
  assert.equal((await a2.connect(host, { token: 'e2e-token', device: 'dev-a', name: 'A' })).status, 200);
  await host.waitFor(/\[A·dev-\] \[teardown\] connection closed: replaced by the same device reconnecting/);
  await a2.waitState('connected');
  await a2.waitControl((m) => m.t === 'role' && m.role === 'viewer' && m.clients === 2);
  for (const d of [a, a2, b, c]) { await d.close().catch(() => {}); await d.page.close(); }
  await host.waitFor(/capture stopped: last client left/, 10000, 0);
});

test('a frozen device is disconnected, recovers, then is closed when the grace runs out', async () => {
  const other = await launchBrowser();
  try {
    const d = await Device.open(other);
    assert.equal((await d.connect(host, { token: 'e2e-token', device: 'frozen-1', name: 'F' })).status, 200);
    await d.waitState('connected');
    await host.waitFor(/\[F·froz\] peer connection state: connected/);
    const mark = host.lines.length;
    signalBrowser(other, 'SIGSTOP');
    // Scaled by 4: disconnected after 1.5 s, grace 10 s, failed after 6.25 s.
    await host.waitFor(/\[F·froz\] peer disconnected; waiting up to 10s before closing/, 8000, mark);
    signalBrowser(other, 'SIGCONT');
    await host.waitFor(/\[F·froz\] peer recovered after \d/, 8000, mark);
    const mark2 = host.lines.length;
    signalBrowser(other, 'SIGKILL');
    const line = await host.waitFor(/\[F·froz\] \[teardown\] connection closed: (peer failed|peer disconnected for)/, 20000, mark2);
    assert.ok(line);
  } finally {
    await other.close().catch(() => {});
  }
});
