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

// Idle and total clock ticks of all the machine's cores since boot (/proc/stat); the idle
// share between two readings tells whether anything was left for a program that fell behind.
function machineTicks() {
  const v = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1, 9).map(Number);
  return { idle: v[3] + v[4], total: v.reduce((a, b) => a + b, 0) };
}
function idleShare(from, to) { return (to.idle - from.idle) / Math.max(1, to.total - from.total); }

// Direct children of a process (the capture child).
function childrenOf(pid) {
  try {
    return execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' }).trim().split('\n').filter(Boolean).map(Number);
  } catch { return []; }
}

// The page's presented frames over secs seconds, one record each: the barcode's stamp that
// build/bench/stamp_painter draws on the captured screen (wall-clock ms), the frame's RTP
// timestamp, and the page's receive, expected display and presentation times and the
// callback's time (wall-clock ms), with processingDuration (ms). lat = callback − stamp.
// screenWidth: the captured screen's width in pixels; the barcode is read at its size on the
// screen, also when the host sends the picture scaled down.
function sampleFrames(page, secs, screenWidth = 1360) {
  return page.evaluate(async (secs, screenWidth) => {
    const v = await new Promise((res) => { const t = setInterval(() => { if (window.dev.video) { clearInterval(t); res(window.dev.video); } }, 50); });
    const c = document.createElement('canvas');
    c.width = 1360; c.height = 80;
    const g = c.getContext('2d', { willReadFrequently: true });
    const out = [];
    const wall = (t) => (t === undefined ? undefined : performance.timeOrigin + t);
    await new Promise((resolve) => {
      const end = performance.now() + secs * 1000;
      const onFrame = (_, meta) => {
        const now = Date.now();
        if (v.videoWidth === 0) return v.requestVideoFrameCallback(onFrame);
        // The barcode's 1360 x 80 band at the screen's top left, in the picture's pixels.
        const scale = v.videoWidth / screenWidth;
        g.drawImage(v, 0, 0, 1360 * scale, 80 * scale, 0, 0, 1360, 80);
        const px = g.getImageData(0, 0, 1360, 80).data;
        const at = (xx) => px[(40 * 1360 + xx) * 4 + 1];
        const white = at(20), black = at(60), mid = (white + black) / 2;
        if (white - black > 100) {
          let val = 0;
          for (let b = 0; b < 32; b++) val = (val * 2) + (at(100 + b * 40) > mid ? 1 : 0);
          const lat = ((now % 4294967296) - val + 4294967296) % 4294967296;
          if (lat < 5000) {
            out.push({ lat, stamp: now - lat, rtp: meta.rtpTimestamp, recv: wall(meta.receiveTime),
              expected: wall(meta.expectedDisplayTime), presented: wall(meta.presentationTime), cb: now,
              proc: meta.processingDuration === undefined ? undefined : meta.processingDuration * 1000 });
          }
        }
        if (performance.now() < end) v.requestVideoFrameCallback(onFrame); else resolve();
      };
      v.requestVideoFrameCallback(onFrame);
    });
    return out;
  }, secs, screenWidth);
}

// Frames requestVideoFrameCallback reports a second over secs seconds, on the page's first
// video element (or the element with id "v"), while the page reads the barcode's region
// back into a canvas (as sampleFrames does) on every `every`-th callback; 0: never. The
// same video with and without the readback separates the page's own cost from the
// browser's presentation rate.
function countPresented(page, secs, every) {
  return page.evaluate(async (secs, every) => {
    const v = document.getElementById('v') || await new Promise((res) => {
      const t = setInterval(() => { if (window.dev && window.dev.video) { clearInterval(t); res(window.dev.video); } }, 50);
    });
    const c = document.createElement('canvas');
    c.width = 1360; c.height = 80;
    const g = c.getContext('2d', { willReadFrequently: true });
    let n = 0, sum = 0;
    const t0 = performance.now();
    await new Promise((resolve) => {
      const onFrame = () => {
        n++;
        if (every > 0 && n % every === 0 && v.videoWidth > 0) {
          g.drawImage(v, 0, 0, 1360, 80, 0, 0, 1360, 80);
          sum += g.getImageData(0, 0, 1360, 80).data[1];
        }
        if (performance.now() - t0 < secs * 1000) v.requestVideoFrameCallback(onFrame); else resolve();
      };
      v.requestVideoFrameCallback(onFrame);
      setTimeout(resolve, secs * 1000 + 2000);  // a video that stops presenting ends the count too
    });
    return { perSecond: n / ((performance.now() - t0) / 1000), sum };
  }, secs, every).then((r) => r.perSecond);
}

// Glass-to-glass samples (ms) of the page's video over secs seconds (see sampleFrames).
async function sampleGlassToGlass(page, secs, screenWidth) {
  return (await sampleFrames(page, secs, screenWidth)).map((f) => f.lat);
}

function median(xs) {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (!s.length) return NaN;
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

module.exports = { pct, median, cpuSeconds, machineTicks, idleShare, childrenOf, sampleFrames, sampleGlassToGlass, countPresented };
