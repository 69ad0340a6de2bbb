// "deskhost service run" started from a terminal, following a stand-in logind on a private
// system bus: two sessions on two Xvfb displays (red and green), both of user nobody. The
// worker runs as nobody on the active session's display; switching the active session
// moves it to the other display while the page stays connected.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const lib = require('./lib');

const NOBODY = 65534;

let red;
let green;
let bus;
let logind;
let leader;
let locked;
const lateDisplays = [];  // X servers the tests bring up after their session's switch
let bare;
let closedDir;
let host;
let browser;
let dev;
let state;

// The host logs to agent.log in its data directory: a Host over the lines of that file.
function serviceHost(env, exe = lib.DESKHOST) {
  const h = Object.create(lib.Host.prototype);
  h.port = 8771;
  h.lines = [];
  h.times = [];  // when each line was read (within the 50 ms of the tail)
  h.waiters = [];
  h.proc = spawn(exe, ['service', 'run'], { env: { ...process.env, ...env }, stdio: 'ignore' });
  h.exited = new Promise((r) => h.proc.on('exit', (code, sig) => r({ code, sig })));
  let offset = 0;
  let buf = '';
  h.tail = setInterval(() => {
    let text = '';
    try {
      const fd = fs.openSync(path.join(state, 'agent.log'), 'r');
      const chunk = Buffer.alloc(1 << 20);
      let n;
      while ((n = fs.readSync(fd, chunk, 0, chunk.length, offset)) > 0) { text += chunk.toString('utf8', 0, n); offset += n; }
      fs.closeSync(fd);
    } catch { return; }
    buf += text;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      h.lines.push(line);
      h.times.push(Date.now());
      if (process.env.E2E_VERBOSE) process.stderr.write(`  host| ${line}\n`);
      h.waiters = h.waiters.filter((w) => !(w.re.test(line) && (w.resolve(line), true)));
    }
  }, 50);
  return h;
}

// Sends one line to the logind stand-in and waits for its answer.
function stub(cmd) {
  return new Promise((resolve, reject) => {
    logind.rl.once('line', (l) => (l === 'ok' ? resolve() : reject(new Error(`logind stand-in: ${l}`))));
    logind.proc.stdin.write(`${cmd}\n`);
  });
}

async function setRoot(display, colour) {
  execFileSync('xsetroot', ['-solid', colour], { env: { ...process.env, DISPLAY: display } });
}

async function pictureIs(want, timeoutMs, d = dev) {
  let seen = null;
  await host.until(async () => {
    seen = await lib.colourAt(d, 0.5, 0.5);
    return seen && want(seen);
  }, timeoutMs).catch((e) => { throw new Error(`picture colour ${JSON.stringify(seen)}: ${e.message}`); });
}
const isRed = (c) => c[0] > 200 && c[1] < 60 && c[2] < 60;
const isGreen = (c) => c[1] > 200 && c[0] < 60 && c[2] < 60;
const isBlue = (c) => c[2] > 200 && c[0] < 60 && c[1] < 60;
const isYellow = (c) => c[0] > 200 && c[1] > 200 && c[2] < 60;

// A display number no X server uses, from base up.
function freeDisplay(base) {
  let n = base + Math.floor(Math.random() * 100);
  while (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) n++;
  return n;
}

// An X server on display :n, up late (the session's login is slow), with its root in colour.
async function bringUp(n, colour) {
  lateDisplays.push(spawn('Xvfb', [`:${n}`, '-screen', '0', '640x480x24', '-nolisten', 'tcp', '-noreset'],
    { stdio: 'ignore' }));
  for (let i = 0; i < 100 && !fs.existsSync(`/tmp/.X11-unix/X${n}`); i++) await lib.sleep(50);
  await setRoot(`:${n}`, colour);
}

