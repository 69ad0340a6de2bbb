// The offer endpoint under abuse: 1000 requests with a wrong token or a malformed body,
// and the host's resident memory before and after (a steady host stays within 5 %).
//   tests/e2e/netns.sh node bench/offer_abuse.js [requests]
'use strict';
const fs = require('node:fs');
const lib = require('../tests/e2e/lib');

const n = Number(process.argv[2] || 1000);
// Optional: only the body kinds listed (indexes into bodies, comma-separated).
const only = process.argv[3] ? process.argv[3].split(',').map(Number) : null;

// Resident memory (KiB), threads and open descriptors of a process.
function usage(pid) {
  const st = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const num = (re) => Number((re.exec(st) || [0, 0])[1]);
  return { rss: num(/VmRSS:\s+(\d+) kB/), threads: num(/Threads:\s+(\d+)/), fds: fs.readdirSync(`/proc/${pid}/fd`).length };
}

const bodies = [
  (i) => ({ sdp: 'v=0', token: `wrong-${i}`, device: `abuse-${i}` }),
  () => '{"sdp":',
  () => '[]',
  () => `{"sdp":"v=0","token":"${'x'.repeat(60000)}"}`,
  () => `{"sdp":"v=0","features":[${'['.repeat(100)}${']'.repeat(100)}]}`,
  (i) => ({ sdp: 'v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n'.repeat(50), token: 'right', device: `dev-${i % 7}` }),
];

const pick = (i) => (only ? bodies[only[i % only.length]] : bodies[i % bodies.length])(i);
const post = (host, b) => (typeof b === 'string' ? lib.postOffer(host, null, b) : lib.postOffer(host, b));

(async () => {
  const host = new lib.Host(['--token', 'right', '--capture', 'exec', '--capture-cmd', '/bin/false']);
  try {
    await host.ready();
    // Warm up: the first requests grow pools and caches that then stay.
    for (let i = 0; i < 100; i++) await post(host, pick(i));
    const before = usage(host.proc.pid);
    const statuses = {};
    const t0 = Date.now();
    for (let i = 0; i < n; i++) {
      const r = await post(host, pick(i));
      statuses[r.status] = (statuses[r.status] || 0) + 1;
    }
    const secs = (Date.now() - t0) / 1000;
    await lib.sleep(1000);
    const after = usage(host.proc.pid);
    console.log(`${n} abusive offers in ${secs.toFixed(1)} s, statuses ${JSON.stringify(statuses)}`);
    console.log(`resident memory: ${before.rss} KiB before, ${after.rss} KiB after (ratio ${(after.rss / before.rss).toFixed(3)}; goal <= 1.05); threads ${before.threads} → ${after.threads}; descriptors ${before.fds} → ${after.fds}`);
    if (host.proc.exitCode !== null) console.log('the host exited!');
  } finally {
    await host.stop();
  }
})();
