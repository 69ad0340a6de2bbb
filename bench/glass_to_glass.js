// Glass-to-glass latency: a barcode of the current time drawn on the captured screen
// every frame is read back from each frame the page presents; now − stamp over 20 s.
// Run inside a network namespace of its own:
//   tests/e2e/netns.sh node bench/glass_to_glass.js [seconds] [fps] [WxH]
'use strict';
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Host, Device, launchBrowser, startXvfb, sleep } = require('../tests/e2e/lib');

const root = path.resolve(__dirname, '..');
const seconds = Number(process.argv[2] || 20);
const fps = Number(process.argv[3] || 30);
const size = process.argv[4] || '1920x1080';

function pct(sorted, p) { return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))]; }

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
    const samples = await page.evaluate(async (secs) => {
      const v = await new Promise((res) => { const t = setInterval(() => { if (window.dev.video) { clearInterval(t); res(window.dev.video); } }, 50); });
      const c = document.createElement('canvas');
      c.width = 1360; c.height = 80;
      const g = c.getContext('2d', { willReadFrequently: true });
      const out = [];
      await new Promise((resolve) => {
        const end = performance.now() + secs * 1000;
        const onFrame = () => {
          const now = Date.now();
          if (v.videoWidth === 0) return v.requestVideoFrameCallback(onFrame);
          g.drawImage(v, 0, 0, 1360, 80, 0, 0, 1360, 80);
          const px = g.getImageData(0, 0, 1360, 80).data;
          const at = (xx) => px[(40 * 1360 + xx) * 4 + 1];
          const white = at(20), black = at(60), mid = (white + black) / 2;
          if (white - black > 100) {
            let val = 0;
            for (let b = 0; b < 32; b++) val = (val * 2) + (at(100 + b * 40) > mid ? 1 : 0);
            const lat = ((now % 4294967296) - val + 4294967296) % 4294967296;
            if (lat < 5000) out.push(lat);
          }
          if (performance.now() < end) v.requestVideoFrameCallback(onFrame); else resolve();
        };
        v.requestVideoFrameCallback(onFrame);
      });
      return out;
    }, seconds);
    samples.sort((a, b) => a - b);
    console.log(`glass-to-glass ${size} @ ${fps} fps over ${seconds} s: frames=${samples.length} p50=${pct(samples, 50)} ms p95=${pct(samples, 95)} ms (goal p50 <= 60 ms)`);
  } finally {
    await browser.close().catch(() => {});
    await host.stop();
    painter.kill('SIGKILL');
    x.stop();
  }
})();
