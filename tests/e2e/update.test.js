// The updater seen from browser devices: the test build of deskhost (it trusts the tests'
// update key) with NORVALE_HOST_APP=1 checks a signed manifest served inside the test's
// namespace; the controller's request moves "hostupdate" through downloading and
// installing, a viewer's is refused. The installer is a script that records what it was
// given and then hangs, so the watchdog reports the failure.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { Host, Device, launchBrowser, HOST_ADDR } = require('./lib');

// The private half of the key the test build trusts (tests/support/update_signing.h).
const SEED = Buffer.from('ioG+66umZAt8+SwYX4zMM1zSXXec5d/q0dTef1B9tRM=', 'base64');
const KEY = crypto.createPrivateKey({
  key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), SEED]),
  format: 'der',
  type: 'pkcs8',
});
const sign = (text) => crypto.sign(null, Buffer.from(text), KEY).toString('base64');

const PKG_NAME = 'norvale-deskhost_1.0.83_amd64.deb';
const PKG = Buffer.alloc(256 * 1024, 'norvale');
const SERVER = `http://${HOST_ADDR}:8790`;

let server;
let files = {};
let host;
let browser;
let dir;

function publish(version, notes) {
  const manifest = JSON.stringify({
    schema: 1,
    platforms: {
      'linux-amd64': {
        version, url: PKG_NAME, size: PKG.length, notes,
        sha256: crypto.createHash('sha256').update(PKG).digest('hex'),
      },
    },
  });
  files['/host/update.json'] = manifest;
  files['/host/update.json.sig'] = `${sign(manifest)}\n`;
  files[`/host/${PKG_NAME}`] = PKG;
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'deskhost-update-'));
  server = http.createServer((req, res) => {
    const body = files[req.url];
    res.writeHead(body === undefined ? 404 : 200);
    res.end(body);
  });
  await new Promise((r) => server.listen(8790, HOST_ADDR, r));
  publish('1.0.83', { en: 'Sharper text <b>' });
  const installer = path.join(dir, 'installer.sh');
  fs.writeFileSync(installer,
    `#!/bin/sh\necho $$ > "${dir}/installer.pid"\nsha256sum "$1" > "${dir}/sum"; mv "${dir}/sum" "${dir}/installed"\nexec sleep 60\n`,
    { mode: 0o755 });
  // The stand-in capture child keeps the sessions supplied with video.
  host = new Host(['--update-url', `${SERVER}/host/update.json`, '--capture', 'exec', '--capture-cmd',
    process.env.TEST_CAPTURE || path.resolve(__dirname, '../../build/tests/host/test_capture'), '--fps', '15'], {
    NORVALE_HOST_APP: '1',
    // The session timing divided by 4 (much more would make the devices' connections
    // look silent); the updater's by 20: first check after 3 s, installer watchdog 9 s.
    NORVALE_TEST_TIMESCALE: '4',
    NORVALE_TEST_UPDATE_TIMESCALE: '20',
    NORVALE_TEST_UPDATE_DIR: dir,
    NORVALE_TEST_INSTALLER: installer,
  });
  await host.ready();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (host) await host.stop();
  const pidFile = path.join(dir, 'installer.pid');
  if (fs.existsSync(pidFile)) {
    try { process.kill(Number(fs.readFileSync(pidFile, 'utf8')), 'SIGKILL'); } catch { /* already gone */ }
  }
  if (server) server.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

const states = (msgs) => msgs.map((m) => JSON.parse(m)).filter((m) => m.t === 'hostupdate');

test('the controller installs the signed release; a viewer cannot', async () => {
  await host.waitFor(/norvale-webrtc-host: \[update\] 1\.0\.83 available \(running 1\.0\.82\)/, 40000);
  const viewer = await Device.open(browser);
  assert.equal((await viewer.connect(host, { device: 'view-1', name: 'Viewer' })).status, 200);
  await viewer.waitState('connected');
  await viewer.waitOpen('control');
  const ctl = await Device.open(browser);
  assert.equal((await ctl.connect(host, { device: 'ctl-1', name: 'Ctl' })).status, 200);
  await ctl.waitState('connected');
  await ctl.waitOpen('control');
  const announced = { t: 'hostupdate', current: '1.0.82', state: 'available', latest: '1.0.83',
    notes: { en: 'Sharper text <b>' } };
  assert.deepEqual(await viewer.waitControl((m) => m.t === 'hostupdate'), announced);
  assert.deepEqual(await ctl.waitControl((m) => m.t === 'hostupdate'), announced);
  // The later device is in control.
  await ctl.waitControl((m) => m.t === 'role' && m.role === 'controller');

  await viewer.send('control', JSON.stringify({ t: 'update', v: '1.0.83' }));
  await host.waitFor(/\[Viewer·view\] \[update\] request for "1\.0\.83" ignored: view-only/);
  await ctl.send('control', JSON.stringify({ t: 'update', v: '1.0.84' }));
  await host.waitFor(/\[Ctl·ctl-\] \[update\] request for "1\.0\.84" ignored: not the available update/);
  assert.deepEqual(states(await viewer.control()).map((m) => m.state), ['available']);

  await ctl.send('control', JSON.stringify({ t: 'update', v: '1.0.83' }));
  await host.waitFor(/\[update\] installing 1\.0\.83 \(requested by a device\)/);
  await host.waitFor(/\[update\] installer for 1\.0\.83 started \(pid \d+, log .*update-setup\.log\)/);
  // Only the complete, verified package reaches the installer.
  const want = crypto.createHash('sha256').update(PKG).digest('hex');
  await host.until(async () => fs.existsSync(path.join(dir, 'installed')));
  assert.equal(fs.readFileSync(path.join(dir, 'installed'), 'utf8').trim(),
    `${want}  ${path.join(dir, 'updates', PKG_NAME)}`);
  assert.deepEqual(fs.readdirSync(path.join(dir, 'updates')), [PKG_NAME]);

  // The installer never finishes: the watchdog reports it to every device.
  const failed = await viewer.waitControl((m) => m.t === 'hostupdate' && m.state === 'failed', 70000);
  assert.equal(failed.error, 'the installer did not finish; see the update log');
  for (const d of [viewer, ctl]) {
    assert.deepEqual(states(await d.control()).map((m) => m.state),
      ['available', 'downloading', 'installing', 'failed']);
  }
  await host.waitFor(/\[update\] the installer did not finish; see the update log/);
});

test('update check from the command line sees the same release', async () => {
  // Asynchronous: the manifest server runs in this process.
  const r = await new Promise((resolve) => {
    execFile(process.env.DESKHOST, ['update', 'check', '--url', `${SERVER}/host/update.json`],
      { encoding: 'utf8', timeout: 30000 }, (err, stdout, stderr) => resolve({ err, stdout, stderr }));
  });
  assert.equal(r.err, null, r.stderr);
  assert.equal(r.stdout, '{"current":"1.0.82","platform":"linux-amd64","latest":"1.0.83",' +
    `"notes":{"en":"Sharper text \\u003cb\\u003e"},"size":${PKG.length},"available":true}\n`);
});
