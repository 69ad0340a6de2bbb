// The broker mode with its real worker child: norvale-capture on an Xvfb desktop,
// norvale-audio on a PulseAudio null sink, headless Chromium as the device. Picture, sound,
// input and clipboard through the worker; a killed worker; a manual relaunch; a stopped
// worker behind a device's input, and at shutdown.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const lib = require('./lib');

let desk;
let pulse;
let client;
let host;
let browser;
let dev;
const TOKEN = 'e2e-broker';

// Process ids of the workers the broker started, in order.
function workerPids() {
  return host.lines.map((l) => /norvale-worker: starting pid=(\d+)/.exec(l)).filter(Boolean).map((m) => Number(m[1]));
}

async function decodedStats(d) {
  return d.page.evaluate(async () => {
    let out = null;
    (await window.dev.pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') out = { framesDecoded: s.framesDecoded, keyFramesDecoded: s.keyFramesDecoded };
    });
    return out || { framesDecoded: 0, keyFramesDecoded: 0 };
  });
}

// RTP timestamps of the frames the page received never go backwards (32-bit wrap aside).
async function assertOneTimeline(d) {
  const ts = await d.page.evaluate(() => window.dev.frameTs.slice());
  for (let i = 1; i < ts.length; i++) {
    const step = (ts[i] - ts[i - 1] + 2 ** 32) % 2 ** 32;
    assert.ok(step < 2 ** 31, `frame timestamp went back from ${ts[i - 1]} to ${ts[i]}`);
  }
  return ts.length;
}

before(async () => {
  desk = await lib.desktopSession({ audio: true, mode: 'broker', host: ['--token', TOKEN, '--capture', 'exec', '--capture-cmd',
    `${lib.CAPTURE} --idle-skip false`, '--audio-cmd', lib.AUDIO, '--fps', '30', '--max-width', '1280', '--bitrate', '4M'] });
  ({ pulse, client, host, browser } = desk);
  const page = await browser.newPage({ type: 'window' });
  await page.evaluate(lib.PAGE_CLIENT);
  dev = new lib.Device(page);
});

after(() => desk && desk.stop());

