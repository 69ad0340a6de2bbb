// A session under random packet loss: the live desktop streamed to one page with LTR
// recovery on, while nftables inside the namespace drops a share of all UDP packets in
// both directions. Prints the longest gap between decoded frames, the page's loss,
// retransmission and picture-loss counts, the host's recovery requests, and whether the
// session stayed connected. Run inside a network namespace of its own:
//   tests/e2e/netns.sh node bench/loss_run.js [seconds] [percent] [outage ms] [nopd]
// With an outage length, every 10 s all UDP packets are dropped for that long as well,
// more than retransmission can repair, so the page asks for a new picture (PLI). With
// "nopd" the page's offer leaves out the playout-delay extension (the page then smooths
// playout in its jitter buffer instead of showing each frame once decoded).
'use strict';
const { spawn, execFileSync } = require('node:child_process');
const lib = require('../tests/e2e/lib');

const seconds = Number(process.argv[2] || 60);
const percent = Number(process.argv[3] || 5);
const outageMs = Number(process.argv[4] || 0);
const withoutPlayoutDelay = process.argv[5] === 'nopd';

(async () => {
  const x = await lib.startXvfb('1280x720x24');
  process.env.DISPLAY = x.display;
  const painter = spawn('ffplay', ['-hide_banner', '-loglevel', 'quiet', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30',
    '-noborder'], { stdio: 'ignore', env: { ...process.env, SDL_AUDIODRIVER: 'dummy' } });
  const host = new lib.Host(['--capture', 'exec', '--capture-cmd', lib.CAPTURE,
    '--fps', '30', '--bitrate', '6M', '--ltr']);
  const browser = await lib.launchBrowser();
  const nft = (...args) => execFileSync('nft', args);
  try {
    await host.ready();
    const page = await browser.newPage({ type: 'window' });
    await page.evaluate(lib.PAGE_CLIENT);
    const d = new lib.Device(page);
    const r = await d.connect(host, { device: 'loss-run', name: 'Loss', features: ['ltr'] },
      { recordFrames: true, dropExtmap: withoutPlayoutDelay ? 'http://www.webrtc.org/experiments/rtp-hdrext/playout-delay' : undefined });
    if (r.status !== 200) throw new Error(r.text);
    await d.waitState('connected');
    await d.waitOpen('control');
    await lib.ackLtr(d);
    await host.until(async () => ((await lib.videoStats(d)) || {}).framesDecoded > 30, 20000);
    const mark = host.lines.length;
    const s0 = await lib.videoStats(d);
    nft('add', 'table', 'inet', 'loss');
    nft('add', 'chain', 'inet', 'loss', 'out', '{ type filter hook output priority 0; }');
    nft('add', 'rule', 'inet', 'loss', 'out', 'meta', 'l4proto', 'udp', 'numgen', 'random', 'mod', '100', '<',
      String(percent), 'drop');
    const outages = [];
    if (outageMs > 0) {
      for (let at = 5000; at < seconds * 1000; at += 10000) {
        outages.push(setTimeout(() => {
          nft('add', 'rule', 'inet', 'loss', 'out', 'meta', 'l4proto', 'udp', 'drop');
          setTimeout(() => { try { nft('flush', 'chain', 'inet', 'loss', 'out'); nft('add', 'rule', 'inet', 'loss', 'out', 'meta', 'l4proto', 'udp', 'numgen', 'random', 'mod', '100', '<', String(percent), 'drop'); } catch { /* ended */ } }, outageMs);
        }, at));
      }
    }
    let last = s0.framesDecoded;
    let lastChange = Date.now();
    let longest = 0;
    const gaps = [];
    const end = Date.now() + seconds * 1000;
    while (Date.now() < end) {
      await lib.sleep(50);
      const s = await lib.videoStats(d);
      if (s.framesDecoded > last) {
        const gap = Date.now() - lastChange;
        longest = Math.max(longest, gap);
        if (gap > 250) gaps.push(gap);
        last = s.framesDecoded;
        lastChange = Date.now();
      }
    }
    longest = Math.max(longest, Date.now() - lastChange);
    outages.forEach(clearTimeout);
    const s = await lib.videoStats(d);
    const log = host.lines.slice(mark);
    const count = (re) => log.filter((l) => re.test(l)).length;
    console.log(`${percent} % random loss for ${seconds} s, LTR on` + (outageMs ? `, and a ${outageMs} ms outage every 10 s:` : ':'));
    console.log(`  frames decoded ${s.framesDecoded - s0.framesDecoded} (${((s.framesDecoded - s0.framesDecoded) / seconds).toFixed(1)} per s)`);
    console.log(`  longest gap between decoded frames ${longest} ms; gaps over 250 ms: ${gaps.length ? gaps.join(', ') : 'none'}`);
    console.log(`  page: packets lost ${s.packetsLost - s0.packetsLost}, NACKs ${s.nackCount - s0.nackCount}, PLIs ${s.pliCount - s0.pliCount}, ` +
      `freezes ${s.freezeCount - s0.freezeCount} (${(s.totalFreezesDuration - s0.totalFreezesDuration).toFixed(2)} s)`);
    const frames = s.framesDecoded - s0.framesDecoded;
    const sum = s.totalInterFrameDelay - s0.totalInterFrameDelay;
    const sq = s.totalSquaredInterFrameDelay - s0.totalSquaredInterFrameDelay;
    const jb = (s.jitterBufferDelay - s0.jitterBufferDelay) / Math.max(1, s.jitterBufferEmittedCount - s0.jitterBufferEmittedCount);
    console.log(`  playout delay ${withoutPlayoutDelay ? 'not offered' : 'offered'}: frame interval mean ${(sum / frames * 1000).toFixed(1)} ms, ` +
      `standard deviation ${(Math.sqrt(Math.max(0, sq / frames - (sum / frames) ** 2)) * 1000).toFixed(1)} ms; jitter buffer ${(jb * 1000).toFixed(1)} ms per frame`);
    console.log(`  host: "ltr-refresh" requests ${count(/\[recovery\] ltr-refresh/)}, "idr" requests ${count(/\[recovery\] idr/)}`);
    console.log(`  session at the end: ${await d.state()}`);
    if (process.env.LOSS_LOG) require("node:fs").writeFileSync(process.env.LOSS_LOG, host.lines.join("\n"));
  } finally {
    try { execFileSync('nft', ['delete', 'table', 'inet', 'loss'], { stdio: 'ignore' }); } catch { /* removed */ }
    await browser.close().catch(() => {});
    await host.stop();
    painter.kill('SIGKILL');
    x.stop();
  }
})().catch((e) => { console.error(e); process.exitCode = 1; });
