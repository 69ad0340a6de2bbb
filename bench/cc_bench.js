// Host-side congestion control on a real bottleneck: the device in a second network
// namespace, a tbf on the host's veth end, the screen full of moving noise under the
// glass-to-glass barcode, a 16 Mbit/s ceiling.
//   1. "--cc gcc": time until the requested target is within 20 % of 5 Mbit/s after the
//      bottleneck appears, and within 20 % of the ceiling after it is lifted.
//   2. Glass-to-glass under the 5 Mbit/s bottleneck, "--cc off" against "--cc gcc".
// Run inside a network namespace of its own:
//   tests/e2e/netns.sh node bench/cc_bench.js [g2g seconds]
'use strict';
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { Host, Device, PAGE_CLIENT, startXvfb, sleep, deviceNamespace, CAPTURE } = require('../tests/e2e/lib');
const { sampleGlassToGlass, pct } = require('./common');

const root = path.resolve(__dirname, '..');
const g2gSecs = Number(process.argv[2] || 30);
const tc = (...args) => execFileSync('tc', args, { stdio: ['ignore', 'ignore', 'pipe'] });
const shape = () => tc('qdisc', 'add', 'dev', 'nvh0', 'root', 'tbf', 'rate', '5mbit', 'burst', '32kb', 'latency', '200ms');
const lift = () => { try { tc('qdisc', 'del', 'dev', 'nvh0', 'root'); } catch { /* none */ } };

function lastTarget(host, dflt) {
  for (let i = host.lines.length - 1; i >= 0; i--) {
    const m = host.lines[i].match(/→ target (\d+)$/);
    if (m) return Number(m[1]);
  }
  return dflt;
}

async function session(browser, cc) {
  const host = new Host(['--capture', 'exec', '--capture-cmd', CAPTURE,
    '--fps', '30', '--max-width', '0', '--bitrate', '16M', '--cc', cc]);
  await host.ready();
  const page = await browser.newPage({ type: 'window' });
  await page.setViewport({ width: 1360, height: 480 });
  await page.evaluate(PAGE_CLIENT);
  const d = new Device(page);
  const r = await d.connect(host, { device: `cc-${cc}`, name: cc });
  if (r.status !== 200) throw new Error(r.text);
  await d.waitState('connected', 20000);
  return { host, page, async close() { await page.close().catch(() => {}); await host.stop(); } };
}

// Seconds until pred(target) holds, sampled every 250 ms, at most limit seconds.
async function timeUntil(host, pred, limit) {
  const t0 = Date.now();
  while (Date.now() - t0 < limit * 1000) {
    if (pred(lastTarget(host, 16e6))) return (Date.now() - t0) / 1000;
    await sleep(250);
  }
  return Infinity;
}

(async () => {
  const ns = await deviceNamespace();
  const x = await startXvfb('1360x480x24');
  process.env.DISPLAY = x.display;
  const stamp = spawn(path.join(root, 'build/bench/stamp_painter'), ['60'], { stdio: 'ignore' });
  await sleep(500);
  const noise = spawn('ffplay', ['-hide_banner', '-loglevel', 'quiet', '-f', 'lavfi', '-i',
    'testsrc2=size=1360x384:rate=30,noise=alls=30:allf=t', '-left', '0', '-top', '96', '-noborder', '-alwaysontop'],
  { stdio: 'ignore', env: { ...process.env, SDL_AUDIODRIVER: 'dummy' } });
  const browser = await ns.launchBrowser();
  try {
    const s = await session(browser, 'gcc');
    await sleep(15000);
    shape();
    const down = await timeUntil(s.host, (v) => v >= 4e6 && v <= 6e6, 60);
    await sleep(20000);
    const settled = lastTarget(s.host, 16e6);
    lift();
    const up = await timeUntil(s.host, (v) => v >= 12.8e6, 60);
    console.log(`gcc settle: 16 → 5 Mbit/s within 20 % after ${down} s (goal ≤ 5 s), target then ${settled}; ` +
      `back within 20 % of 16 Mbit/s after ${up} s (goal ≤ 15 s)`);
    await s.close();

    for (const cc of ['off', 'gcc']) {
      shape();
      const t = await session(browser, cc);
      await sleep(15000);
      // Without congestion control the page may present no frame at all: the wait is bounded.
      const samples = ((await Promise.race([sampleGlassToGlass(t.page, g2gSecs), sleep((g2gSecs + 15) * 1000).then(() => [])]))
        .sort((a, b) => a - b));
      console.log(`glass-to-glass behind 5 Mbit/s, --cc ${cc}: frames=${samples.length} over ${g2gSecs} s` +
        (samples.length ? ` p50=${pct(samples, 50)} ms p95=${pct(samples, 95)} ms` : '') +
        (cc === 'gcc' ? `, target ${lastTarget(t.host, 16e6)}` : ''));
      await t.close();
      lift();
    }
  } finally {
    lift();
    await browser.close().catch(() => {});
    noise.kill('SIGKILL');
    stamp.kill('SIGKILL');
    x.stop();
    ns.stop();
  }
})();
