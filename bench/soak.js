// Soak: four viewers at 720p on a moving test picture for a long run, sampling the host's
// resident memory, open descriptors and threads (deskhost and each child) every interval.
// Growth is measured from the sample after the warm-up (the second one) to the last, of the
// resident total and of its anonymous part (heap, stacks, arenas): the pages of libraries
// the total counts go when the kernel reclaims page cache under pressure from other
// programs and come back as they are used, so the anonymous part is the one a leak moves.
//   tests/e2e/netns.sh node bench/soak.js [minutes=60] [seconds between samples=60]
'use strict';
const fs = require('node:fs');
const { spawn } = require('node:child_process');
const lib = require('../tests/e2e/lib');
const { childrenOf } = require('./common');

const minutes = Number(process.argv[2] || 60);
const every = Number(process.argv[3] || 60);

function procFigures(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (k) => Number((status.match(new RegExp(`^${k}:\\s+(\\d+)`, 'm')) || [])[1] || 0);
    const name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    return { name, rssKiB: field('VmRSS'), anonKiB: field('RssAnon'), threads: field('Threads'),
      fds: fs.readdirSync(`/proc/${pid}/fd`).length };
  } catch { return null; }
}

(async () => {
  const x = await lib.startXvfb('1280x720x24');
  process.env.DISPLAY = x.display;
  const pulse = await lib.startPulse();
  const painter = spawn('ffplay', ['-hide_banner', '-loglevel', 'quiet', '-f', 'lavfi', '-i',
    'testsrc2=size=1280x720:rate=30', '-noborder', '-left', '0', '-top', '0'],
  { stdio: 'ignore', env: { ...process.env, SDL_AUDIODRIVER: 'dummy' } });
  const host = new lib.Host(['--capture', 'exec', '--capture-cmd', lib.CAPTURE,
    '--audio-cmd', lib.AUDIO, '--fps', '30', '--max-width', '1280', '--bitrate', '6M'],
  pulse.env);
  const browser = await lib.launchBrowser();
  const devices = [];
  const samples = [];
  try {
    await host.ready();
    for (let n = 1; n <= 4; n++) {
      const d = await lib.Device.open(browser);
      const r = await d.connect(host, { device: `soak-${n}`, name: `S${n}` });
      if (r.status !== 200) throw new Error(r.text);
      await d.waitState('connected');
      devices.push(d);
    }
    const end = Date.now() + minutes * 60000;
    console.log('minute  deskhost RSS (anon) KiB  fds  threads | children (name RSS anon fds threads) | frames decoded per viewer');
    for (;;) {
      const pids = [host.proc.pid, ...childrenOf(host.proc.pid)];
      const figs = pids.map(procFigures).filter(Boolean);
      const frames = [];
      for (const d of devices) frames.push(((await lib.videoStats(d)) || {}).framesDecoded || 0);
      const states = await Promise.all(devices.map((d) => d.state()));
      const s = { minute: ((Date.now() - (end - minutes * 60000)) / 60000), figs, frames, states };
      samples.push(s);
      const [h, ...kids] = figs;
      console.log(`${s.minute.toFixed(1).padStart(6)}  ${`${h.rssKiB} (${h.anonKiB})`.padStart(23)}  ${String(h.fds).padStart(3)}  ${String(h.threads).padStart(7)} | ` +
        `${kids.map((k) => `${k.name} ${k.rssKiB} ${k.anonKiB} ${k.fds} ${k.threads}`).join(', ')} | ${frames.join(' ')} ${states.every((st) => st === 'connected') ? '' : states.join(',')}`);
      if (Date.now() >= end) break;
      await lib.sleep(Math.min(every * 1000, Math.max(0, end - Date.now())));
    }
    const base = samples[Math.min(1, samples.length - 1)];
    const last = samples[samples.length - 1];
    const byName = (s) => Object.fromEntries(s.figs.map((f, i) => [i === 0 ? 'deskhost' : f.name, f]));
    const b = byName(base); const l = byName(last);
    for (const k of Object.keys(l)) {
      if (!b[k]) continue;
      const growth = (from, to) => (((to / from) - 1) * 100).toFixed(1);
      console.log(`${k}: resident ${b[k].rssKiB} → ${l[k].rssKiB} KiB (growth ${growth(b[k].rssKiB, l[k].rssKiB)} %), ` +
        `anonymous ${b[k].anonKiB} → ${l[k].anonKiB} KiB (growth ${growth(b[k].anonKiB, l[k].anonKiB)} %, goal < 5 %), ` +
        `descriptors ${b[k].fds} → ${l[k].fds}, threads ${b[k].threads} → ${l[k].threads}`);
    }
    const stalled = devices.filter((_, i) => last.frames[i] <= base.frames[i]).length;
    console.log(`viewers connected at the end: ${last.states.filter((st) => st === 'connected').length} of 4; ` +
      `decoded frames per viewer over the run: ${last.frames.map((f, i) => f - samples[0].frames[i]).join(', ')}; stalled viewers: ${stalled}`);
  } finally {
    await browser.close().catch(() => {});
    await host.stop();
    painter.kill('SIGKILL');
    pulse.stop();
    x.stop();
  }
})().catch((e) => { console.error(e); process.exit(1); });
