// Link faults between a device and the host, made with nftables inside the test's own
// network namespace: a 10 s cut of all traffic, cuts of one direction only, and a 30 s cut
// that outlasts the browser's own ICE. The desktop streams from norvale-capture on an Xvfb
// with the test's X client on it.
'use strict';
const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const lib = require('./lib');

let desk;
let client;
let host;
let browser;
// Pages of the running test, closed after it whatever its outcome, so that the next test
// starts with no device connected.
let pages = [];

const nft = (...args) => execFileSync('nft', args);

// Drops UDP between the namespace's two addresses; match narrows it (e.g. to the host's
// ports as source or destination). The browser's control connection (loopback) is spared.
function cut(match = []) {
  nft('add', 'table', 'inet', 'cut');
  nft('add', 'chain', 'inet', 'cut', 'out', '{ type filter hook output priority 0; }');
  nft('add', 'rule', 'inet', 'cut', 'out', 'ip', 'saddr', '198.18.0.0/24', 'ip', 'daddr', '198.18.0.0/24',
    'meta', 'l4proto', 'udp', ...match, 'drop');
}
function heal() {
  try { execFileSync('nft', ['delete', 'table', 'inet', 'cut'], { stdio: 'ignore' }); } catch { /* none */ }
}

// The host's ICE ports, from the candidates of its answer.
function hostPorts(dev) {
  const ports = [...dev.answer.matchAll(/a=candidate:\S+ \d+ UDP \d+ 198\.18\.0\.\d+ (\d+) typ host/gi)].map((m) => m[1]);
  assert.ok(ports.length > 0, `no host candidates in the answer:\n${dev.answer}`);
  return `{ ${[...new Set(ports)].join(', ')} }`;
}

async function framesDecoded(dev) { return ((await lib.videoStats(dev)) || {}).framesDecoded || 0; }

// Milliseconds until the page decodes new frames again.
async function resumeTime(dev) {
  const t0 = Date.now();
  const f0 = await framesDecoded(dev);
  await host.until(async () => (await framesDecoded(dev)) > f0 + 2, 20000);
  return Date.now() - t0;
}

async function session(device, name) {
  const page = await browser.newPage({ type: 'window' });
  await page.evaluate(lib.PAGE_CLIENT);
  const d = new lib.Device(page);
  assert.equal((await d.connect(host, { device, name })).status, 200);
  await d.waitState('connected');
  await d.waitOpen('control');
  await host.until(async () => (await framesDecoded(d)) > 10, 20000);
  return d;
}

before(async () => {
  // No device limit: a page closed after a cut may stay in its grace period for a while.
  desk = await lib.desktopSession({ size: '640x480x24', host: ['--capture', 'exec', '--capture-cmd',
    `${lib.CAPTURE} --idle-skip false`, '--fps', '30', '--bitrate', '2M', '--max-clients', '0'] });
  ({ client, host, browser } = desk);
});

afterEach(async () => {
  heal();
  for (const p of pages) await p.close().catch(() => {});
  pages = [];
});

after(async () => {
  heal();
  if (desk) await desk.stop();
});

