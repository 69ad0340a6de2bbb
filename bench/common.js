// Helpers shared by the browser benchmarks.
'use strict';
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');

function pct(sorted, p) { return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))]; }

function cpuSeconds(pid) {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(f[11]) + Number(f[12])) / 100;  // utime + stime, clock ticks of 10 ms
  } catch { return 0; }
}

// Direct children of a process (the capture child).
function childrenOf(pid) {
  try {
    return execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' }).trim().split('\n').filter(Boolean).map(Number);
  } catch { return []; }
}

// Glass-to-glass samples (ms) of the page's video over secs seconds: the barcode that
// build/bench/stamp_painter draws on the captured screen, read back from each presented
// frame and compared with the same clock.
function sampleGlassToGlass(page, secs) {
  return page.evaluate(async (secs) => {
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
  }, secs);
}

module.exports = { pct, cpuSeconds, childrenOf, sampleGlassToGlass };
