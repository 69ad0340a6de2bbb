// Host-side congestion control on a real bottleneck: the device in a second network
// namespace, a tbf on the host's veth end, the screen full of moving noise under the
// glass-to-glass barcode, a 16 Mbit/s ceiling.
//   1. "--cc gcc": time until the encoder's rate is within 20 % of 5 Mbit/s after the
//      bottleneck appears, and within 20 % of the ceiling after it is widened to 20 Mbit/s.
//   2. Glass-to-glass with "--cc gcc" and the default "--cc off" behind 5 and 1.5 Mbit/s
//      (each line ends with its goal, met or missed), and on the clean path with
//      "fixed", "--cc off" and "--cc gcc" alike; the page's frames a second and its longest
//      freeze, both counted after the first 10 s of the session. "fixed" is "--cc off" with
//      the page sending one bitrate request of the ceiling as it connects: an adaptive
//      device, which the host does not drive, at the fixed 16 Mbit/s (the reference);
//      plain "--cc off" drives the page, which asks for nothing, from its estimate.
// Run inside a network namespace of its own:
//   tests/e2e/netns.sh node bench/cc_bench.js [g2g seconds] [runs]
// runs: "all" (the default), "settle" (1 only), "paths" (2 behind the bottlenecks) or
// "clean" (2 on the clean path only). With glass-to-glass, the host's own timing of each
// presented frame (read from the capture child -> first and last packet handed to the
// track) and the encoder's mean frame size are printed, from the stage log.
// CC_TRACE=PREFIX keeps, per glass-to-glass session, the host's log (PREFIX-<path>-<cc>.log)
// and each presented frame's callback time and latency (PREFIX-<path>-<cc>.frames.tsv).
'use strict';
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const { Host, Device, PAGE_CLIENT, startXvfb, sleep, deviceNamespace, CAPTURE } = require('../tests/e2e/lib');
const { sampleFrames, pct, median } = require('./common');

const root = path.resolve(__dirname, '..');
const g2gSecs = Number(process.argv[2] || 30);
const runs = process.argv[3] || 'all';
if (!['all', 'settle', 'paths', 'clean'].includes(runs)) throw new Error(`unknown runs ${runs}`);
const tc = (...args) => execFileSync('tc', args, { stdio: ['ignore', 'ignore', 'pipe'] });
const shape = (rate) => tc('qdisc', 'replace', 'dev', 'nvh0', 'root', 'tbf', 'rate', rate, 'burst', '32kb', 'latency', '200ms');
const lift = () => { try { tc('qdisc', 'del', 'dev', 'nvh0', 'root'); } catch { /* none */ } };

