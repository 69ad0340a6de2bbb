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

// The three programs' help and version, as the README gives them: exit status 0, the usage
// on the program's usual stream, and nothing tried on a display or a sound server (none is
// reachable here).
test('--help, -help and --version of the three programs touch no display or sound server', () => {
  const lib = require('./lib');
  const nowhere = { DISPLAY: ':4094', PULSE_SERVER: 'unix:/nonexistent/pulse', XAUTHORITY: '/nonexistent' };
  const programs = [
    { name: 'deskhost', exe: process.env.DESKHOST || DESKHOST, usage: /^Usage of .*deskhost:\n/, stream: 'stderr' },
    { name: 'norvale-capture', exe: lib.CAPTURE, usage: /^Usage: norvale-capture /, stream: 'stdout' },
    { name: 'norvale-audio', exe: lib.AUDIO, usage: /^Usage: norvale-audio\n/, stream: 'stdout' },
  ];
  for (const p of programs) {
    for (const flag of ['--help', '-help']) {
      const r = spawnSync(p.exe, [flag], { env: { ...process.env, ...nowhere }, encoding: 'utf8', timeout: 5000 });
      assert.equal(r.status, 0, `${p.name} ${flag}: ${r.stderr}`);
      assert.match(r[p.stream], p.usage, `${p.name} ${flag}`);
      const other = p.stream === 'stdout' ? r.stderr : r.stdout;
      assert.equal(other, '', `${p.name} ${flag} writes nothing else`);
    }
    const v = spawnSync(p.exe, ['--version'], { env: { ...process.env, ...nowhere }, encoding: 'utf8', timeout: 5000 });
    assert.equal(v.status, 0, p.name);
    assert.equal(v.stdout, `${p.name} 1.0.82\n`);
    assert.equal(v.stderr, '');
  }
  // Without a DISPLAY at all, too.
  const env = { ...process.env };
  delete env.DISPLAY;
  const r = spawnSync(lib.CAPTURE, ['--help'], { env, encoding: 'utf8', timeout: 5000 });
  assert.equal(r.status, 0);
  assert.match(r.stdout, /^Usage: norvale-capture /);
  assert.equal(r.stderr, '');
});

// What the README tells a person about files agrees with the programs and scripts.
test('the README\'s data directory is the one the run script, the host and the package use', () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const root = path.resolve(__dirname, '../..');
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const run = fs.readFileSync(path.join(root, 'scripts/run.sh'), 'utf8');
  const unit = fs.readFileSync(path.join(root, 'packaging/NorvaleWebRTCHost.service'), 'utf8');
  const dataDir = fs.readFileSync(path.join(root, 'host/app/data_dir.cpp'), 'utf8');
  const dir = '/var/lib/norvale/webrtc-host';
  assert.match(readme, /signalling token \(kept in\s+`\/var\/lib\/norvale\/webrtc-host\/token`/);
  assert.ok(run.includes(`state=\${STATE_DIRECTORY:-${dir}}`), 'run.sh keeps the token in the data directory');
  assert.match(unit, /^StateDirectory=norvale\/webrtc-host$/m);
  assert.ok(dataDir.includes(`"${dir}"`), 'the host\'s data directory');
  // Any other folder under /var/lib the README names is only the one earlier versions used.
  for (const m of readme.matchAll(/\/var\/lib\/[\w./-]+/g)) {
    if (!m[0].startsWith(dir)) assert.match(readme.slice(m.index - 80, m.index), /earlier versions kept/, m[0]);
  }
  // The README's commands for help name the programs' real paths in the build.
  for (const cmd of ['build/host/deskhost --help', 'build/capture/norvale-capture --help', 'build/audio/norvale-audio --help'])
    assert.ok(readme.includes(cmd), cmd);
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
