// Host CPU with 1, 2, 3 and 4 viewers of one shared capture: the host as a whole
// (deskhost and the capture child it runs), and deskhost's own share (the per-viewer
// packet path: RTP session, retransmission store, SRTP, sockets), and deskhost's resident
// memory and threads at each step, the threads counted by name.
//   tests/e2e/netns.sh node bench/viewers_cpu.js [seconds per step] [motion]
// "motion": the whole screen is moving noise, so the video runs at its 8 Mbit/s (what each
// connection keeps for retransmission grows with the rate).
'use strict';
const { spawn } = require('node:child_process');
const lib = require('../tests/e2e/lib');
const fs = require('node:fs');
const { cpuSeconds, childrenOf } = require('./common');

// Resident KiB, thread count and the threads by name (digits folded: "nice0" and "nice1" are one name).
function footprint(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (k) => Number((status.match(new RegExp(`^${k}:\\s+(\\d+)`, 'm')) || [])[1]);
  const names = {};
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    let n = '?';
    try { n = fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim().replace(/[0-9]+/g, '#'); } catch { }
    names[n] = (names[n] || 0) + 1;
  }
  return { rssKiB: field('VmRSS'), threads: field('Threads'), names, ...residentByKind(pid) };
}

// Resident KiB by kind of mapping: thread stacks (anonymous 8 MiB regions with their
// guard page), the main heap, other anonymous memory (malloc's thread arenas and large
// allocations), and files (libraries and plugins); and the files' share by file.
function residentByKind(pid) {
  const kinds = { stacks: 0, heap: 0, anon: 0, files: 0 };
  const byFile = {};
  let kind = null;
  let file = null;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$/);
    if (head) {
      const kib = (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1024;
      const path = head[4];
      file = path.startsWith('/') ? path : null;
      if (path === '[heap]') kind = 'heap';
      else if (path.startsWith('/')) kind = 'files';
      else if (path === '' && (kib === 8192 || kib === 8188)) kind = 'stacks';
      else kind = 'anon';
      continue;
    }
    const rss = line.match(/^Rss:\s+(\d+) kB/);
    if (rss && kind) kinds[kind] += Number(rss[1]);
    if (rss && file) byFile[file] = (byFile[file] || 0) + Number(rss[1]);
  }
  return { kinds, byFile };
}

const secs = Number(process.argv[2] || 15);
const motion = process.argv[3] === 'motion';

(async () => {
  const x = await lib.startXvfb('1920x1080x24');
  process.env.DISPLAY = x.display;
  // A typical desktop: a moving test picture over a still background; or noise everywhere.
  const picture = motion ? ['testsrc2=size=1920x1080:rate=30,noise=alls=30:allf=t', '-left', '0', '-top', '0']
    : ['testsrc2=size=640x360:rate=30'];
  const painter = spawn('ffplay', ['-hide_banner', '-loglevel', 'quiet', '-f', 'lavfi', '-i', ...picture, '-noborder'],
    { stdio: 'ignore', env: { ...process.env, SDL_AUDIODRIVER: 'dummy' } });
  const host = new lib.Host(['--capture', 'exec', '--capture-cmd', lib.CAPTURE,
    '--fps', '30', '--bitrate', '8M']);
  const browser = await lib.launchBrowser();
  const results = [];
  try {
    await host.ready();
    for (let n = 1; n <= 4; n++) {
      const d = await lib.Device.open(browser);
      const r = await d.connect(host, { device: `viewer-${n}`, name: `V${n}` });
      if (r.status !== 200) throw new Error(r.text);
      await d.waitState('connected');
      await lib.sleep(3000);
      const kids = childrenOf(host.proc.pid);
      const own0 = cpuSeconds(host.proc.pid);
      const kids0 = kids.reduce((s, k) => s + cpuSeconds(k), 0);
      const t0 = Date.now();
      await lib.sleep(secs * 1000);
      const wall = (Date.now() - t0) / 1000;
      const own = (cpuSeconds(host.proc.pid) - own0) / wall;
      const child = (kids.reduce((s, k) => s + cpuSeconds(k), 0) - kids0) / wall;
      const fp = footprint(host.proc.pid);
      results.push({ own, child, all: own + child, ...fp });
      console.log(`${n} viewer(s): host ${((own + child) * 100).toFixed(1)} % of a core ` +
        `(deskhost ${(own * 100).toFixed(1)} %, capture child ${(child * 100).toFixed(1)} %); ` +
        `deskhost ${fp.rssKiB} KiB resident, ${fp.threads} threads`);
    }
    console.log(`ratio 4 viewers ÷ 1 viewer: host ${(results[3].all / results[0].all).toFixed(2)} (goal <= 1.15), ` +
      `deskhost alone ${(results[3].own / results[0].own).toFixed(2)}; ` +
      `each added viewer costs ${(((results[3].own - results[0].own) / 3) * 100).toFixed(2)} % of a core, ` +
      `${((results[3].rssKiB - results[0].rssKiB) / 3).toFixed(0)} KiB and ` +
      `${((results[3].threads - results[0].threads) / 3).toFixed(1)} threads`);
    const names = [...new Set(results.flatMap((r) => Object.keys(r.names)))].sort();
    console.log('resident KiB by kind, 1..4 viewers:');
    for (const k of Object.keys(results[0].kinds)) console.log(`  ${k.padEnd(18)} ${results.map((r) => r.kinds[k]).join(' ')}`);
    console.log('resident KiB by file with 4 viewers, the largest 25:');
    const files = Object.entries(results[3].byFile).sort((a, b) => b[1] - a[1]);
    for (const [f, kib] of files.slice(0, 25)) console.log(`  ${String(kib).padStart(6)} ${f}`);
    console.log(`  ${files.length} files in all`);
    console.log('threads by name, 1..4 viewers:');
    for (const name of names) console.log(`  ${name.padEnd(18)} ${results.map((r) => r.names[name] || 0).join(' ')}`);
  } finally {
    await browser.close().catch(() => {});
    await host.stop();
    painter.kill('SIGKILL');
    x.stop();
  }
})();