test('a 10 s cut: disconnected, then the same peers recover with their roles, and video resumes', async () => {
  const a = await session('cut-a', 'Alpha');
  const b = await session('cut-b', 'Beta');  // joins last and so holds control
  pages.push(a.page, b.page);
  await a.waitControl((m) => m.t === 'role' && m.role === 'viewer' && m.controller === 'Beta');
  const roles = { a: (await a.control()).length, b: (await b.control()).length };
  const mark = host.lines.length;
  const cutAt = Date.now();
  cut();
  try {
    await host.waitFor(/\[Alpha·[^\]]+\] peer disconnected; waiting up to 40s before closing/, 12000, mark);
    await host.waitFor(/\[Beta·[^\]]+\] peer disconnected; waiting up to 40s before closing/, 12000, mark);
    await lib.sleep(Math.max(0, 10000 - (Date.now() - cutAt)));
  } finally {
    heal();
  }
  const resumed = await resumeTime(b);
  console.log(`video resumed ${resumed} ms after a 10 s cut`);
  await host.waitFor(/\[Alpha·[^\]]+\] peer recovered after /, 10000, mark);
  await host.waitFor(/\[Beta·[^\]]+\] peer recovered after /, 10000, mark);
  const since = host.lines.slice(mark);
  assert.ok(!since.some((l) => /\[teardown\] connection closed|took control/.test(l)), since.join('\n'));
  // No role change went out: Beta still controls, Alpha still watches.
  const newRoles = (await b.control()).slice(roles.b).map((m) => JSON.parse(m)).filter((m) => m.t === 'role');
  assert.ok(newRoles.every((m) => m.role === 'controller'), JSON.stringify(newRoles));
  const aRoles = (await a.control()).slice(roles.a).map((m) => JSON.parse(m)).filter((m) => m.t === 'role');
  assert.ok(aRoles.every((m) => m.role === 'viewer' && m.controller === 'Beta'), JSON.stringify(aRoles));
  assert.equal(await a.state(), 'connected');
  assert.equal(await b.state(), 'connected');
});

for (const dir of ['device-to-host', 'host-to-device']) {
  test(`a 10 s cut of ${dir} traffic only: the session survives and video resumes`, async () => {
    const d = await session(`one-${dir}`, 'One');
    pages.push(d.page);
    const ports = hostPorts(d);
    const mark = host.lines.length;
    const cutAt = Date.now();
    cut(['udp', dir === 'device-to-host' ? 'dport' : 'sport', ports]);
    try {
      if (dir === 'device-to-host') {
        // The host hears nothing from the device.
        await host.waitFor(/\[One·[^\]]+\] peer disconnected; waiting up to 40s before closing/, 12000, mark);
      }
      await lib.sleep(Math.max(0, 10000 - (Date.now() - cutAt)));
    } finally {
      heal();
    }
    const resumed = await resumeTime(d);
    console.log(`video resumed ${resumed} ms after a 10 s cut of ${dir} traffic`);
    assert.ok(!host.lines.slice(mark).some((l) => /\[One·[^\]]+\] \[teardown\]/.test(l)));
    assert.equal(await d.state(), 'connected');
  });
}

test('a 30 s cut: the browser gives up and offers again as the same device, which replaces its old peer and controls again', async () => {
  const d = await session('long-cut', 'Long');
  pages.push(d.page);
  const mark = host.lines.length;
  const cutAt = Date.now();
  cut();
  const healTimer = setTimeout(heal, 30000);
  try {
    await d.waitState('failed', 30000);
    console.log(`the browser's connection failed ${Date.now() - cutAt} ms into the cut`);
    // As a device does: offer again at once, and again whenever that attempt fails.
    for (;;) {
      assert.equal((await d.connect(host, { device: 'long-cut', name: 'Long' })).status, 200);
      try { await d.waitState('connected', 25000); break; } catch (e) {
        assert.ok(Date.now() - cutAt < 90000, `never connected again: ${e.message}`);
      }
    }
  } finally {
    clearTimeout(healTimer);
    heal();
  }
  console.log(`connected again ${Date.now() - cutAt} ms after the cut began (it lasted 30 s)`);
  await d.waitOpen('control');
  await d.waitControl((m) => m.t === 'role' && m.role === 'controller');
  await host.until(async () => (await framesDecoded(d)) > 10, 20000);
  // The story in order: disconnected, a new offer replaces the old peer, a peer connects.
  const story = [
    /\[Long·[^\]]+\] peer disconnected; waiting up to 40s before closing/,
    /\[Long·[^\]]+\] \[teardown\] connection closed: replaced by the same device reconnecting/,
    /\[Long·[^\]]+\] peer connection state: connected/,
  ];
  let at = mark;
  for (const re of story) {
    const i = host.lines.findIndex((l, k) => k >= at && re.test(l));
    assert.ok(i >= 0, `missing, or out of order: ${re}\n${host.lines.slice(mark).join('\n')}`);
    at = i + 1;
  }
});
