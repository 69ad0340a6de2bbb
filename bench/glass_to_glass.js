// Glass-to-glass latency: a barcode of the current time drawn on the captured screen
// every frame is read back from each frame the page presents; now − stamp. Each run
// streams the same screen three ways, one after the other, each to a fresh page:
//   host   deskhost, the page's offer as Chromium makes it (with the playout-delay extension)
//   nopd   deskhost, the offer without the playout-delay extension
//   aiortc the anchor: bench/aiortc_streamer.py (x11grab, aiortc with libx264)
// and prints, per run and as medians over the runs, p50/p95, frames presented per second
// and the page's jitter-buffer delay per frame; for deskhost also the stage breakdown
// (NORVALE_STAGE_LOG: the capture child's and the host's own timestamps, joined to the
// page's frames by RTP timestamp). Run inside a network namespace of its own:
//   tests/e2e/netns.sh node bench/glass_to_glass.js [seconds] [fps] [WxH] [runs] [variants] [stamps/s]
// variants: a comma-separated subset of host,nopd,aiortc,plain (default the first three);
// stamps/s: how often the barcode changes (default 60). G2G_CAPTURE names another
// norvale-capture build to compare with.
// G2G_MOTION=1 fills the screen under the barcode with moving noise (full motion).
// With G2G_READBACK=N (N > 1), each deskhost run then counts the frames the page presents
// for as long again twice more, reading the barcode back on every N-th frame and never, so
// that the page's own readback is told apart from the browser's rate; "plain" plays a
// 1080p test video (ffmpeg testsrc2 at the same fps, H.264) from a file in the same browser,
// with the readback on every frame and never.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const lib = require('../tests/e2e/lib');
const { execFileSync } = require('node:child_process');
const { sampleFrames, countPresented, pct, median, machineTicks, idleShare } = require('./common');

const root = path.resolve(__dirname, '..');
const seconds = Number(process.argv[2] || 12);
const fps = Number(process.argv[3] || 30);
const size = process.argv[4] || '1920x1080';
const runs = Number(process.argv[5] || 5);
const variants = (process.argv[6] || 'host,nopd,aiortc').split(',');
const stampRate = Number(process.argv[7] || 60);
const captureExe = process.env.G2G_CAPTURE || path.join(root, 'build/capture/norvale-capture');
const readbackEvery = Number(process.env.G2G_READBACK || 0);
const PLAYOUT_DELAY = 'http://www.webrtc.org/experiments/rtp-hdrext/playout-delay';

// The anchor behind the same offer endpoint as the host.
class Anchor {
  constructor() {
    this.port = 8771;
    this.proc = spawn('/usr/bin/python3', [path.join(__dirname, 'aiortc_streamer.py'), lib.HOST_ADDR, String(this.port),
      process.env.DISPLAY, size, String(fps)], { stdio: ['ignore', 'inherit', 'pipe'] });
    this.err = '';
    this.proc.stderr.on('data', (d) => { this.err += d; });
  }
  url() { return `http://${lib.HOST_ADDR}:${this.port}/api/v1/webrtc/offer`; }
  async ready() {
    for (let i = 0; i < 100; i++) {
      if (this.err.includes('signaling on')) return;
      await lib.sleep(100);
    }
    throw new Error(`aiortc streamer did not start: ${this.err}`);
  }
  async stop() { this.proc.kill('SIGKILL'); await new Promise((r) => this.proc.once('exit', r)).catch(() => {}); }
}

function readTSV(file) {
  try {
    return fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => l.split('\t').map(Number));
  } catch { return []; }
}

// Stages of each page frame, in ms, from the stamp to the page's callback.
const STAGES = [
  ['painted -> capture tick due', (f) => f.due - f.stamp],
  ['tick due -> screen grabbed', (f) => f.grab - f.due],
  ['grabbed -> converted', (f) => f.conv - f.grab],
  ['converted -> encoded', (f) => f.enc - f.conv],
  ['encoded -> written by the child', (f) => f.written - f.enc],
  ['written -> read by the host', (f) => f.read - f.written],
  ['read -> first packet to the track', (f) => f.first - f.read],
  ['first -> last packet to the track', (f) => f.last - f.first],
  ['last packet -> page receiveTime', (f) => f.recv - f.last],
  ['receiveTime -> presentationTime', (f) => f.presented - f.recv],
  ['presentationTime -> callback', (f) => f.cb - f.presented],
  ['(processingDuration)', (f) => f.proc],
  ['(receiveTime -> expectedDisplayTime)', (f) => f.expected - f.recv],
  ['(glass to glass)', (f) => f.lat],
];

