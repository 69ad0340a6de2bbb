// A device on another WebRTC stack: aiortc offers its bundled sections with ICE
// credentials of their own each; the host answers it and streams to it as a second,
// independent device next to a browser.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFile } = require('node:child_process');
const path = require('node:path');
const { Host, Device, launchBrowser, startXvfb, videoStats } = require('./lib');

function aiortcDevice(host, device, seconds) {
  return new Promise((resolve, reject) => {
    execFile('/usr/bin/python3', [path.join(__dirname, 'aiortc_device.py'), host.url(), device, String(seconds)],
      { timeout: (seconds + 60) * 1000 }, (err, stdout, stderr) => {
        if (err) return reject(new Error(`aiortc device: ${err.message}\n${stderr}`));
        resolve(JSON.parse(stdout.trim().split('\n').pop()));
      });
  });
}

test('aiortc is answered and decodes the stream next to a browser', async () => {
  const x = await startXvfb('1280x720x24');
  const env = { DISPLAY: x.display };
  const painter = spawn('ffplay', ['-hide_banner', '-loglevel', 'quiet', '-f', 'lavfi', '-i', 'testsrc=size=1280x720:rate=30', '-x', '1280', '-y', '720', '-noborder'],
    { stdio: 'ignore', env: { ...process.env, ...env, SDL_AUDIODRIVER: 'dummy' } });
  const host = new Host(['--capture', 'ffmpeg', '--max-width', '640', '--fps', '30', '--bitrate', '1M'], env);
  const browser = await launchBrowser();
  try {
    await host.ready();
    const d = await Device.open(browser);
    assert.equal((await d.connect(host, { device: 'chrome-1', name: 'C' })).status, 200);
    await d.waitState('connected');
    const r = await aiortcDevice(host, 'aiortc-1', 16);
    process.stderr.write(`  aiortc: ${JSON.stringify(r)}\n`);
    assert.ok(r.offerUfrags > 1, 'the offer carries several sets of ICE credentials');
    assert.equal(r.status, 200, r.error);
    assert.equal(r.state, 'connected');
    assert.equal(r.width, 640);
    assert.ok(r.frames > 60, `aiortc decoded ${r.frames} frames`);
    await host.waitFor(/\[Py·aior\] peer connection state: connected/);
    // The browser kept its stream meanwhile.
    assert.ok((await videoStats(d)).framesDecoded > 0);
    await d.page.close();
  } finally {
    await browser.close().catch(() => {});
    painter.kill('SIGKILL');
    await host.stop();
    x.stop();
  }
});
