// What an attacker on the same network can make the host hold without the token, measured
// against the real host:
//  - the TURN relay with 256 connections that never send a byte (32 from each of eight
//    addresses, the most one address may hold), then a real client: how long until it has
//    an allocation;
//  - 1,000 offers with a wrong token, each with a client value of about 1 MiB: how much the
//    host's log grows.
// Run inside a network namespace of its own:
//   tests/e2e/netns.sh node bench/lan_abuse.js [idle connections] [offers]
'use strict';
const net = require('node:net');
const { execFileSync } = require('node:child_process');
const lib = require('../tests/e2e/lib');
const { TurnClient } = require('../tests/e2e/turn_client');

const idle = Number(process.argv[2] || 256);
const offers = Number(process.argv[3] || 1000);
const TOKEN = 'lan-abuse';
const TURN_PORT = 3478;

// Addresses of the attacker's side of the veth pair, each holding up to 32 connections.
function attackerAddresses(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const a = `198.18.0.${101 + i}`;
    try {
      execFileSync('ip', ['addr', 'add', `${a}/24`, 'dev', 'nvh1'], { stdio: 'ignore' });
    } catch { /* already there */ }
    out.push(a);
  }
  return out;
}

function openIdle(localAddress) {
  return new Promise((resolve) => {
    const s = net.connect({ host: lib.HOST_ADDR, port: TURN_PORT, localAddress });
    s.on('error', () => {});
    s.once('connect', () => resolve(s));
    setTimeout(() => resolve(s), 2000).unref();
  });
}

async function relayUnderIdleConnections(host) {
  const addrs = attackerAddresses(Math.ceil(idle / 32));
  const socks = [];
  for (let i = 0; i < idle; i++) socks.push(await openIdle(addrs[Math.floor(i / 32)]));
  await lib.sleep(200);
  const t0 = Date.now();
  let ms = -1;
  let err = '';
  while (Date.now() - t0 < 20000) {
    try {
      const c = await TurnClient.connect(lib.HOST_ADDR, TURN_PORT, 'norvale', TOKEN);
      await Promise.race([c.allocate(), lib.sleep(3000).then(() => { throw new Error('no answer in 3 s'); })]);
      ms = Date.now() - t0;
      c.sock.destroy();
      break;
    } catch (e) {
      err = e.message;
      await lib.sleep(100);
    }
  }
  const open = socks.filter((s) => !s.destroyed && s.readyState === 'open').length;
  for (const s of socks) s.destroy();
  console.log(`relay: ${idle} idle connections from ${addrs.length} addresses; a real client allocated after ` +
    (ms < 0 ? `no answer in 20 s (${err})` : `${ms} ms`) + `; idle connections still open then: ${open}`);
}

function logBytes(host) { return host.lines.reduce((n, l) => n + Buffer.byteLength(l) + 1, 0); }

async function wrongTokenOffers(host) {
  // Non-ASCII characters, which JSON escaping would write as six bytes each.
  const client = 'é'.repeat(500 * 1024);
  const body = JSON.stringify({ sdp: 'v=0', token: 'wrong', client });
  const before = logBytes(host);
  const t0 = Date.now();
  const statuses = new Map();
  for (let i = 0; i < offers; i++) {
    const r = await fetch(host.url(), { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body });
    await r.arrayBuffer();
    statuses.set(r.status, (statuses.get(r.status) || 0) + 1);
  }
  await lib.sleep(500);
  const grown = logBytes(host) - before;
  console.log(`log: ${offers} offers with a wrong token and a ${(Buffer.byteLength(body) / 1048576).toFixed(2)} MiB ` +
    `body in ${((Date.now() - t0) / 1000).toFixed(1)} s grew the log by ${grown} bytes ` +
    `(${(grown / 1048576).toFixed(3)} MiB); answers ${[...statuses].map(([s, n]) => `${n}×${s}`).join(', ')}`);
}

(async () => {
  const host = new lib.Host(['--token', TOKEN, '--turn-port', String(TURN_PORT), '--capture', 'exec',
    '--capture-cmd', '/bin/false']);
  try {
    await host.ready();
    await host.waitFor(/norvale-turn: relay on tcp:/, 10000);
    await relayUnderIdleConnections(host);
    await wrongTokenOffers(host);
  } finally {
    host.proc.kill('SIGTERM');
    await host.exited;
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
