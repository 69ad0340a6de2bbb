// deskhost.exe under wine as the host of a headless Chromium device: the Windows build's
// signalling server, peers and WebRTC engine (webrtcbin, libnice, DTLS-SRTP, SCTP) against a
// real browser. Wine has no capture API, so the picture comes from the stand-in capture child
// (test_capture.exe) replaying an H.264 file. Run through tests/e2e/wine_host.sh, which
// provides DESKHOST (wine with the program and the engine's paths) and WINE_TEST_CAPTURE.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Host, Device, launchBrowser, videoStats } = require('./lib');

const DESKHOST = process.env.DESKHOST;
const CAPTURE = process.env.WINE_TEST_CAPTURE;
const winPath = (p) => `Z:${p.replace(/\//g, '\\')}`;

let browser;
let dir;
before(async () => {
  assert.ok(DESKHOST && CAPTURE, 'run through tests/e2e/wine_host.sh');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'deskhost-wine-'));
  browser = await launchBrowser();
});
after(async () => {
  await browser.close().catch(() => {});
  fs.rmSync(dir, { recursive: true, force: true });
});

// Runs deskhost.exe to its end with its output in a file: a wine program's output must not
// go into a pipe that is waited on (wine's daemons would inherit it and keep it open).
function runToEnd(args) {
  const out = path.join(dir, 'out.txt');
  const fd = fs.openSync(out, 'w');
  try {
    const r = spawnSync(DESKHOST, args, { stdio: ['ignore', fd, fd], timeout: 60000 });
    return { status: r.status, text: fs.readFileSync(out, 'utf8') };
  } finally {
    fs.closeSync(fd);
  }
}

test('deskhost.exe --help lists the direct host flags', () => {
  const r = runToEnd(['--help']);
  for (const flag of ['-listen', '-capture-cmd', '-turn-port']) assert.ok(r.text.includes(flag), `${flag} in:\n${r.text}`);
  assert.equal(r.status, 0, r.text);
});

test('the modes this build does not have say so', () => {
  const r = runToEnd(['service', 'status']);
  assert.equal(r.status, 2, r.text);
  assert.match(r.text, /deskhost: "service" is not available in this Windows build/);
});

test('a Chromium device connects to deskhost.exe and decodes its picture', async (t) => {
  // 640x360 at 30 fps, a key picture every second, delimiters and parameter sets in the
  // stream (as the capture child writes them).
  const source = path.join(dir, 'source.h264');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=30',
    '-t', '4', '-c:v', 'libx264', '-preset', 'ultrafast', '-bf', '0', '-g', '30', '-x264-params',
    'aud=1:repeat-headers=1', '-f', 'h264', source]);
  const host = new Host(['--capture', 'exec', '--capture-cmd', `${winPath(CAPTURE)} --source ${winPath(source)}`]);
  try {
    // Wine's start and the first scan of the plugins take a while.
    await host.waitFor(/signaling on http:\/\//, 90000);
    await host.ready();
    const d = await Device.open(browser);
    const t0 = Date.now();
    const res = await d.connect(host, { device: 'wine-1', name: 'Wine' });
    assert.equal(res.status, 200, res.text);
    assert.match(d.answer, /a=fingerprint:sha-256 /);
    assert.match(d.answer, /a=candidate:.* 198\.18\.0\.\d+ /);
    await d.waitState('connected', 30000);
    const connectedMs = Date.now() - t0;
    await d.waitOpen('control');
    await host.until(async () => ((await videoStats(d)) || {}).framesDecoded > 0, 30000);
    const firstFrameMs = Date.now() - t0;
    await host.until(async () => ((await videoStats(d)) || {}).framesDecoded > 30, 30000);
    t.diagnostic(`offer to connected ${connectedMs} ms, to the first decoded picture ${firstFrameMs} ms`);
    const s = await videoStats(d);
    assert.equal(s.frameWidth, 640);
    assert.equal(s.frameHeight, 360);
    assert.ok(host.has(/starting capture: Z:.*test_capture\.exe --source/), 'the capture child was started');
    await d.page.close();
  } finally {
    await host.stop();
  }
});
