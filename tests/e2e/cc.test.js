// Host-side congestion control against a real bottleneck: the browser sits in a second
// network namespace behind a 5 Mbit/s tbf on the host's veth end, the desktop shows moving
// noise that fills any bitrate, and the host starts at a 16 Mbit/s ceiling. With "--cc gcc"
// and with the default "--cc off" alike (the viewer page sends no bitrate requests of its
// own, so the host drives it from its estimate), the host's requested target must settle
// near the bottleneck, and the rate it sets on the encoder stay within a fifth above it,
// while the page keeps decoding without a freeze; under gcc the target must climb back
// once the bottleneck is lifted.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const { Host, Device, startXvfb, sleep, PAGE_CLIENT, deviceNamespace, CAPTURE } = require('./lib');

const BOTTLENECK = 5e6;
const CEILING = 16e6;

let xvfb;
let painter;
let devNs;
let browser;

before(async () => {
  devNs = await deviceNamespace();
  xvfb = await startXvfb('640x360x24');
  process.env.DISPLAY = xvfb.display;
  // Moving noise over the whole screen: the encoder can fill any bitrate with it.
  painter = spawn('ffplay', ['-hide_banner', '-loglevel', 'quiet', '-f', 'lavfi', '-i',
    'testsrc2=size=640x360:rate=30,noise=alls=30:allf=t', '-x', '640', '-y', '360', '-noborder'],
  { stdio: 'ignore', env: { ...process.env, SDL_AUDIODRIVER: 'dummy' } });
  browser = await devNs.launchBrowser();
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (painter) painter.kill('SIGKILL');
  if (xvfb) xvfb.stop();
  if (devNs) devNs.stop();
});

function sh(cmd, args) { return execFileSync(cmd, args, { encoding: 'utf8' }); }

// The target the host last requested for the device (the ceiling until the first).
function lastTarget(host) {
  for (let i = host.lines.length - 1; i >= 0; i--) {
    const m = host.lines[i].match(/gcc estimate \d+ bps .* → target (\d+)$/);
    if (m) return Number(m[1]);
  }
  return CEILING;
}

// The rate the host last set on the encoder (the ceiling until the first).
function lastEncoderRate(host) {
  for (let i = host.lines.length - 1; i >= 0; i--) {
    const m = host.lines[i].match(/bitrate → (\d+) bps \(/);
    if (m) return Number(m[1]);
  }
  return CEILING;
}

const rows = [
  {
    name: 'gcc: the target settles at a 5 Mbit/s bottleneck without stalling the picture, and climbs once it is lifted',
    cc: ['--cc', 'gcc'],
    announced: false,
    lift: true,
  },
  {
    name: 'default (off): the viewer page, which does not adapt, is driven by the host and keeps a live picture behind 5 Mbit/s',
    cc: [],
    announced: true,
    lift: false,
  },
];

for (const row of rows) test(row.name, async () => {
  sh('tc', ['qdisc', 'add', 'dev', 'nvh0', 'root', 'tbf', 'rate', '5mbit', 'burst', '32kb', 'latency', '200ms']);
  const host = new Host(['--capture', 'exec', '--capture-cmd', CAPTURE, '--fps', '30', '--max-width', '0',
    '--bitrate', '16M', ...row.cc]);
  try {
    await host.ready();
    const page = await browser.newPage({ type: 'window' });
    await page.evaluate(PAGE_CLIENT);
    const d = new Device(page);
    assert.equal((await d.connect(host, { device: 'cc-1', name: 'CC' })).status, 200);
    await d.waitState('connected', 20000);
    await host.waitFor(/\[[^\]]+\]: GCC send-side bandwidth estimation active \(host owns bitrate\)/, 10000);
    // Presented frames, timed in the page.
    await page.evaluate(() => {
      window.dev.presented = [];
      const wait = setInterval(() => {
        if (!window.dev.video) return;
        clearInterval(wait);
        const v = window.dev.video;
        const onFrame = () => { window.dev.presented.push(performance.now()); v.requestVideoFrameCallback(onFrame); };
        v.requestVideoFrameCallback(onFrame);
      }, 50);
    });
    const t0 = await page.evaluate(() => performance.now());

    // 45 s behind the bottleneck, the target and the encoder's rate sampled every second.
    // The encoder starts at the ceiling; the pacing and the encoder follow the estimate at
    // once and the drive lowers the target after three low readings. From 20 s on the
    // target stays near the bottleneck (its median within 20 %) and the encoder's rate
    // never rises above 120 % of it. After the first 10 s no gap between presented frames
    // reaches 500 ms.
    const samples = [];
    const rates = [];
    for (let s = 1; s <= 45; s++) {
      await sleep(1000);
      samples.push(lastTarget(host));
      rates.push(lastEncoderRate(host));
    }
    const settled = samples.slice(19).sort((x, y) => x - y);
    const settledRates = rates.slice(19).sort((x, y) => x - y);
    const median = settled[Math.floor(settled.length / 2)];
    const frames = await page.evaluate(() => window.dev.presented.slice());
    const longestGap = (from) => {
      const f = frames.filter((t) => t >= t0 + from);
      let gap = 0;
      let at = 0;
      for (let i = 1; i < f.length; i++) if (f[i] - f[i - 1] > gap) { gap = f[i] - f[i - 1]; at = f[i - 1] - t0; }
      return { n: f.length, gap: Math.round(gap), at: Math.round(at / 1000) };
    };
    const g10 = longestGap(10000);
    const summary = `targets: ${samples.join(' ')}; encoder: ${rates.join(' ')}; ` +
      `longest gap after 10 s ${g10.gap} ms (at ${g10.at} s) over ${g10.n} frames`;
    console.log(summary);
    assert.ok(median >= BOTTLENECK * 0.8 && median <= BOTTLENECK * 1.2, `median ${median}; ${summary}`);
    assert.ok(settledRates[settledRates.length - 1] <= BOTTLENECK * 1.2, summary);
    assert.ok(g10.n > 100, summary);
    assert.ok(g10.gap < 500, summary);
    assert.equal(await d.state(), 'connected');
    assert.ok(!host.has(/\[teardown\]/), 'the session stayed up');
    assert.equal(host.has(/announced encoder bitrate/), row.announced, 'an encoder announcement only under off');
    assert.ok(!host.has(/adapts its bitrate itself/), 'the page sends no bitrate requests');
    if (!row.lift) {
      await page.close();
      return;
    }

    // Lifted: the target climbs back towards the ceiling. Once the path has shown it grew,
    // the estimate climbs by a quarter a second, and the encoder only fills what the noise
    // needs, so within 30 s it is asked to have grown by 40 % and past 7 Mbit/s (the
    // benchmark times the climb itself).
    const low = lastTarget(host);
    sh('tc', ['qdisc', 'del', 'dev', 'nvh0', 'root']);
    const want = Math.max(low * 1.4, 7e6);
    let high = low;
    for (let s = 0; s < 30 && high < want; s++) {
      await sleep(1000);
      high = Math.max(high, lastTarget(host));
    }
    console.log(`after lifting: ${low} → ${high}`);
    assert.ok(high >= want, `target climbed from ${low} only to ${high}`);
    assert.equal(await d.state(), 'connected');
    await page.close();
  } finally {
    try { sh('tc', ['qdisc', 'del', 'dev', 'nvh0', 'root']); } catch { /* already lifted */ }
    await host.stop();
  }
});
