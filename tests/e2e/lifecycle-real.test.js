// The peer lifecycle at its real timing: a device that vanishes is seen disconnected
// about 6 s later and closed at the 40 s grace, or earlier when the connection fails
// (25 s without traffic).
'use strict';
const path = require('node:path');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Host, Device, launchBrowser, signalBrowser, startXvfb } = require('./lib');

const CAPTURE = process.env.NORVALE_CAPTURE || path.resolve(__dirname, '../../build/capture/norvale-capture');

test('a killed browser is disconnected after about 6 s and closed within the grace', async () => {
  // A desktop that streams, so that only the device's disappearance ends the session.
  const x = await startXvfb('640x480x24');
  process.env.DISPLAY = x.display;
  const host = new Host(['--capture', 'exec', '--capture-cmd', CAPTURE, '--fps', '15']);
  await host.ready();
  const browser = await launchBrowser();
  try {
    const d = await Device.open(browser);
    assert.equal((await d.connect(host, { device: 'gone-1', name: 'G' })).status, 200);
    await d.waitState('connected');
    await host.waitFor(/\[G·gone\] peer connection state: connected/);
    const killedAt = Date.now();
    signalBrowser(browser, 'SIGKILL');
    await host.waitFor(/\[G·gone\] peer disconnected; waiting up to 40s before closing/, 12000);
    const disc = Date.now() - killedAt;
    assert.ok(disc >= 4000 && disc <= 11000, `disconnected after ${disc} ms`);
    const line = await host.waitFor(/\[G·gone\] \[teardown\] connection closed: (peer failed|peer disconnected for 4\d\.\d+s)/, 50000);
    assert.ok(line);
    await host.waitFor(/capture stopped: last client left/);
  } finally {
    await browser.close().catch(() => {});
    await host.stop();
    x.stop();
  }
});
