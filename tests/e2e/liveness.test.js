// A device that vanishes is reported disconnected about 6 s later, every time: right after
// it connected (while the capture child has written nothing yet) or after a while, with
// media flowing and with a capture child that writes nothing. A live idle device is never
// reported disconnected.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Host, Device, launchBrowser, signalBrowser, sleep } = require('./lib');

const TEST_CAPTURE = process.env.TEST_CAPTURE;
// A capture child that starts, writes nothing and stays (it fails the display listing).
const SILENT_CAPTURE = "bash -c 'case \"$0\" in --list-displays) exit 1;; esac; exec sleep 1000'";

async function vanishOnce(host, device, aliveMs) {
  const browser = await launchBrowser();
  try {
    const d = await Device.open(browser);
    assert.equal((await d.connect(host, { device, name: 'V' })).status, 200);
    await d.waitState('connected');
    const label = `[V·${device.slice(0, 4)}]`;
    await host.waitFor(new RegExp(`${escape(label)} peer connection state: connected`));
    const from = host.lines.length;
    await sleep(aliveMs);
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

// Each run: how long the device stays alive after connecting (0: it vanishes at once;
// 8 s: longer than the disconnect timeout, idle). The two hosts run side by side, each on
// a port of its own: the test is mostly waiting.
const runs = [
  ['without media', ['--capture', 'exec', '--capture-cmd', SILENT_CAPTURE], [0, 0, 0, 8000, 0, 8000], 8771],
  ['with media', ['--capture', 'exec', '--capture-cmd', TEST_CAPTURE, '--fps', '15'], [0, 8000, 0], 8772],
];
test('a vanished device is reported disconnected', { concurrency: true }, async (t) => {
  await Promise.all(runs.map(([name, args, alive, port]) => t.test(`${name}, ${alive.length} times`, async () => {
    const host = new Host(args, {}, '', port);
    await host.ready();
    try {
      const seen = [];
      for (let i = 0; i < alive.length; i++) seen.push(await vanishOnce(host, `van${i}-${name.length}`, alive[i]));
      process.stderr.write(`  ${name}: disconnected after ${seen.join(', ')} ms\n`);
    } finally {
      await host.stop();
    }
  })));
});