test('through the worker: picture, sound, pointer, keys and clipboard both ways', async () => {
  const tone = pulse.tone(440, 30);
  try {
    assert.equal((await dev.connect(host, { token: TOKEN, device: 'broker-a', name: 'Alpha' }, { recordFrames: true })).status, 200);
    await dev.waitState('connected');
    await dev.waitOpen('control');
    await dev.waitOpen('input');
    await host.waitFor(/norvale-broker: worker launched \(target=0\)/);
    await host.waitFor(/norvale-broker: worker READY/, 15000);
    await host.waitFor(/norvale-worker: input desktop secure=false/);
    await dev.waitControl((m) => m.t === 'hostinfo' && m.os === 'linux');
    await dev.waitControl((m) => m.t === 'displays' && Array.isArray(m.list));
    await lib.waitClientPicture(host, dev, 20000);
    await host.until(async () => {
      const s = await lib.videoStats(dev);
      return s && s.audio && s.audio.totalAudioEnergy > 0.001;
    }, 15000);

    await dev.send('input', JSON.stringify({ t: 'mmove', x: 0.5, y: 0.25 }));
    await client.wait(/^motion 6[34]\d 1[78]\d$/);
    await dev.waitControl((m) => m.t === 'cursor' && Math.abs(m.x - 0.5) < 0.01 && Math.abs(m.y - 0.25) < 0.01);
    await dev.send('input', JSON.stringify({ t: 'key', code: 0x04, down: true }));
    await dev.send('input', JSON.stringify({ t: 'key', code: 0x04, down: false }));
    await client.wait(/^key a$/);

    await dev.send('control', JSON.stringify({ t: 'clipboard', s: 'to the worker' }));
    await host.waitFor(/norvale-worker: \[clipboard\] client → host \(13 bytes\)/);
    await host.until(() => {
      try { return execFileSync('xclip', ['-selection', 'clipboard', '-o'], { encoding: 'utf8', timeout: 3000 }) === 'to the worker'; } catch { return false; }
    }, 5000);
    const setter = spawn('xclip', ['-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
    setter.stdin.end('from the host');
    await dev.waitControl((m) => m.t === 'clipboard' && m.s === 'from the host');
  } finally {
    tone.kill();
  }
});

test('a killed worker is respawned; the page decodes again, from a key picture, on one timeline', async () => {
  const pids = workerPids();
  assert.ok(pids.length >= 1);
  const before = await decodedStats(dev);
  const mark = host.lines.length;
  process.kill(pids[pids.length - 1], 'SIGKILL');
  await host.waitFor(/norvale-broker: worker exited unexpectedly; respawning after 600ms/, 5000, mark);
  await host.waitFor(/norvale-broker: worker READY/, 15000, mark);
  await host.until(async () => (await decodedStats(dev)).framesDecoded > before.framesDecoded + 30, 15000);
  const after = await decodedStats(dev);
  assert.ok(after.keyFramesDecoded > before.keyFramesDecoded, 'the new worker starts with a key picture');
  assert.equal(await dev.state(), 'connected');
  assert.ok((await assertOneTimeline(dev)) > 30);
});

test('a manual relaunch: switching on, BYE to the old worker, then switching off and a key picture', async () => {
  const mark = host.lines.length;
  const before = await decodedStats(dev);
  await dev.page.evaluate(() => { window.dev.control.length = 0; });
  // Without the token, or not as a POST, nothing happens: what an <img> tag or a form of
  // any page could send.
  const refused = [
    [{ method: 'GET' }, 405],
    [{ method: 'POST' }, 403],
    [{ method: 'POST', headers: { Authorization: 'Bearer wrong' } }, 403],
    [{ method: 'GET', headers: { Authorization: `Bearer ${TOKEN}` } }, 405],
    [{ method: 'POST', headers: { Authorization: `Bearer ${TOKEN}`, Origin: 'http://evil.example' } }, 403],
  ];
  for (const [init, status] of refused) {
    const r = await fetch(host.url('/debug/relaunch'), init);
    assert.equal(r.status, status, JSON.stringify(init));
  }
  await lib.sleep(500);
  assert.ok(!host.lines.slice(mark).some((l) => /manual relaunch requested|worker launched|received BYE/.test(l)),
    'a refused request relaunched the worker');
  assert.ok(!(await dev.control()).some((m) => JSON.parse(m).t === 'switching'));
  const res = await fetch(host.url('/debug/relaunch'), { method: 'POST', headers: { Authorization: `Bearer ${TOKEN}` } });
  assert.equal(res.status, 200);
  assert.equal(await res.text(), 'relaunched\n');
  await host.waitFor(/norvale-broker: \[debug\] manual relaunch requested/, 5000, mark);
  await dev.waitControl((m) => m.t === 'switching' && m.on === true && m.reason === undefined);
  await host.waitFor(/norvale-worker: received BYE; shutting down/, 5000, mark);
  await host.waitFor(/norvale-broker: worker READY/, 15000, mark);
  await dev.waitControl((m) => m.t === 'switching' && m.on === false && m.reason === undefined, 15000);
  await host.until(async () => (await decodedStats(dev)).keyFramesDecoded > before.keyFramesDecoded, 10000);
  assert.equal(host.lines.slice(mark).filter((l) => /norvale-broker: worker launched \(target=0\)/.test(l)).length, 1);
  assert.equal(await dev.state(), 'connected');
  await assertOneTimeline(dev);
});

// Whether a process has ended (a zombie waiting for its parent counts as ended).
function gone(pid) {
  try { return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '')[0] === 'Z'; } catch { return true; }
}

test('a stopped worker: a ping behind 600 key events comes back at once; the key held meanwhile is released', async () => {
  const pid = workerPids().at(-1);
  // Shift held on the desktop: the test client reads the key "a" as "A".
  await dev.send('input', JSON.stringify({ t: 'key', code: 0xe1, down: true }));
  const from = client.lines.length;
  await dev.send('input', JSON.stringify({ t: 'key', code: 0x04, down: true }));
  await dev.send('input', JSON.stringify({ t: 'key', code: 0x04, down: false }));
  await client.wait(/^key A$/, 8000, from);
  const mark = host.lines.length;
  process.kill(pid, 'SIGSTOP');
  let took;
  try {
    took = await dev.page.evaluate(async () => {
      const ch = window.dev.channels.input;
      // Pointer moves fill the worker's input pipe and the broker's queue; they never wait.
      for (let i = 0; i < 3000; i++) ch.send(JSON.stringify({ t: 'mmove', x: 0.5, y: 0.5 }));
      // 600 key events, Shift's release among the last, then a ping.
      for (let i = 0; i < 599; i++) ch.send(JSON.stringify({ t: 'key', code: 0x04, down: i % 2 === 0 }));
      ch.send(JSON.stringify({ t: 'key', code: 0xe1, down: false }));
      const sent = performance.now();
      ch.send(JSON.stringify({ t: 'ping', ts: 600 }));
      return new Promise((resolve) => {
        const seen = (e) => {
          if (e.data !== '{"t":"pong","ts":600}') return;
          ch.removeEventListener('message', seen);
          resolve(performance.now() - sent);
        };
        ch.addEventListener('message', seen);
        // Behind a queue that waits for room frame after frame, the pong took a minute.
        setTimeout(() => resolve(Infinity), 5000);
      });
    });
  } finally {
    process.kill(pid, 'SIGCONT');
  }
  console.log(`pong behind 600 key events to a stopped worker: ${took.toFixed(0)} ms`);
  assert.ok(took < 1000, `the pong came after ${took} ms`);
  assert.equal(host.lines.slice(mark).filter((l) => /dropping further frames until it reads again/.test(l)).length, 1);
  // Reading again, the worker is told to release what the device let go of meanwhile,
  // without the device sending anything more: a key typed on the desktop itself is "a".
  await host.waitFor(/norvale-broker: worker reading again; \d+ frame\(s\) dropped meanwhile, [1-9]\d* held key\(s\)\/button\(s\) released/, 10000, mark);
  let at = client.lines.length;
  await host.until(() => {
    if (client.lines.slice(at).includes('key a')) return true;
    at = client.lines.length;
    execFileSync('xdotool', ['key', 'a']);
    return false;
  }, 10000).catch(() => { throw new Error(`Shift stays held: ${client.lines.slice(-5).join(' | ')}`); });
  assert.equal(await dev.state(), 'connected');
});

test('shutdown with a stopped worker: the broker waits for its kill, and its children go with it', async () => {
  const pid = workerPids().at(-1);
  const children = execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' }).trim().split('\n').map(Number);
  assert.ok(children.length >= 2, `the worker's children: ${children}`);
  // The whole worker hangs: its capture and audio children are stopped as well, so they do
  // not end by themselves when it goes.
  for (const p of [pid, ...children]) process.kill(p, 'SIGSTOP');
  try {
    const t0 = Date.now();
    const r = await host.stop();
    console.log(`broker shutdown with a stopped worker: ${Date.now() - t0} ms`);
    assert.equal(r.sig, null, 'the broker had to be killed');
    assert.ok(gone(pid), 'the stopped worker outlived the broker');
    await host.until(() => children.every(gone), 2000)
      .catch(() => { throw new Error(`the worker's children outlived it: ${children.filter((c) => !gone(c))}`); });
  } finally {
    for (const p of [pid, ...children]) try { process.kill(p, 'SIGKILL'); } catch { /* gone */ }
  }
});
