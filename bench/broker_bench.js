// The broker with its worker against the direct host, in the same run and on the same
// content (the time barcode of build/bench/stamp_painter): glass-to-glass p50/p95, the CPU
// of the whole host (deskhost and its children: the capture child, or the worker and its
// capture child), and, for the broker, the time from POST /debug/relaunch to the first key
// picture of the new worker decoded by the page. Modes alternate over the rounds.
//   tests/e2e/netns.sh node bench/broker_bench.js [rounds] [seconds] [fps] [WxH]
'use strict';
const path = require('node:path');
const { spawn } = require('node:child_process');
const lib = require('../tests/e2e/lib');
const { pct, cpuSeconds, childrenOf, sampleGlassToGlass } = require('./common');

const root = path.resolve(__dirname, '..');
const rounds = Number(process.argv[2] || 3);
const seconds = Number(process.argv[3] || 15);
const fps = Number(process.argv[4] || 30);
const size = process.argv[5] || '1920x1080';

// CPU seconds of a process and all its descendants.
function treeCPU(pid) {
  let total = cpuSeconds(pid);
  for (const c of childrenOf(pid)) total += treeCPU(c);
  return total;
}

async function keyFrames(page) {
  return page.evaluate(async () => {
    let n = 0;
    (await window.dev.pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') n = s.keyFramesDecoded; });
    return n;
  });
}

async function runOnce(browser, mode) {
  const host = new lib.Host(['--token', 'bench', '--capture', 'exec', '--capture-cmd', lib.CAPTURE,
    '--fps', String(fps), '--max-width', '0', '--bitrate', '16M'], {}, mode);
  const out = { mode };
  try {
    await host.ready();
    const page = await browser.newPage({ type: 'window' });
    await page.setViewport({ width: 1280, height: 800 });
    await page.evaluate(lib.PAGE_CLIENT);
    const d = new lib.Device(page);
    const r = await d.connect(host, { token: 'bench', device: `bench-${mode}`, name: 'Bench' });
    if (r.status !== 200) throw new Error(r.text);
    await d.waitState('connected');
    await host.until(async () => ((await lib.videoStats(d)) || {}).framesDecoded > 30, 20000);
    await lib.sleep(2000);
    const cpu0 = treeCPU(host.proc.pid);
    const t0 = Date.now();
    const samples = (await sampleGlassToGlass(page, seconds, Number(size.split('x')[0]))).sort((a, b) => a - b);
    out.cpu = (treeCPU(host.proc.pid) - cpu0) / ((Date.now() - t0) / 1000);
    out.p50 = pct(samples, 50);
    out.p95 = pct(samples, 95);
    out.frames = samples.length;
    if (mode === 'broker') {
      const k0 = await keyFrames(page);
      const t = Date.now();
      await fetch(host.url('/debug/relaunch'), { method: 'POST', headers: { Authorization: 'Bearer bench' } });
      await host.until(async () => (await keyFrames(page)) > k0, 10000);
      out.relaunchMs = Date.now() - t;
    }
    await page.close();
  } finally {
    await host.stop();
  }
  return out;
}

(async () => {
  const x = await lib.startXvfb(`${size}x24`);
  process.env.DISPLAY = x.display;
  const painter = spawn(path.join(root, 'build/bench/stamp_painter'), ['60'], { stdio: 'ignore' });
  const browser = await lib.launchBrowser();
  const results = { direct: [], broker: [] };
  try {
    for (let i = 0; i < rounds; i++) {
      for (const mode of i % 2 ? ['broker', 'direct'] : ['direct', 'broker']) {
        const r = await runOnce(browser, mode === 'direct' ? '' : 'broker');
        results[mode].push(r);
        console.log(`round ${i + 1} ${mode}: g2g p50=${r.p50} ms p95=${r.p95} ms (${r.frames} frames), host CPU ${(100 * r.cpu).toFixed(1)} % of a core${r.relaunchMs !== undefined ? `, relaunch → key picture ${r.relaunchMs} ms` : ''}`);
      }
    }
  } finally {
    await browser.close().catch(() => {});
    painter.kill('SIGKILL');
    x.stop();
  }
  const med = (xs) => { const s = xs.slice().sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
  const m = (mode, k) => med(results[mode].map((r) => r[k]));
  console.log(`median of ${rounds} rounds, ${size} @ ${fps} fps, ${seconds} s each:`);
  console.log(`  glass-to-glass p50: direct ${m('direct', 'p50')} ms, broker ${m('broker', 'p50')} ms (difference ${m('broker', 'p50') - m('direct', 'p50')} ms; goal < 2 ms)`);
  console.log(`  glass-to-glass p95: direct ${m('direct', 'p95')} ms, broker ${m('broker', 'p95')} ms`);
  console.log(`  host CPU: direct ${(100 * m('direct', 'cpu')).toFixed(1)} %, broker + worker ${(100 * m('broker', 'cpu')).toFixed(1)} % of a core (ratio ${(m('broker', 'cpu') / m('direct', 'cpu')).toFixed(3)}; goal <= 1.05)`);
  console.log(`  /debug/relaunch → first key picture of the new worker decoded: ${m('broker', 'relaunchMs')} ms (goal <= 1500 ms)`);
})();
