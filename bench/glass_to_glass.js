// Glass-to-glass latency: a barcode of the current time drawn on the captured screen
// every frame is read back from each frame the page presents; now − stamp over 20 s.
// Run inside a network namespace of its own:
//   tests/e2e/netns.sh node bench/glass_to_glass.js [seconds] [fps] [WxH]
'use strict';
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Host, Device, launchBrowser, startXvfb, sleep } = require('../tests/e2e/lib');
const { sampleGlassToGlass, pct } = require('./common');

const root = path.resolve(__dirname, '..');
const seconds = Number(process.argv[2] || 20);
const fps = Number(process.argv[3] || 30);
const size = process.argv[4] || '1920x1080';

(async () => {
  const x = await startXvfb(`${size}x24`);
  process.env.DISPLAY = x.display;
  const painter = spawn(path.join(root, 'build/bench/stamp_painter'), ['60'], { stdio: 'ignore' });
  const host = new Host(['--capture', 'exec', '--capture-cmd', path.join(root, 'build/capture/norvale-capture'),
    '--fps', String(fps), '--max-width', '0', '--bitrate', '16M']);
  const browser = await launchBrowser();
  try {
    await host.ready();
    const page = await browser.newPage({ type: 'window' });
    await page.setViewport({ width: 1280, height: 800 });
    const d = new (require('../tests/e2e/lib').Device)(page);
    await page.evaluate(require('../tests/e2e/lib').PAGE_CLIENT);
    const r = await d.connect(host, { device: 'g2g', name: 'G2G' });
    if (r.status !== 200) throw new Error(r.text);
    await d.waitState('connected');
    const samples = await sampleGlassToGlass(page, seconds);
    samples.sort((a, b) => a - b);
    console.log(`glass-to-glass ${size} @ ${fps} fps over ${seconds} s: frames=${samples.length} p50=${pct(samples, 50)} ms p95=${pct(samples, 95)} ms (goal p50 <= 60 ms)`);
  } finally {
    await browser.close().catch(() => {});
    await host.stop();
    painter.kill('SIGKILL');
    x.stop();
  }
})();
