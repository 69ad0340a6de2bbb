// A device that vanishes is reported disconnected about 6 s later, every time: with media
// flowing, and with a capture child that writes nothing (the device then sends little
// more than its keep-alives). A live idle device is never reported disconnected.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Host, Device, launchBrowser, signalBrowser, sleep } = require('./lib');

const TEST_CAPTURE = process.env.TEST_CAPTURE;
// A capture child that starts, writes nothing and stays (it fails the display listing).
const SILENT_CAPTURE = "bash -c 'case \"$0\" in --list-displays) exit 1;; esac; exec sleep 1000'";

async function vanishOnce(host, device) {
  const browser = await launchBrowser();
  try {
    const d = await Device.open(browser);
    assert.equal((await d.connect(host, { device, name: 'V' })).status, 200);
    await d.waitState('connected');
    const label = `[V·${device.slice(0, 4)}]`;
    await host.waitFor(new RegExp(`${escape(label)} peer connection state: connected`));
    const from = host.lines.length;
    // Alive and idle for longer than the disconnect timeout.
    await sleep(8000);
    const early = host.lines.slice(from).filter((l) => l.includes(label) && /disconnected|connecting|failed/.test(l));
    assert.deepEqual(early, [], 'a live device is reported as it is');
    const killedAt = Date.now();
    signalBrowser(browser, 'SIGKILL');
    const line = await host.waitFor(new RegExp(`${escape(label)} (peer disconnected; waiting up to 40s before closing|peer connection state: failed)`), 20000, from);
    const after = Date.now() - killedAt;
    assert.match(line, /peer disconnected; waiting up to 40s/, `reported after ${after} ms: ${line}`);
    return after;
  } finally {
    await browser.close().catch(() => {});
  }
}

function escape(s) { return s.replace(/[[\]().·]/g, (c) => (c === '·' ? c : `\\${c}`)); }

for (const [name, args, runs] of [
  ['without media', ['--capture', 'exec', '--capture-cmd', SILENT_CAPTURE], 5],
  ['with media', ['--capture', 'exec', '--capture-cmd', TEST_CAPTURE, '--fps', '15'], 3],
]) {
  test(`a vanished device is reported disconnected, ${name}, ${runs} times`, async () => {
    const host = new Host(args);
    await host.ready();
    try {
      const seen = [];
      for (let i = 0; i < runs; i++) seen.push(await vanishOnce(host, `van${i}-${name.length}`));
      process.stderr.write(`  disconnected after ${seen.join(', ')} ms\n`);
    } finally {
      await host.stop();
    }
  });
}