// When the page's connection became "connected", and when its first control message of
// type t came, on the page's clock.
async function arrival(d, t) {
  return d.page.evaluate((type) => {
    const i = window.dev.control.findIndex((m) => JSON.parse(m).t === type);
    const c = window.dev.states.indexOf('connected');
    return { connected: window.dev.stateAt[c], at: i < 0 ? null : window.dev.controlAt[i] };
  }, t);
}

function workerPids(from = 0) {
  return host.lines.slice(from).map((l) => /worker pid (\d+) started in session (\S+) as (\S+)/.exec(l)).filter(Boolean);
}

before(async () => {
  state = fs.mkdtempSync(path.join(os.tmpdir(), 'deskhost-service-'));
  red = await lib.startXvfb('640x480x24');
  green = await lib.startXvfb('640x480x24');
  await setRoot(red.display, '#ff0000');
  await setRoot(green.display, '#00ff00');

  const sock = path.join(state, 'system_bus');
  bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=unix:path=${sock}`], { stdio: 'ignore' });
  for (let i = 0; i < 100 && !fs.existsSync(sock); i++) await lib.sleep(50);
  process.env.DBUS_SYSTEM_BUS_ADDRESS = `unix:path=${sock}`;
  logind = { proc: spawn('/usr/bin/python3', [path.join(__dirname, 'logind_stub.py')], { stdio: ['pipe', 'pipe', 'inherit'] }) };
  logind.rl = readline.createInterface({ input: logind.proc.stdout });
  await new Promise((r) => logind.rl.once('line', r));
  // Session c1: the greeter on the red display, with logind's Display set. Session 2: the
  // green display, known only from its leader's environment.
  leader = spawn('sleep', ['600'], { env: { DISPLAY: green.display }, stdio: 'ignore' });
  await stub(`add c1 ${NOBODY} nobody greeter ${red.display} 1`);
  await stub(`add 2 ${NOBODY} nobody user - ${leader.pid}`);
  await stub('switch c1');

  // The settings as setup writes them, plus a flag this build does not know.
  fs.writeFileSync(path.join(state, 'agent-args.txt'), ['--listen', `${lib.HOST_ADDR}:8771`, '--turn-port', '0',
    '--frobnicate', '--capture', 'exec', '--capture-cmd', `"${lib.CAPTURE}" --idle-skip false`, '--fps', '30',
    '--bitrate', '2M', '--max-width', '640'].join('\r\n'), { mode: 0o600 });
  host = serviceHost({ STATE_DIRECTORY: state });
  await host.waitFor(/norvale-broker: broker signaling on/);
  await host.until(async () => {
    try { await fetch(host.url(), { method: 'GET' }); return true; } catch { return false; }
  });
  browser = await lib.launchBrowser();
  const page = await browser.newPage({ type: 'window' });
  await page.evaluate(lib.PAGE_CLIENT);
  dev = new lib.Device(page);
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (host) { await host.stop(); clearInterval(host.tail); }
  for (const p of [leader, ...lateDisplays, locked, bare, bus, logind && logind.proc]) if (p) try { p.kill('SIGKILL'); } catch { /* gone */ }
  for (const x of [red, green]) if (x) x.stop();
  if (state) fs.rmSync(state, { recursive: true, force: true });
  if (closedDir) fs.rmSync(closedDir, { recursive: true, force: true });
});

test('the worker runs in the active session as its user, and cannot read the agent arguments', async () => {
  assert.equal((await dev.connect(host, { device: 'svc-a', name: 'Alpha' }, { recordFrames: true })).status, 200);
  await dev.waitState('connected');
  await dev.waitOpen('control');
  await pictureIs(isRed, 20000);
  const [m] = workerPids();
  assert.equal(m[2], 'c1');
  assert.equal(m[3], 'nobody');
  // The worker is named by logind's session id, not by a number of the host's own.
  assert.ok(host.lines.some((l) => /norvale-broker: worker launched \(target=c1\)/.test(l)));
  const status = fs.readFileSync(`/proc/${m[1]}/status`, 'utf8');
  assert.match(status, new RegExp(`^Uid:\\s+${NOBODY}\\s+${NOBODY}\\s+${NOBODY}\\s+${NOBODY}$`, 'm'));
  assert.match(status, new RegExp(`^Gid:\\s+${NOBODY}\\s+${NOBODY}\\s+${NOBODY}\\s+${NOBODY}$`, 'm'));
  // With the worker's credentials the agent arguments (which may hold the token) stay closed.
  assert.throws(() => execFileSync('setpriv', [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', 'cat',
    path.join(state, 'agent-args.txt')], { stdio: 'pipe' }), /Permission denied/);
  assert.equal((fs.statSync(path.join(state, 'agent-args.txt')).mode & 0o777), 0o600);
  const log = fs.readFileSync(path.join(state, 'service.log'), 'utf8');
  assert.equal(log.split('\n').filter((l) => /agent args: unknown flag "--frobnicate" ignored/.test(l)).length, 1);
  assert.match(log, /\[diag\] broker supervise: initial console session c1: activeConsole=c1 sessions=2/);
  assert.match(log, /\[diag\] {3}id=c1 state=\S+ seat="seat0" user="nobody" class=greeter display=":\d+" <== activeConsole/);
});

test('switching the active session moves the worker to the other display; the page stays connected', async () => {
  const mark = host.lines.length;
  await dev.page.evaluate(() => { window.dev.control.length = 0; });
  const t0 = Date.now();
  await stub('switch 2');
  await host.waitFor(/active console session c1→2 → relaunch worker in new session/, 10000, mark);
  await dev.waitControl((msg) => msg.t === 'switching' && msg.on === true);
  await dev.waitControl((msg) => msg.t === 'switching' && msg.on === false, 20000);
  await pictureIs(isGreen, 20000);
  const ms = Date.now() - t0;
  console.log(`session switch to first picture of the new session: ${ms} ms`);
  assert.equal(await dev.state(), 'connected');
  const moved = workerPids(mark);
  assert.equal(moved.length, 1);
  assert.equal(moved[0][2], '2');
});

test('logind restarting: the watch reconnects, the worker and the page stay', async () => {
  const mark = host.lines.length;
  await stub('restart');
  await host.waitFor(/logind watch connected again|session-change logind owner changed/, 15000, mark);
  await host.waitFor(/session-change but console session unchanged \(2\); keeping worker/, 15000, mark);
  assert.equal(workerPids(mark).length, 0);
  assert.equal(await dev.state(), 'connected');
  await pictureIs(isGreen, 5000);
});

test('a session whose display comes up 7 s after the switch: tried again until the device decodes it', async () => {
  const mark = host.lines.length;
  const n = freeDisplay(600);
  const t0 = Date.now();
  await stub(`add 5 ${NOBODY} nobody user :${n} 1`);
  await stub('switch 5');
  await lib.sleep(7000);
  await bringUp(n, '#0000ff');
  await pictureIs(isBlue, Math.max(1000, 12000 - (Date.now() - t0)));
  console.log(`switch to a display 7 s late, to its first picture: ${Date.now() - t0} ms`);
  assert.ok(host.lines.slice(mark).some((l) => /worker relaunch failed: session 5: display :\d+ is not up; trying again in/.test(l)));
  const moved = workerPids(mark);
  assert.equal(moved[moved.length - 1][2], '5');
  assert.equal(await dev.state(), 'connected');
});

test('a session whose display never comes up: logged, retried, the old worker kept running', async () => {
  const mark = host.lines.length;
  await stub(`add 3 ${NOBODY} nobody user :4999 1`);
  await stub('switch 3');
  await host.waitFor(/session 3: display :4999 is not up/, 20000, mark);
  // Back to a good session: the worker follows again.
  await stub('switch c1');
  await pictureIs(isRed, 30000);
  assert.equal(await dev.state(), 'connected');
});

test('a move away and straight back: the worker already in that session is kept', async () => {
  const mark = host.lines.length;
  await dev.page.evaluate(() => { window.dev.control.length = 0; });
  await stub('switch 3');
  await host.waitFor(/session 3: display :4999 is not up/, 20000, mark);
  await dev.waitControl((msg) => msg.t === 'switching' && msg.on === true);
  await stub('switch c1');
  // The switch announced for session 3 is over: the page is told so.
  await dev.waitControl((msg) => msg.t === 'switching' && msg.on === false);
  await lib.sleep(3000);
  assert.equal(workerPids(mark).length, 0);
  await pictureIs(isRed, 5000);
  assert.equal(await dev.state(), 'connected');
});

test('a switch while a launch waits for its display: the worker ends in the active session', async () => {
  const mark = host.lines.length;
  const n = freeDisplay(700);
  await stub(`add 8 ${NOBODY} nobody user :${n} 1`);
  await stub('switch 8');
  // A worker runs (in session c1) while the relaunch for session 8 waits for its display; a
  // later row has none running, where the first device's own launch waits.
  // The launch for session 8 waits for its display; session 2 becomes the active one meanwhile,
  // and then the display of session 8 comes up, so that its launch succeeds for a stale target.
  await lib.sleep(1000);
  await stub('switch 2');
  await lib.sleep(1000);
  await bringUp(n, '#0000ff');
  await pictureIs(isGreen, 20000);
  await lib.sleep(2000);
  await pictureIs(isGreen, 1000);
  const moved = workerPids(mark);
  assert.ok(moved.length >= 1);
  assert.equal(moved[moved.length - 1][2], '2');
  assert.equal(moved[moved.length - 1][3], 'nobody');
  assert.equal(await dev.state(), 'connected');
});

test('the width a device chose holds for the worker of the next session', async () => {
  const width = async () => ((await lib.videoStats(dev)) || {}).frameWidth;
  await dev.send('control', JSON.stringify({ t: 'quality', maxWidth: 320 }));
  await host.until(async () => (await width()) === 320, 15000);
  const mark = host.lines.length;
  await stub('switch c1');
  await pictureIs(isRed, 20000);
  assert.equal(workerPids(mark).length, 1);
  // A few frames of the new worker: all at the chosen width, not its command line's 640.
  await lib.sleep(1500);
  assert.equal(await width(), 320);
  assert.equal(await dev.state(), 'connected');
});

test('a device that connects while the launch waits for its display: its role at once, and the switching notice', async () => {
  // The active session's display is not up yet (the moment before the greeter).
  const { n, mark } = await aloneInASessionWithoutDisplay('9', 800);
  const first = await lib.Device.open(browser);
  dev = first;
  try {
    await joinWhileTheLaunchWaits(first, n, mark);
  } finally {
    // Back to the greeter's session for the next case.
    await stub('switch c1');
  }
  await pictureIs(isRed, 20000);
});

// The last device leaves (and the worker with it), then session `id`, whose display :n
// (from base up) is not up yet, becomes the active one. Returns n and the log's mark.
async function aloneInASessionWithoutDisplay(id, base) {
  let mark = host.lines.length;
  await dev.close();
  await host.waitFor(/capture stopped: last client left/, 10000, mark);
  await dev.page.close().catch(() => {});
  const n = freeDisplay(base);
  mark = host.lines.length;
  await stub(`add ${id} ${NOBODY} nobody user :${n} 1`);
  await stub(`switch ${id}`);
  await host.waitFor(new RegExp(`active console session \\S+→${id} → relaunch worker`), 10000, mark);
  return { n, mark };
}

test('a switch while the first device\'s launch waits for its display: the worker ends in the active session', async () => {
  const { n, mark } = await aloneInASessionWithoutDisplay('10', 1000);
  dev = await lib.Device.open(browser);
  try {
    assert.equal((await dev.connect(host, { device: 'svc-e', name: 'Epsilon' })).status, 200);
    await dev.waitState('connected');
    // No worker runs: the device's launch for session 10 waits for its display, session 2
    // becomes the active one meanwhile, and then the display of session 10 comes up, so that
    // the launch succeeds for a session that is no longer the active one.
    await host.waitFor(/launching worker in session 10/, 10000, mark);
    await stub('switch 2');
    await lib.sleep(1000);
    await bringUp(n, '#0000ff');
    await pictureIs(isGreen, 20000);
    await lib.sleep(2000);
    await pictureIs(isGreen, 1000);
    const moved = workerPids(mark);
    assert.equal(moved[moved.length - 1][2], '2');
    assert.equal(moved[moved.length - 1][3], 'nobody');
  } finally {
    await stub('switch c1');
  }
  await pictureIs(isRed, 20000);
});

async function joinWhileTheLaunchWaits(first, n, mark) {
  assert.equal((await first.connect(host, { device: 'svc-c', name: 'Gamma' })).status, 200);
  await first.waitState('connected');
  await first.waitControl((m) => m.t === 'role' && m.role === 'controller', 15000);
  // The launch waits 5 s for the display: a role that came that late waited for it (the
  // margin is for a loaded machine; the role comes within milliseconds).
  const early = await arrival(first, 'role');
  assert.ok(early.at - early.connected < 3000, `role ${early.at - early.connected} ms after the connection`);
  // The launch waits up to 5 s for the display, then is tried again; the device's connection
  // does not wait for it.
  const failed = /worker start failed: session 9: display :\d+ is not up; trying again in 1s/;
  await host.waitFor(failed, 15000, mark);
  const failedAt = host.times[host.lines.findIndex((l, i) => i >= mark && failed.test(l))];
  const role = await arrival(first, 'role');
  console.log(`role ${role.at - role.connected} ms after the connection; the launch's first wait ended ` +
    `${failedAt - role.connected} ms after it`);
  assert.ok(role.at < failedAt - 2000, `role at ${role.at}, the launch's wait ended at ${failedAt}`);
  await first.waitControl((m) => m.t === 'switching' && m.on === true, 5000);
  // A second device joins while the launch still waits: its role at once, and the notice.
  const second = await lib.Device.open(browser);
  assert.equal((await second.connect(host, { device: 'svc-d', name: 'Delta' })).status, 200);
  await second.waitState('connected');
  await second.waitControl((m) => m.t === 'role' && m.clients === 2, 5000);
  await second.waitControl((m) => m.t === 'switching' && m.on === true, 1000);
  const role2 = await arrival(second, 'role');
  console.log(`second device: role ${role2.at - role2.connected} ms after the connection`);
  assert.ok(!host.lines.slice(mark).some((l) => /worker pid \d+ started/.test(l)), 'a worker started without a display');
  // The display comes up: the worker follows, the notice ends, both decode it.
  await bringUp(n, '#0000ff');
  await pictureIs(isBlue, 20000, first);
  await pictureIs(isBlue, 5000, second);
  for (const d of [first, second]) await d.waitControl((m) => m.t === 'switching' && m.on === false, 5000);
  assert.equal(workerPids(mark).length, 1);
  assert.equal(workerPids(mark)[0][2], '9');
  await second.close().catch(() => {});
  await second.page.close().catch(() => {});
}

