// The signalling server against clients that never stop sending: four clients, each in
// another part of a request (a body the server does not take, an offer of endless length,
// headers without end), reconnecting whenever they are cut, for a while; the host's
// resident memory, how long a connection lasted at most, and a browser's offer answered
// meanwhile. DESKHOST=<another build>/host/deskhost measures another build.
//   tests/e2e/netns.sh node bench/http_flood.js [seconds] [kinds, e.g. 0,2]
'use strict';
const fs = require('node:fs');
const net = require('node:net');
const lib = require('../tests/e2e/lib');

const seconds = Number(process.argv[2] || 20);

function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

const endless = 'Content-Length: 1000000000000\r\n\r\n';
const allKinds = [
  { name: 'PUT on the offer path', head: `PUT /api/v1/webrtc/offer HTTP/1.1\r\nHost: ${lib.HOST_ADDR}\r\n${endless}`, fill: 'x' },
  { name: 'POST to another path', head: `POST /debug/relaunch HTTP/1.1\r\nHost: ${lib.HOST_ADDR}\r\n${endless}`, fill: 'x' },
  { name: 'an offer of endless length', head: `POST /api/v1/webrtc/offer HTTP/1.1\r\nHost: ${lib.HOST_ADDR}\r\n${endless}`, fill: 'x' },
  { name: 'headers without end', head: 'POST /api/v1/webrtc/offer HTTP/1.1\r\n', fill: 'X-A: b\r\n' },
];
const kinds = process.argv[3] ? process.argv[3].split(',').map((i) => allKinds[Number(i)]) : allKinds;

// One connection: the head, then the filler as fast as the server takes it, until the
// server closes or `until`. Resolves with how long it lasted, the bytes sent and the first
// status line the server sent.
function oneConnection(port, kind, until) {
  return new Promise((resolve) => {
    const t0 = Date.now();
    const block = Buffer.from(kind.fill.repeat(Math.ceil(65536 / kind.fill.length)));
    let sent = 0;
    let reply = '';
    let done = false;
    const s = net.connect(port, lib.HOST_ADDR);
    const finish = () => {
      if (done) return;
      done = true;
      s.destroy();
      resolve({ ms: Date.now() - t0, sent, status: reply.split('\r\n')[0], cut: Date.now() < until });
    };
    const pump = () => {
      while (!done && Date.now() < until) {
        sent += block.length;
        if (!s.write(block)) return;
      }
      if (Date.now() >= until) finish();
    };
    s.on('connect', () => { s.write(kind.head); pump(); });
    s.on('drain', pump);
    s.on('data', (d) => { if (reply.length < 200) reply += d.toString('latin1'); });
    s.on('error', finish);
    s.on('close', finish);
    s.on('end', () => {});
  });
}

async function client(port, kind, until) {
  const out = { name: kind.name, connections: 0, maxMs: 0, sent: 0, statuses: new Set(), uncut: 0 };
  while (Date.now() < until) {
    const r = await oneConnection(port, kind, until);
    out.connections++;
    out.sent += r.sent;
    if (r.cut) out.maxMs = Math.max(out.maxMs, r.ms);
    else out.uncut++;
    out.statuses.add(r.status || '(none)');
  }
  return out;
}

(async () => {
  const host = new lib.Host(['--token', 'flood', '--capture', 'exec', '--capture-cmd', '/bin/false']);
  const browser = await lib.launchBrowser();
  try {
    await host.ready();
    const pid = host.proc.pid;
    // Warm up: the first offer brings up the WebRTC engine, whose memory then stays.
    const w = await lib.Device.open(browser);
    await w.connect(host, { token: 'flood', device: 'flood-0', name: 'Warm-up' });
    await lib.sleep(2000);
    const before = rssKiB(pid);
    let peak = before;
    const sampler = setInterval(() => { peak = Math.max(peak, rssKiB(pid)); }, 200);
    const until = Date.now() + seconds * 1000;
    const clients = kinds.map((k) => client(host.port, k, until));
    // A device's offer in the middle of it.
    await lib.sleep((seconds * 1000) / 2);
    const d = await lib.Device.open(browser);
    const t = Date.now();
    const r = await d.connect(host, { token: 'flood', device: 'flood-1', name: 'Flood' });
    const offerMs = Date.now() - t;
    const results = await Promise.all(clients);
    clearInterval(sampler);
    await lib.sleep(1000);
    const after = rssKiB(pid);
    console.log(`${kinds.length} clients sending without end for ${seconds} s`);
    for (const c of results) {
      console.log(`  ${c.name}: ${c.connections} connections, ${(c.sent / 1e6).toFixed(0)} MB sent, longest ${c.maxMs} ms` +
        ` (goal <= 6000), ${c.uncut} still open at the end; replies ${[...c.statuses].join(', ')}`);
    }
    console.log(`  a browser's offer meanwhile: status ${r.status} in ${offerMs} ms (the host waits for ICE gathering)`);
    console.log(`  host resident memory: ${before} KiB before, peak ${peak} KiB (+${((peak - before) / 1024).toFixed(1)} MiB;` +
      ` goal < 50 MiB), ${after} KiB after`);
    if (host.proc.exitCode !== null) console.log('the host exited!');
  } finally {
    await browser.close().catch(() => {});
    await host.stop();
  }
})();
