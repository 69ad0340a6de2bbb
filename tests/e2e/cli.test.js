// The deskhost command line: modes, flags, environment and start-up failures.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { Host, postOffer } = require('./lib');

const DESKHOST = require('./lib').DESKHOST || process.env.DESKHOST;

function run(args, env = {}) {
  return spawnSync(process.env.DESKHOST || require('node:path').resolve(__dirname, '../../build/host/deskhost'), args,
    { env: { ...process.env, ...env }, encoding: 'utf8', timeout: 20000 });
}

test('help, bad flags, the broker, worker, service and update usage', () => {
  const help = run(['-help']);
  assert.equal(help.status, 0);
  assert.match(help.stderr, /^Usage of .*deskhost:\n/);
  assert.match(help.stderr, /  -max-clients int\n    \tmaximum number of devices connected at the same time \(they share one capture; 0 = unlimited\) \(default 4\)\n/);
  const bad = run(['--fps=fast']);
  assert.equal(bad.status, 2);
  assert.match(bad.stderr, /^invalid value "fast" for flag -fps: parse error\nUsage of /);
  const service = run(['service', '--help']);
  assert.equal(service.status, 2);
  assert.match(service.stdout, /^usage: deskhost service install\|uninstall\|start\|stop\|status\|run \[agent flags\.\.\.\]\n/);
  const update = run(['update', '--help']);
  assert.equal(update.status, 2);
  assert.equal(update.stderr, 'usage: update check [--url URL] | update download --dir DIR [--url URL]\n');
  const worker = run(['worker', '--help']);
  assert.equal(worker.status, 0);
  assert.match(worker.stderr, /^Usage of worker:\n/);
  assert.match(worker.stderr, /  -audio-out-handle uint\n    \tinherited pipe handle for a dedicated audio channel \(0 = share the main stdout pipe\)\n/);
  assert.match(worker.stderr, /  -token string\n    \t\(ignored by worker\)\n/);
  const broker = run(['broker', '-h']);
  assert.equal(broker.status, 0);
  assert.match(broker.stderr, /^Usage of broker:\n/);
  assert.doesNotMatch(broker.stderr, /capture-audio/);
  for (const mode of ['worker', 'broker']) {
    const r = run([mode, '--fps=fast']);
    assert.equal(r.status, 2, mode);
    assert.match(r.stderr, new RegExp(`^invalid value "fast" for flag -fps: parse error\nUsage of ${mode}:`));
  }
});

test('token from the environment unless given; cc normalised; version logged', async () => {
  const host = new Host(['--cc', 'GCC'], { NORVALE_HOST_TOKEN: 'from-env' });
  try {
    await host.ready();
    await host.waitFor(/norvale-webrtc-host: unknown --cc "GCC", using "off"/);
    await host.waitFor(/norvale-webrtc-host: version 1\.0\.82/);
    await host.waitFor(/signaling on http:\/\/198\.18\.0\.1:8771\/api\/v1\/webrtc\/offer \(token=true\)/);
    assert.equal((await postOffer(host, { sdp: 'v=0', token: 'nope' })).status, 403);
  } finally {
    assert.equal((await host.stop()).code, 0);
  }
  const open = new Host(['--token=', '--cc', 'gcc'], { NORVALE_HOST_TOKEN: 'from-env' });
  try {
    await open.ready();
    await open.waitFor(/\(token=false\)/);
    assert.ok(!open.has(/unknown --cc|not available/), open.lines.join('\n'));
  } finally {
    await open.stop();
  }
});

test('a listen address that cannot be bound ends the host with status 1', async () => {
  const first = new Host();
  await first.ready();
  const second = new Host();
  const r = await second.exited;
  await first.stop();
  assert.equal(r.code, 1);
  assert.ok(second.has(/norvale-webrtc-host: HTTP server: listen tcp 198\.18\.0\.1:8771: bind: /), second.lines.join('\n'));
});