test('a display that wants a cookie and a session leader without XAUTHORITY: the worker finds the server\'s file', async () => {
  // The X server's cookie file is root's, in a folder nobody cannot enter, and named only on
  // its command line; the session's leader has no environment at all.
  const display = `:${freeDisplay(900)}`;
  const cookie = path.join(state, 'locked.auth');
  execFileSync('xauth', ['-f', cookie, 'add', display, '.', crypto.randomBytes(16).toString('hex')]);
  locked = spawn('Xvfb', [display, '-auth', cookie, '-screen', '0', '640x480x24', '-nolisten', 'tcp', '-noreset'],
    { stdio: 'ignore' });
  for (let i = 0; i < 100 && !fs.existsSync(`/tmp/.X11-unix/X${display.slice(1)}`); i++) await lib.sleep(50);
  execFileSync('xsetroot', ['-solid', '#ffff00'], { env: { ...process.env, DISPLAY: display, XAUTHORITY: cookie } });
  // Without the cookie the session's user is turned away.
  assert.throws(() => execFileSync('setpriv', [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', 'env', '-i',
    `DISPLAY=${display}`, 'xdpyinfo'], { stdio: 'pipe' }));
  bare = spawn('env', ['-i', 'sleep', '600'], { stdio: 'ignore' });
  const mark = host.lines.length;
  await stub(`add k1 ${NOBODY} nobody user ${display} ${bare.pid}`);
  await stub('switch k1');
  try {
    await pictureIs(isYellow, 20000);
    const moved = workerPids(mark);
    assert.equal(moved[moved.length - 1][2], 'k1');
    assert.equal(moved[moved.length - 1][3], 'nobody');
  } finally {
    await stub('switch c1');
  }
  await pictureIs(isRed, 20000);
  assert.equal(await dev.state(), 'connected');
});

