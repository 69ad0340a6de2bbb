// Input latency: a pointer move sent by the page on the input channel, to the moment the
// desktop's test client receives the motion event from the X server. Both stamps come
// from the same wall clock (the page's Date.now() just before send, Node's when the
// client's line arrives). Run inside a network namespace of its own:
//   tests/e2e/netns.sh node bench/input_latency.js [moves]
'use strict';
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const lib = require('../tests/e2e/lib');

const root = path.resolve(__dirname, '..');
const moves = Number(process.argv[2] || 200);

function pct(sorted, p) { return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))]; }

(async () => {
  const x = await lib.startXvfb('1280x720x24');
  process.env.DISPLAY = x.display;
  const client = spawn(path.join(root, 'build/tests/e2e/e2e_x11_client'), [], { stdio: ['ignore', 'pipe', 'ignore'] });
  const waiting = new Map();  // "x y" → resolve
  readline.createInterface({ input: client.stdout }).on('line', (l) => {
    const at = Date.now();
    const m = /^motion (\d+) (\d+)$/.exec(l);
    const done = m && waiting.get(`${m[1]} ${m[2]}`);
    if (done) { waiting.delete(`${m[1]} ${m[2]}`); done(at); }
  });
  // A realistic host: the desktop is streamed while input arrives.
  const host = new lib.Host(['--capture', 'exec', '--capture-cmd', lib.CAPTURE,
    '--fps', '30', '--bitrate', '6M']);
  const browser = await lib.launchBrowser();
  try {
    await host.ready();
    const d = await lib.Device.open(browser);
    const r = await d.connect(host, { device: 'input-latency', name: 'Input' });
    if (r.status !== 200) throw new Error(r.text);
    await d.waitState('connected');
    await d.waitOpen('input');
    await lib.sleep(1000);
    const samples = [];
    for (let i = 0; i < moves; i++) {
      // Distinct pixel positions, so every move produces its own motion event.
      const px = 100 + (i % 50) * 20, py = 100 + Math.floor(i / 50) * 20 + (i % 2);
      const arrived = new Promise((res) => waiting.set(`${px} ${py}`, res));
      const sentAt = await d.page.evaluate((mx, my) => {
        const t = Date.now();
        window.dev.channels.input.send(JSON.stringify({ t: 'mmove', x: mx, y: my }));
        return t;
      }, (px + 0.5) / 1280, (py + 0.5) / 720);
      const at = await Promise.race([arrived, lib.sleep(2000).then(() => null)]);
      if (at !== null) samples.push(at - sentAt);
      await lib.sleep(20);
    }
    samples.sort((a, b) => a - b);
    const mean = samples.reduce((s, v) => s + v, 0) / Math.max(samples.length, 1);
    console.log(`input latency over ${samples.length}/${moves} moves: p50 ${pct(samples, 50)} ms, ` +
      `p95 ${pct(samples, 95)} ms, max ${samples[samples.length - 1]} ms, mean ${mean.toFixed(1)} ms`);
  } finally {
    await browser.close().catch(() => {});
    await host.stop();
    client.kill('SIGKILL');
    x.stop();
  }
})().catch((e) => { console.error(e); process.exitCode = 1; });