function joinStages(frames, prefix) {
  const cap = new Map(readTSV(`${prefix}.capture.tsv`).map((r) => [r[0], r]));
  const host = new Map(readTSV(`${prefix}.host.tsv`).map((r) => [r[1], r]));
  const out = [];
  for (const f of frames) {
    const h = host.get(f.rtp);
    if (!h) continue;
    const c = cap.get(h[0]);
    if (!c) continue;
    const ms = (us) => us / 1000;
    out.push({ ...f, read: ms(h[2]), first: ms(h[3]), last: ms(h[4]), due: ms(c[1]), grab: ms(c[2]), conv: ms(c[3]),
      enc: ms(c[4]), written: ms(c[5]) });
  }
  return out;
}

// The plain test video, made once.
let plainDir;
function plainVideo() {
  if (plainDir) return plainDir;
  plainDir = fs.mkdtempSync(path.join(os.tmpdir(), 'g2g-plain-'));
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=${fps}`,
    '-t', String(2 * seconds + 6), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    path.join(plainDir, 'test.mp4')]);
  fs.writeFileSync(path.join(plainDir, 'index.html'), '<video id="v" muted src="test.mp4"></video>');
  return plainDir;
}

async function measurePlain(browser) {
  const page = await browser.newPage();
  try {
    await page.setViewport({ width: 1280, height: 800 });
    await page.goto(`file://${plainVideo()}/index.html`);
    await page.bringToFront();
    await page.evaluate(async () => { await document.getElementById('v').play(); await new Promise((r) => setTimeout(r, 1000)); });
    const every1 = await countPresented(page, seconds, 1);
    const none = await countPresented(page, seconds, 0);
    return { variant: 'plain', presented1: every1, presentedNone: none };
  } finally {
    await page.close().catch(() => {});
  }
}

async function measure(browser, variant, run) {
  if (variant === 'plain') return measurePlain(browser);
  const prefix = path.join(os.tmpdir(), `g2g-stages-${process.pid}-${run}-${variant}`);
  let server;
  if (variant === 'aiortc') server = new Anchor();
  else {
    server = new lib.Host(['--capture', 'exec', '--capture-cmd', captureExe,
      '--fps', String(fps), '--max-width', '0', '--bitrate', '16M'], { NORVALE_STAGE_LOG: prefix });
  }
  const page = await browser.newPage({ type: 'window' });
  try {
    await server.ready();
    await page.setViewport({ width: 1280, height: 800 });
    await page.evaluate(lib.PAGE_CLIENT);
    const d = new lib.Device(page);
    const r = await d.connect(server, { device: 'g2g', name: 'G2G' }, variant === 'nopd' ? { dropExtmap: PLAYOUT_DELAY } : {});
    if (r.status !== 200) throw new Error(r.text);
    await d.waitState('connected');
    const t0 = Date.now();
    while (Date.now() - t0 < 20000 && (((await lib.videoStats(d)) || {}).framesDecoded || 0) < 30) await lib.sleep(100);
    const s0 = await lib.videoStats(d);
    const tA = Date.now();
    const m0 = machineTicks();
    const frames = await sampleFrames(page, seconds, Number(size.split('x')[0]));
    const idle = idleShare(m0, machineTicks());
    const tB = Date.now();
    const s1 = await lib.videoStats(d);
    let presentedN, presentedNone, decodedLater;
    if (readbackEvery > 1) {
      // The same session: the page's rate with less readback and with none.
      const sa = await lib.videoStats(d);
      const ta = Date.now();
      presentedN = await countPresented(page, seconds, readbackEvery);
      presentedNone = await countPresented(page, seconds, 0);
      const sb = await lib.videoStats(d);
      decodedLater = (sb.framesDecoded - sa.framesDecoded) / ((Date.now() - ta) / 1000);
    }
    const lat = frames.map((f) => f.lat).sort((a, b) => a - b);
    const jb = (s1.jitterBufferDelay - s0.jitterBufferDelay) / Math.max(1, s1.jitterBufferEmittedCount - s0.jitterBufferEmittedCount) * 1000;
    const res = { variant, frames: lat.length, fps: lat.length / seconds, p50: pct(lat, 50), p95: pct(lat, 95), jb,
      size: `${s1.frameWidth}x${s1.frameHeight}`, presentedN, presentedNone, decodedLater, idle: idle * 100 };
    // What the page decoded in the same time, and its decode time per frame.
    const decoded = s1.framesDecoded - s0.framesDecoded;
    res.decoded = decoded / ((tB - tA) / 1000);
    res.decodeMs = (s1.totalDecodeTime - s0.totalDecodeTime) / Math.max(1, decoded) * 1000;
    if (variant !== 'aiortc') {
      // Pictures the capture child wrote in the same time (its stage lines, wall-clock µs).
      const written = readTSV(`${prefix}.capture.tsv`).filter((r) => r[5] / 1000 >= tA && r[5] / 1000 < tB).length;
      res.encoded = written / ((tB - tA) / 1000);
      const joined = joinStages(frames, prefix);
      res.joined = joined.length;
      res.stages = STAGES.map(([name, fn]) => [name, median(joined.map(fn))]);
    }
    return res;
  } finally {
    await page.close().catch(() => {});
    await server.stop();
    for (const ext of ['capture', 'host']) fs.rmSync(`${prefix}.${ext}.tsv`, { force: true });
  }
}