test('a worker the session user cannot run: one error line and a notice, not a loop', async () => {
  await dev.close().catch(() => {});
  await host.stop();
  clearInterval(host.tail);
  // The host's program in a folder only root may enter, as a clone under /root would be.
  closedDir = fs.mkdtempSync(path.join(os.tmpdir(), 'deskhost-closed-'));
  const exe = path.join(closedDir, 'deskhost');
  fs.copyFileSync(lib.DESKHOST, exe);
  fs.chmodSync(exe, 0o755);
  fs.rmSync(path.join(state, 'agent.log'), { force: true });
  host = serviceHost({ STATE_DIRECTORY: state }, exe);
  await host.waitFor(/norvale-broker: broker signaling on/);
  await host.until(async () => {
    try { await fetch(host.url(), { method: 'GET' }); return true; } catch { return false; }
  });
  const other = await lib.Device.open(browser);
  assert.equal((await other.connect(host, { device: 'svc-b', name: 'Beta' })).status, 200);
  await other.waitControl((msg) => msg.t === 'switching' && msg.on === true && msg.reason === 'worker_failed', 20000);
  await lib.sleep(3000);
  const failed = host.lines.filter((l) => /worker could not start in session c1 as nobody: .*Permission denied/.test(l));
  assert.equal(failed.length, 1, failed.join('\n'));
  assert.equal(workerPids().length, 0);
  await other.page.close().catch(() => {});
});

