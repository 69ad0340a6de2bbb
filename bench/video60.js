// The browser's own presentation rate: a plain 1080p test video (ffmpeg's testsrc2, H.264)
// played in the same headless Chromium the other benchmarks use, counting the frames
// requestVideoFrameCallback reports against the video's decoded and dropped frames. It
// shows what the browser presents on this machine without any network or host involved.
//   node bench/video60.js [fps=60] [seconds=10]
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const lib = require('../tests/e2e/lib');

const fps = Number(process.argv[2] || 60);
const secs = Number(process.argv[3] || 10);

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'video60-'));
  const file = path.join(dir, 'test.mp4');
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-f', 'lavfi', '-i', `testsrc2=size=1920x1080:rate=${fps}`,
    '-t', String(secs + 4), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', file]);
  fs.writeFileSync(path.join(dir, 'index.html'), '<video id="v" muted src="test.mp4"></video>');
  const browser = await lib.launchBrowser();
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 800 });
    await page.goto(`file://${dir}/index.html`);
    const r = await page.evaluate(async (secs) => {
      const v = document.getElementById('v');
      await v.play();
      await new Promise((res) => setTimeout(res, 1000));
      const q0 = v.getVideoPlaybackQuality();
      let callbacks = 0;
      const t0 = performance.now();
      await new Promise((resolve) => {
        const onFrame = () => {
          callbacks++;
          if (performance.now() - t0 < secs * 1000) v.requestVideoFrameCallback(onFrame); else resolve();
        };
        v.requestVideoFrameCallback(onFrame);
      });
      const wall = (performance.now() - t0) / 1000;
      const q1 = v.getVideoPlaybackQuality();
      return { callbacks: callbacks / wall, total: (q1.totalVideoFrames - q0.totalVideoFrames) / wall,
        dropped: (q1.droppedVideoFrames - q0.droppedVideoFrames) / wall };
    }, secs);
    console.log(`1920x1080 @ ${fps} fps test video, ${secs} s: requestVideoFrameCallback ${r.callbacks.toFixed(1)}/s, ` +
      `frames the video counted ${r.total.toFixed(1)}/s, dropped ${r.dropped.toFixed(1)}/s`);
  } finally {
    await browser.close().catch(() => {});
    fs.rmSync(dir, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exitCode = 1; });