// The last rate set on the encoder ("bitrate → N bps (reason)"), dflt before any.
function lastEncoderRate(host, dflt) {
  for (let i = host.lines.length - 1; i >= 0; i--) {
    const m = host.lines[i].match(/bitrate → (\d+) bps \(/);
    if (m) return Number(m[1]);
  }
  return dflt;
}

let sessions = 0;
async function session(browser, cc) {
  const stages = path.join(os.tmpdir(), `cc-stages-${process.pid}-${sessions++}`);
  const host = new Host(['--capture', 'exec', '--capture-cmd', CAPTURE,
    '--fps', '30', '--max-width', '0', '--bitrate', '16M', '--cc', cc === 'fixed' ? 'off' : cc],
  { NORVALE_STAGE_LOG: stages });
  await host.ready();
  const page = await browser.newPage({ type: 'window' });
  await page.setViewport({ width: 1360, height: 480 });
  await page.evaluate(PAGE_CLIENT);
  const d = new Device(page);
  const r = await d.connect(host, { device: `cc-${cc}`, name: cc });
  if (r.status !== 200) throw new Error(r.text);
  await d.waitState('connected', 20000);
  if (cc === 'fixed') {
    await page.waitForFunction(() => window.dev.channels.control.readyState === 'open', { timeout: 10000 });
    await page.evaluate(() => window.dev.channels.control.send(JSON.stringify({ t: 'bitrate', bps: 16000000 })));
    await host.waitFor(/adapts its bitrate itself/, 5000);
  }
  return {
    host, page, stages,
    async close() {
      await page.close().catch(() => {});
      await host.stop();
      for (const ext of ['capture', 'host']) fs.rmSync(`${stages}.${ext}.tsv`, { force: true });
    },
  };
}

// Seconds until pred(encoder rate) holds, sampled every 250 ms, at most limit seconds.
async function timeUntil(host, pred, limit) {
  const t0 = Date.now();
  while (Date.now() - t0 < limit * 1000) {
    if (pred(lastEncoderRate(host, 16e6))) return (Date.now() - t0) / 1000;
    await sleep(250);
  }
  return Infinity;
}

// Glass-to-glass of one session from its 10th second on: frames a second, p50, p95 and the
// longest gap between two presented frames (ms).
async function measure(t) {
  await sleep(10000);
  const frames = await Promise.race([sampleFrames(t.page, g2gSecs), sleep((g2gSecs + 15) * 1000).then(() => [])]);
  const lat = frames.map((f) => f.lat).sort((a, b) => a - b);
  // The host's part of each presented frame (ms): read -> first packet, read -> last packet.
  let hostRows = [];
  try {
    hostRows = fs.readFileSync(`${t.stages}.host.tsv`, 'utf8').trim().split('\n').map((l) => l.split('\t').map(Number));
  } catch { /* no stage log */ }
  const byTs = new Map(hostRows.map((r) => [r[1], r]));
  const held = frames.map((f) => byTs.get(f.rtp)).filter((r) => r && r[2] > 0);
  const toFirst = held.map((r) => (r[3] - r[2]) / 1000);
  const toLast = held.map((r) => (r[4] - r[2]) / 1000).sort((a, b) => a - b);
  let freeze = frames.length ? 0 : g2gSecs * 1000;
  for (let i = 1; i < frames.length; i++) freeze = Math.max(freeze, frames[i].cb - frames[i - 1].cb);
  return { n: lat.length, fps: lat.length / g2gSecs, p50: pct(lat, 50), p95: pct(lat, 95), freeze,
    hostFirst: median(toFirst), hostLast: median(toLast), hostLast95: pct(toLast, 95), frames };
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
    if (runs === 'all' || runs === 'settle') await settle(browser);
    const clean = [['', 'fixed'], ['', 'off'], ['', 'gcc']];
    const paths = { all: [['5mbit', 'gcc'], ['1.5mbit', 'gcc'], ...clean],
      paths: [['5mbit', 'gcc'], ['5mbit', 'off'], ['1.5mbit', 'gcc'], ['1.5mbit', 'off']], clean, settle: [] }[runs];
    // Each line ends with its goal, met or missed; the clean path's against the fixed rate
    // measured just before it in the same run.
    let fixed = null;
    const verdict = (rate, cc, r) => {
      const met = (ok) => (ok ? 'met' : 'missed');
      if (rate === '5mbit') {
        return `goal p95 ≤ 100 ms, ≥ 25 frames/s, no freeze over 500 ms: ${met(r.n && r.p95 <= 100 && r.fps >= 25 && r.freeze <= 500)}`;
      }
      if (rate === '1.5mbit') return `goal p95 ≤ 150 ms, ≥ 20 frames/s: ${met(r.n && r.p95 <= 150 && r.fps >= 20)}`;
      if (cc === 'fixed') {
        fixed = r;
        return 'the reference';
      }
      if (!fixed || !r.n || !fixed.n) return 'no reference';
      const d50 = r.p50 - fixed.p50;
      const d95 = r.p95 - fixed.p95;
      return `against fixed p50 ${d50 >= 0 ? '+' : ''}${d50} ms, p95 ${d95 >= 0 ? '+' : ''}${d95} ms ` +
        `(goal within 2 ms, lower counts as within): ${met(d50 <= 2 && d95 <= 2)}`;
    };
    for (const [rate, cc] of paths) {
      if (rate) shape(rate);
      const t = await session(browser, cc);
      const r = await measure(t);
      const f = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
      console.log(`glass-to-glass ${rate ? `behind ${rate}` : 'on the clean path'}, --cc ${cc}: ` +
        `frames=${r.n} over ${g2gSecs} s (${r.fps.toFixed(1)}/s)` +
        (r.n ? ` p50=${r.p50} ms p95=${r.p95} ms` : '') + ` longest freeze ${r.freeze} ms` +
        `; host read -> first packet ${f(r.hostFirst)} ms, -> last ${f(r.hostLast)} ms (p95 ${f(r.hostLast95)})` +
        (cc !== 'fixed' ? `, encoder ${lastEncoderRate(t.host, 16e6)}` : '') + `; ${verdict(rate, cc, r)}`);
      if (process.env.CC_TRACE) {
        const base = `${process.env.CC_TRACE}-${rate || 'clean'}-${cc}`;
        fs.writeFileSync(`${base}.log`, t.host.lines.join('\n') + '\n');
        fs.writeFileSync(`${base}.frames.tsv`, r.frames.map((f) => `${f.cb}\t${f.lat}`).join('\n') + '\n');
      }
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

// 1: the encoder's rate after a bottleneck appears and after it is widened.
async function settle(browser) {
  const s = await session(browser, 'gcc');
  await sleep(15000);
  shape('5mbit');
  const down = await timeUntil(s.host, (v) => v >= 4e6 && v <= 6e6, 60);
  await sleep(20000);
  const settled = lastEncoderRate(s.host, 16e6);
  shape('20mbit');
  const up = await timeUntil(s.host, (v) => v >= 12.8e6, 60);
  lift();
  console.log(`gcc settle: 16 → 5 Mbit/s, encoder within 20 % after ${down} s (goal ≤ 5 s), rate then ${settled}; ` +
    `5 → 20 Mbit/s, within 20 % of 16 Mbit/s after ${up} s (goal ≤ 15 s)`);
  await s.close();
}
