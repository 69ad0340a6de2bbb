// The host's TURN relay: its forwarding cost (deskhost CPU per relayed megabit, against
// the sending peer's own CPU for the same datagrams), and glass-to-glass latency through
// the relay against the direct path, measured one after the other in the same run.
// Run inside a network namespace of its own:
//   tests/e2e/netns.sh node bench/turn_relay_bench.js [seconds] [Mbit/s]
'use strict';
const path = require('node:path');
const dgram = require('node:dgram');
const { spawn } = require('node:child_process');
const lib = require('../tests/e2e/lib');
const { TurnClient } = require('../tests/e2e/turn_client');
const { sampleGlassToGlass, pct, cpuSeconds } = require('./common');

const root = path.resolve(__dirname, '..');
const seconds = Number(process.argv[2] || 15);
const mbps = Number(process.argv[3] || 20);
const TOKEN = 'bench-token';

async function relayCost(host) {
  const c = await TurnClient.connect(lib.HOST_ADDR, 3478, 'norvale', TOKEN);
  const { relayIP, relayPort } = await c.allocate();
  const udp = dgram.createSocket('udp4');
  await new Promise((r) => udp.bind(0, lib.HOST_ADDR, r));
  if (await c.bindChannel(0x4000, lib.HOST_ADDR, udp.address().port)) throw new Error('channel refused');
  const chunk = Buffer.alloc(1200, 1);
  const perTick = Math.max(1, Math.round((mbps * 1e6 / 8 / chunk.length) / 200));  // every 5 ms
  const host0 = cpuSeconds(host.proc.pid);
  const self0 = process.cpuUsage();
  const t = setInterval(() => { for (let i = 0; i < perTick; i++) udp.send(chunk, relayPort, relayIP); }, 5);
  await lib.sleep(seconds * 1000);
  clearInterval(t);
  await lib.sleep(500);
  const hostCPU = cpuSeconds(host.proc.pid) - host0;
  const u = process.cpuUsage(self0);
  const selfCPU = (u.user + u.system) / 1e6;
  const mbit = (c.received * 8) / 1e6;
  c.sock.destroy();
  udp.close();
  console.log(`relay forwarding: ${mbit.toFixed(0)} Mbit relayed in ${seconds} s (${(mbit / seconds).toFixed(1)} Mbit/s), ` +
    `deskhost ${(hostCPU * 1000 / mbit).toFixed(2)} ms CPU per Mbit; reference, the node peer sending and the ` +
    `client reading the same data: ${(selfCPU * 1000 / mbit).toFixed(2)} ms per Mbit (ratio ${(hostCPU / selfCPU).toFixed(2)})`);
}

async function glass(browser, host, relay) {
  const page = await browser.newPage({ type: 'window' });
  await page.setViewport({ width: 1280, height: 800 });
  await page.evaluate(lib.PAGE_CLIENT);
  if (relay) {
    await lib.relayOnly(page, TOKEN);
  }
  const d = new lib.Device(page);
  const r = await d.connect(host, { token: TOKEN, device: relay ? 'g2g-relay' : 'g2g-direct', name: 'G2G' });
  if (r.status !== 200) throw new Error(r.text);
  await d.waitState('connected', 20000);
  const s = await sampleGlassToGlass(page, seconds, 1920);
  await page.close();
  s.sort((a, b) => a - b);
  return s;
}

(async () => {
  const x = await lib.startXvfb('1920x1080x24');
  process.env.DISPLAY = x.display;
  const painter = spawn(path.join(root, 'build/bench/stamp_painter'), ['60'], { stdio: 'ignore' });
  const host = new lib.Host(['--token', TOKEN, '--turn-port', '3478', '--capture', 'exec', '--capture-cmd',
    lib.CAPTURE, '--fps', '30', '--max-width', '0', '--bitrate', '16M']);
  const browser = await lib.launchBrowser();
  try {
    await host.ready();
    await relayCost(host);
    const direct = await glass(browser, host, false);
    const relayed = await glass(browser, host, true);
    console.log(`glass-to-glass 1080p30 over ${seconds} s: direct p50=${pct(direct, 50)} ms p95=${pct(direct, 95)} ms ` +
      `(${direct.length} frames); through the relay p50=${pct(relayed, 50)} ms p95=${pct(relayed, 95)} ms ` +
      `(${relayed.length} frames); difference of p50 ${pct(relayed, 50) - pct(direct, 50)} ms (goal <= 3 ms)`);
  } finally {
    await browser.close().catch(() => {});
    await host.stop();
    painter.kill('SIGKILL');
    x.stop();
  }
})();
