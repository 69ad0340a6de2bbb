// Live media to a real browser: the ffmpeg capture backend on an Xvfb display, and the
// exec backend with the project's stand-in capture child (picture-loss recovery, LTR
// messages, audio).
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Host, Device, launchBrowser, startXvfb, videoStats, sleep } = require('./lib');

const TEST_CAPTURE = process.env.TEST_CAPTURE || path.resolve(__dirname, '../../build/tests/host/test_capture');
let browser;
let xvfb;

before(async () => {
  xvfb = await startXvfb('1280x720x24');
  process.env.DISPLAY = xvfb.display;
  browser = await launchBrowser();
});
after(async () => {
  await browser.close().catch(() => {});
  xvfb.stop();
});

test('ffmpeg backend: live desktop decoded at the expected width, 25 fps or more, no freeze', async () => {
  // Something that moves, so every frame differs.
  const painter = require('node:child_process').spawn('ffplay', ['-hide_banner', '-loglevel', 'quiet', '-f', 'lavfi', '-i', 'testsrc=size=1280x720:rate=30', '-x', '1280', '-y', '720', '-noborder'], { stdio: 'ignore', env: { ...process.env, SDL_AUDIODRIVER: 'dummy' } });
  const host = new Host(['--capture', 'ffmpeg', '--max-width', '640', '--fps', '30', '--bitrate', '4M']);
  try {
    await host.ready();
    const d = await Device.open(browser);
    assert.equal((await d.connect(host, { device: 'ff-1', name: 'FF' })).status, 200);
    // Chromium offers the playout delay; the host answers it, so frames render once decoded.
    assert.match(d.answer, /a=extmap:\d+ http:\/\/www\.webrtc\.org\/experiments\/rtp-hdrext\/playout-delay\r\n/);
    await d.waitState('connected');
    await host.waitFor(/starting capture: ffmpeg -hide_banner -loglevel warning -nostdin -f x11grab -framerate 30 -draw_mouse 0 -i :\d+ -vf scale='min\(640,iw\)':-2 .* -x264-params aud=1:repeat-headers=1 -f h264 -/);
    // Wait for the first decoded frame, then measure 10 s.
    await host.until(async () => ((await videoStats(d)) || {}).framesDecoded > 0, 15000);
    const s0 = await videoStats(d);
    await sleep(10000);
    const s1 = await videoStats(d);
    const fps = (s1.framesDecoded - s0.framesDecoded) / 10;
    assert.equal(s1.frameWidth, 640);
    assert.equal(s1.frameHeight, 360);
    assert.ok(fps >= 25, `decoded ${fps} fps`);
    assert.equal(s1.freezeCount - s0.freezeCount, 0, 'no freeze');
    await d.page.close();
  } finally {
    painter.kill('SIGKILL');
    await host.stop();
  }
});

test('exec backend: picture loss becomes ltr-refresh or idr on the child; ltr messages name received frames', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'deskhost-media-'));
  const source = path.join(dir, 'source.h264');
  const capLog = path.join(dir, 'capture.log');
  // A stream that starts in the middle of a picture group: the browser cannot decode it
  // until a key picture comes, so it reports picture loss.
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=30',
    '-t', '6', '-c:v', 'libx264', '-preset', 'ultrafast', '-bf', '0', '-g', '60', '-x264-params', 'aud=1:repeat-headers=1',
    '-f', 'h264', path.join(dir, 'full.h264')]);
  // Drop the first access unit (the key picture) so the replay opens without one.
  const full = fs.readFileSync(path.join(dir, 'full.h264'));
  const aud = Buffer.from([0, 0, 0, 1, 0x09]);
  const second = full.indexOf(aud, 5);
  fs.writeFileSync(source, full.subarray(second));
  const host = new Host(['--capture', 'exec', '--capture-cmd', `${TEST_CAPTURE} --source ${source} --ltr-every 5`,
    '--audio-cmd', `${TEST_CAPTURE} --audio-mode frames`], { TEST_CAPTURE_LOG: capLog });
  try {
    await host.ready();
    const d = await Device.open(browser);
    assert.equal((await d.connect(host, { device: 'ex-1', name: 'EX', features: ['ltr'] }, { recordFrames: true })).status, 200);
    await d.waitState('connected');
    await host.waitFor(/\[recovery\] (ltr-refresh|idr) \(ltr=true\)/, 15000);
    await host.until(() => /cmd: (ltr-refresh|idr)/.test(fs.existsSync(capLog) ? fs.readFileSync(capLog, 'utf8') : ''), 5000);
    await host.until(async () => ((await videoStats(d)) || {}).framesDecoded > 30, 20000);
    // Messages first, frames a moment later, so every announced frame has had time to
    // arrive. Frames before the first key picture never reach the page (it waits for one),
    // so only announcements from the first recorded frame on are checked.
    const ltr = (await d.control()).map((m) => JSON.parse(m)).filter((m) => m.t === 'ltr' || m.t === 'ltrrefresh');
    await sleep(500);
    const recorded = await d.page.evaluate(() => window.dev.frameTs);
    const frames = new Set(recorded);
    const since = (ts) => (ts - recorded[0] + 4294967296) % 4294967296 < 2147483648;
    const checked = ltr.filter((m) => since(m.ts));
    assert.ok(checked.length >= 3, `ltr messages after the first frame: ${checked.length} of ${ltr.length}`);
    for (const m of checked) assert.ok(frames.has(m.ts), `ltr ts ${m.ts} names a received frame`);
    const st = await videoStats(d);
    assert.ok(st.audio && st.audio.packetsReceived > 20, `audio packets ${JSON.stringify(st.audio)}`);
    await d.page.close();
  } finally {
    await host.stop();
  }
});
