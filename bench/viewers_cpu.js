// Host CPU with 1, 2, 3 and 4 viewers of one shared capture (the capture child's own CPU
// is not counted: it is the same for any number of viewers).
//   tests/e2e/netns.sh node bench/viewers_cpu.js [seconds per step]
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const lib = require('../tests/e2e/lib');

const root = path.resolve(__dirname, '..');
const secs = Number(process.argv[2] || 15);

function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;  // utime + stime, clock ticks of 10 ms
}

(async () => {
  const x = await lib.startXvfb('1920x1080x24');
  process.env.DISPLAY = x.display;
  // A typical desktop: a scrolling text area over a still background.
  const painter = spawn('ffplay', ['-hide_banner', '-loglevel', 'quiet', '-f', 'lavfi', '-i',
    'testsrc2=size=640x360:rate=30', '-noborder'], { stdio: 'ignore', env: { ...process.env, SDL_AUDIODRIVER: 'dummy' } });
  const host = new lib.Host(['--capture', 'exec', '--capture-cmd', path.join(root, 'build/capture/norvale-capture'),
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
      const c0 = cpuSeconds(host.proc.pid);
      const t0 = Date.now();
      await lib.sleep(secs * 1000);
      const cpu = (cpuSeconds(host.proc.pid) - c0) / ((Date.now() - t0) / 1000);
      results.push(cpu);
      console.log(`host CPU with ${n} viewer(s): ${(cpu * 100).toFixed(1)} % of a core`);
    }
    console.log(`ratio 4 viewers ÷ 1 viewer: ${(results[3] / results[0]).toFixed(2)} (goal <= 1.15)`);
  } finally {
    await browser.close().catch(() => {});
    await host.stop();
    painter.kill('SIGKILL');
    x.stop();
  }
})();
