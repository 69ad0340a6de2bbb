// The peer lifecycle at its real timing: a device that vanishes is seen disconnected
// about 6 s later and closed at the 40 s grace, or earlier when the connection fails
// (25 s without traffic).
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Host, Device, launchBrowser, signalBrowser, startXvfb, CAPTURE } = require('./lib');

const TEST_CAPTURE = process.env.TEST_CAPTURE || path.resolve(__dirname, '../../build/tests/host/test_capture');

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

// Every process below pid (children, grandchildren).
function descendants(pid) {
  let out = [];
  let kids = [];
  try { kids = execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' }).trim().split('\n').filter(Boolean).map(Number); } catch { /* none */ }
  for (const k of kids) out = out.concat([k], descendants(k));
  return out;
}
// Gone, or a zombie waiting for its new parent to reap it.
function ended(pid) {
  try { return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] === 'Z'; } catch { return true; }
}

test('children never outlive a killed host, in direct and broker mode; a new host binds the port at once', async () => {
  const x = await startXvfb('640x480x24');
  process.env.DISPLAY = x.display;
  const browser = await launchBrowser();
  try {
    for (const mode of ['', 'broker']) {
      const host = new Host(['--capture', 'exec', '--capture-cmd', CAPTURE, '--fps', '15', '--audio-cmd',
        `${TEST_CAPTURE} --audio-mode frames`], {}, mode);
      await host.ready();
      const d = await Device.open(browser);
      assert.equal((await d.connect(host, { device: `orphan-${mode || 'direct'}`, name: 'O' })).status, 200);
      await d.waitState('connected');
      // The capture and audio children (and in the broker the worker) are running.
      let kids = [];
      await host.until(() => (kids = descendants(host.proc.pid)).length >= (mode ? 3 : 2), 15000);
      host.proc.kill('SIGKILL');
      await host.exited;
      await host.until(() => kids.every(ended), 10000)
        .catch(() => { throw new Error(`${mode || 'direct'}: still running after the host was killed: ${kids.filter((k) => !ended(k)).join(', ')}`); });
      await d.page.close();
      const again = new Host(['--capture', 'exec', '--capture-cmd', CAPTURE], {}, mode);
      await again.ready();
      assert.ok(!again.has(/Address already in use/));
      await again.stop();
    }
  } finally {
    await browser.close().catch(() => {});
    x.stop();
  }
});