const fmt = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');

(async () => {
  const x = await lib.startXvfb(`${size}x24`);
  process.env.DISPLAY = x.display;
  // With G2G_MOTION=1 the screen under the barcode's strip is moving noise at the frame rate
  // (the capture benchmark's painter), so every picture is full motion.
  const motion = process.env.G2G_MOTION === '1'
    ? spawn(path.join(root, 'build/tests/capture/norvale-x11-painter'), ['--mode', 'motion', '--fps', String(fps)],
      { stdio: 'ignore' })
    : null;
  if (motion) await new Promise((r) => setTimeout(r, 500));
  const painter = spawn(path.join(root, 'build/bench/stamp_painter'), [String(stampRate), ...(motion ? ['strip'] : [])],
    { stdio: 'ignore' });
  const browser = await lib.launchBrowser();
  const all = {};
  try {
    for (let run = 0; run < runs; run++) {
      for (const v of variants) {
        const r = await measure(browser, v, run);
        (all[v] = all[v] || []).push(r);
        if (v === 'plain') {
          console.log(`run ${run + 1} plain: test video presented ${fmt(r.presented1)}/s reading back every frame, ` +
            `${fmt(r.presentedNone)}/s without`);
          continue;
        }
        if (r.presentedN !== undefined) {
          console.log(`run ${run + 1} ${v}: presented ${fmt(r.presentedN)}/s reading back every ${readbackEvery}th frame, ` +
            `${fmt(r.presentedNone)}/s without (decoded ${fmt(r.decodedLater)}/s meanwhile)`);
        }
        console.log(`run ${run + 1} ${v}: ${r.size} frames=${r.frames} (${fmt(r.fps)}/s) p50=${r.p50} ms p95=${r.p95} ms ` +
          `jitter buffer ${fmt(r.jb)} ms/frame, decoded ${fmt(r.decoded)}/s (${fmt(r.decodeMs)} ms each)` +
          (r.stages ? `, encoded ${fmt(r.encoded)}/s, ${r.joined} frames with host stages` : '') +
          `; the machine's cores ${fmt(r.idle)} % idle meanwhile`);
      }
    }
    console.log(`\nglass-to-glass ${size} @ ${fps} fps, barcode changing ${stampRate} times a second, ${seconds} s per run, medians of ${runs} runs [min-max]:`);
    for (const v of variants) {
      const rs = all[v];
      const span = (k) => `${fmt(median(rs.map((r) => r[k])))} [${fmt(Math.min(...rs.map((r) => r[k])))}-${fmt(Math.max(...rs.map((r) => r[k])))}]`;
      if (v === 'plain') {
        console.log(`  plain  test video presented ${span('presented1')}/s reading back every frame, ${span('presentedNone')}/s without`);
        continue;
      }
      if (readbackEvery > 1) {
        console.log(`  ${v.padEnd(6)} presented ${span('fps')}/s reading back every frame, ${span('presentedN')}/s every ` +
          `${readbackEvery}th, ${span('presentedNone')}/s without (decoded ${span('decodedLater')}/s meanwhile)`);
      }
      console.log(`  ${v.padEnd(6)} p50 ${span('p50')} ms, p95 ${span('p95')} ms, presented ${span('fps')}/s, jitter buffer ${span('jb')} ms/frame, ` +
        `decoded ${span('decoded')}/s, decode ${span('decodeMs')} ms/frame` + (v !== 'aiortc' ? `, encoded ${span('encoded')}/s` : '') +
        `, cores idle ${span('idle')} %`);
    }
    for (const v of variants.filter((n) => n !== 'aiortc' && n !== 'plain')) {
      console.log(`\nstages of ${v} (p50 per run, median of the runs [min-max], ms):`);
      STAGES.forEach(([name], i) => {
        const xs = all[v].map((r) => r.stages[i][1]);
        console.log(`  ${name.padEnd(42)} ${fmt(median(xs)).padStart(6)} [${fmt(Math.min(...xs))}-${fmt(Math.max(...xs))}]`);
      });
    }
  } finally {
    await browser.close().catch(() => {});
    painter.kill('SIGKILL');
    if (motion) motion.kill('SIGKILL');
    x.stop();
    if (plainDir) fs.rmSync(plainDir, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exitCode = 1; });