test('a host that starts while no session is active: the device is told, and the worker starts in the session that becomes active', async () => {
  await host.stop();
  clearInterval(host.tail);
  // A text console before any login: seat0 has no active session.
  await stub('switch -');
  fs.rmSync(path.join(state, 'agent.log'), { force: true });
  host = serviceHost({ STATE_DIRECTORY: state });
  await host.waitFor(/norvale-broker: broker signaling on/);
  await host.until(async () => {
    try { await fetch(host.url(), { method: 'GET' }); return true; } catch { return false; }
  });
  dev = await lib.Device.open(browser);
  assert.equal((await dev.connect(host, { device: 'svc-f', name: 'Zeta' })).status, 200);
  await dev.waitState('connected');
  await dev.waitControl((m) => m.t === 'role' && m.role === 'controller', 5000);
  await host.waitFor(/worker start failed: no active console session; trying again in 1s/, 10000);
  await dev.waitControl((m) => m.t === 'switching' && m.on === true, 5000);
  assert.equal(workerPids().length, 0);
  await stub('switch c1');
  await pictureIs(isRed, 20000);
  await dev.waitControl((m) => m.t === 'switching' && m.on === false, 5000);
  const moved = workerPids();
  assert.equal(moved.length, 1);
  assert.equal(moved[0][2], 'c1');
  assert.equal(await dev.state(), 'connected');
});
