// The whole road of a session in direct mode with the real programs: norvale-capture on
// an Xvfb desktop, norvale-audio on a PulseAudio null sink, headless Chromium as the
// devices. Picture, sound, input, clipboard, roles, and loss.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const lib = require('./lib');

let desk;
let pulse;
let client;
let host;
let browser;

before(async () => {
  desk = await lib.desktopSession({ audio: true, host: ['--capture', 'exec', '--capture-cmd', `${lib.CAPTURE} --idle-skip false`,
    '--audio-cmd', lib.AUDIO, '--fps', '30', '--max-width', '1280', '--bitrate', '6M'] });
  ({ pulse, client, host, browser } = desk);
});

after(() => desk && desk.stop());

test('picture, sound, input, clipboard and roles on the live desktop', async () => {
  const tone = pulse.tone(440, 30);
  const page = await browser.newPage({ type: 'window' });
  await page.evaluate(lib.PAGE_CLIENT);
  const a = new lib.Device(page);
  assert.equal((await a.connect(host, { device: 'road-a', name: 'Alpha', features: ['ltr'] }, { recordFrames: true })).status, 200);
  await a.waitState('connected');
  await a.waitOpen('control');
  await a.waitOpen('input');
  await a.waitControl((m) => m.t === 'hostinfo' && m.os === 'linux');
  const displays = await a.waitControl((m) => m.t === 'displays');
  assert.ok(Array.isArray(displays.list) && displays.list.length >= 1);
  await host.until(async () => ((await lib.videoStats(a)) || {}).framesDecoded > 20, 20000);

  // The test client's picture: red on the left, blue on the right.
  await lib.waitClientPicture(host, a);

  // Sound: the tone played into the default sink arrives above silence.
  await host.until(async () => {
    const s = await lib.videoStats(a);
    return s && s.audio && s.audio.totalAudioEnergy > 0.001;
  }, 15000);

  // Input: the pointer moves and clicks, keys and text reach the client.
  await a.send('input', JSON.stringify({ t: 'mmove', x: 0.25, y: 0.5 }));
  await a.send('input', JSON.stringify({ t: 'mmove', x: 0.5, y: 0.25 }));
  await client.wait(/^motion 6[34]\d 1[78]\d$/);
  await a.send('input', JSON.stringify({ t: 'mbtn', b: 'left', down: true }));
  await a.send('input', JSON.stringify({ t: 'mbtn', b: 'left', down: false }));
  await client.wait(/^button 1 6[34]\d 1[78]\d$/);
  const cursor = await a.waitControl((m) => m.t === 'cursor' && Math.abs(m.x - 0.5) < 0.01 && Math.abs(m.y - 0.25) < 0.01);
  assert.equal(typeof cursor.c, 'string');
  await a.send('input', JSON.stringify({ t: 'key', code: 0x04, down: true }));
  await a.send('input', JSON.stringify({ t: 'key', code: 0x04, down: false }));
  await client.wait(/^key a$/);
  await a.send('input', JSON.stringify({ t: 'text', s: 'Zé' }));
  await client.wait(/^key Z$/);
  await client.wait(/^key eacute$/);

  // Clipboard both ways.
  await a.send('control', JSON.stringify({ t: 'clipboard', s: 'from the device' }));
  await host.waitFor(/\[clipboard\] client → host \(15 bytes\)/);
  await host.until(() => {
    try { return execFileSync('xclip', ['-selection', 'clipboard', '-o'], { encoding: 'utf8', timeout: 3000 }) === 'from the device'; } catch { return false; }
  }, 5000);
  const setter = spawn('xclip', ['-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  setter.stdin.end('from the host');
  await a.waitControl((m) => m.t === 'clipboard' && m.s === 'from the host');

  // A second device joins: it takes control, the first becomes a viewer; takeover returns it.
  const b = await lib.Device.open(browser);
  assert.equal((await b.connect(host, { device: 'road-b', name: 'Beta', features: ['ltr'] })).status, 200);
  await b.waitState('connected');
  await b.waitControl((m) => m.t === 'role' && m.role === 'controller' && m.clients === 2);
  await a.waitControl((m) => m.t === 'role' && m.role === 'viewer' && m.controller === 'Beta');
  const mark = client.lines.length;
  await a.send('input', JSON.stringify({ t: 'key', code: 0x05, down: true }));
  await a.send('input', JSON.stringify({ t: 'key', code: 0x05, down: false }));
  await host.waitFor(/\[Alpha·road\] \[input\] ignored: view-only \(another device is in control\)/);
  await lib.sleep(500);
  assert.ok(!client.lines.slice(mark).some((l) => l === 'key b'), 'a viewer\'s key is not injected');
  await a.send('control', JSON.stringify({ t: 'takeover' }));
  await b.waitControl((m) => m.t === 'role' && m.role === 'viewer' && m.controller === 'Alpha');
  await b.close();
  await b.page.close();
  await a.close();
  await page.close();
  tone.kill();
});

test('5 % random loss is repaired without a freeze longer than a second; an outage is repaired by recovery pictures', async () => {
  const page = await browser.newPage({ type: 'window' });
  await page.evaluate(lib.PAGE_CLIENT);
  const d = new lib.Device(page);
  assert.equal((await d.connect(host, { device: 'road-loss', name: 'Loss', features: ['ltr'] }, { recordFrames: true })).status, 200);
  await d.waitState('connected');
  await d.waitOpen('control');
  await lib.ackLtr(d);
  // Something that changes every frame.
  const painter = spawn('ffplay', ['-hide_banner', '-loglevel', 'quiet', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30', '-noborder', '-left', '320', '-top', '180'],
    { stdio: 'ignore', env: { ...process.env, SDL_AUDIODRIVER: 'dummy' } });
  const nft = (...args) => execFileSync('nft', args);
  try {
    // The painter's window is up and the picture moves (a slow start of the painter is not
    // a gap the loss made): at least 20 frames decoded within one second.
    await host.until(async () => {
      const before = ((await lib.videoStats(d)) || {}).framesDecoded || 0;
      await lib.sleep(1000);
      return (((await lib.videoStats(d)) || {}).framesDecoded || 0) - before >= 20;
    }, 20000);
    // 5 % of all UDP packets in the namespace are dropped, in both directions.
    nft('add', 'table', 'inet', 'loss');
    nft('add', 'chain', 'inet', 'loss', 'out', '{ type filter hook output priority 0; }');
    nft('add', 'rule', 'inet', 'loss', 'out', 'meta', 'l4proto', 'udp', 'numgen', 'random', 'mod', '100', '<', '5', 'drop');
    const lossMark = host.lines.length;
    let last = (await lib.videoStats(d)).framesDecoded;
    let lastChange = Date.now();
    let longest = 0;
    let longestAt = 0;
    const start = Date.now();
    const end = start + 20000;
    const gap = () => {
      if (Date.now() - lastChange > longest) { longest = Date.now() - lastChange; longestAt = lastChange - start; }
    };
    while (Date.now() < end) {
      await lib.sleep(100);
      const s = await lib.videoStats(d);
      if (s.framesDecoded > last) { gap(); last = s.framesDecoded; lastChange = Date.now(); }
    }
    gap();
    const st = await lib.videoStats(d);
    console.log(`5 % loss for 20 s: longest gap ${longest} ms (from ${longestAt} ms in), lost ${st.packetsLost}, ` +
      `nacks ${st.nackCount}, picture requests ${st.pliCount}, freezes ${st.freezeCount}`);
    assert.ok(st.packetsLost > 50, 'packets were lost');
    if (longest > 1000) console.log(host.lines.slice(lossMark).filter((l) => /recovery|PLI|keyframe|idr|ltr/i.test(l)).join('\n'));
    assert.ok(longest <= 1000, `longest gap between decoded frames: ${longest} ms`);
    assert.equal(await d.state(), 'connected');

    // An outage longer than retransmission can repair: the page asks for a picture. The
    // host answers with LTR refreshes; Chromium's decoder cannot use them and keeps asking,
    // so the third request in a row is a keyframe and the picture comes back.
    nft('flush', 'chain', 'inet', 'loss', 'out');
    const mark = host.lines.length;
    nft('add', 'rule', 'inet', 'loss', 'out', 'meta', 'l4proto', 'udp', 'drop');
    await lib.sleep(2500);
    nft('flush', 'chain', 'inet', 'loss', 'out');
    const resumed = (await lib.videoStats(d)).framesDecoded;
    await host.waitFor(/\[recovery\] ltr-refresh \(ltr=true\)/, 10000, mark);
    await host.until(async () => (await lib.videoStats(d)).framesDecoded > resumed + 30, 20000)
      .catch(() => { throw new Error(`no picture after the outage; recovery lines: ${host.lines.slice(mark).filter((l) => /recovery/.test(l)).join(' | ')}`); });
    console.log(`after a 2.5 s outage: ${host.lines.slice(mark).filter((l) => /\[recovery\]/.test(l)).map((l) => l.slice(11, 23) + l.split('[recovery]')[1]).join(', ')}`);
    assert.equal(await d.state(), 'connected');
  } finally {
    painter.kill('SIGKILL');
    try { execFileSync('nft', ['delete', 'table', 'inet', 'loss'], { stdio: 'ignore' }); } catch { /* removed */ }
    await d.close().catch(() => {});
    await page.close().catch(() => {});
  }
});

test('faults: a flood of malformed messages, and the capture and audio children killed mid-stream', async () => {
  const start = host.lines.length;
  const a = await lib.Device.open(browser);
  assert.equal((await a.connect(host, { device: 'fault-a', name: 'Steady' })).status, 200);
  const b = await lib.Device.open(browser);
  assert.equal((await b.connect(host, { device: 'fault-b', name: 'Noisy' })).status, 200);
  await a.waitState('connected');
  await b.waitState('connected');
  await a.waitOpen('input');
  await b.waitOpen('input');
  await b.waitOpen('control');
  await host.until(async () => ((await lib.videoStats(a)) || {}).framesDecoded > 10, 20000)
    .catch(async () => { throw new Error(`no picture for the new device: ${JSON.stringify(await lib.videoStats(a))}; host since the devices came:\n${host.lines.slice(start).join('\n')}`); });

  // 10,000 malformed messages from one device; the other is still served.
  await b.page.evaluate(() => {
    for (let i = 0; i < 5000; i++) {
      window.dev.channels.input.send(`{"t":"key","code":${i}`);
      window.dev.channels.control.send(i % 2 ? '[[[[[[[[' : `{"t":5,"n":${i}}`);
    }
  });
  // Their lines are quoted and limited to a few a second per device: once the flood is
  // over, the next line says how many were left out.
  await host.waitFor(/\[Noisy·faul\] \[(input|control)\] unparsable: "[{[]/, 30000, start);
  const counted = /\[Noisy·faul\] \[input\] unparsable: "\{\\"t\\":\\"key\\",\\"code\\":\\"last\\"" \(\+\d+ similar suppressed\)$/;
  await host.until(async () => {
    await b.send('input', '{"t":"key","code":"last"');
    await new Promise((r) => setTimeout(r, 500));
    return host.lines.slice(start).some((l) => counted.test(l));
  }, 30000);
  assert.ok(host.lines.slice(start).filter((l) => l.includes('[Noisy·faul] [input] unparsable:')).length < 100);
  await a.send('input', JSON.stringify({ t: 'ping', ts: 4242 }));
  await host.until(async () => (await a.input()).includes('{"t":"pong","ts":4242}'), 5000);
  assert.equal(await a.state(), 'connected');
  assert.equal(await b.state(), 'connected');

  // The capture child is killed: it is relaunched, the page keeps its connection and sees
  // video again.
  const capture = execFileSync('pgrep', ['-P', String(host.proc.pid), '-f', 'norvale-capture'], { encoding: 'utf8' }).trim().split('\n')[0];
  const mark = host.lines.length;
  const before = (await lib.videoStats(a)).framesDecoded;
  process.kill(Number(capture), 'SIGKILL');
  await host.waitFor(/\[diag\] capture ended after .*relaunching 1\/20/, 10000, mark);
  await host.waitFor(/starting capture: /, 10000, mark);
  await host.until(async () => (await lib.videoStats(a)).framesDecoded > before + 30, 20000);
  assert.equal(await a.state(), 'connected');

  // The audio child is killed: audio stops, video and control go on.
  const audio = execFileSync('pgrep', ['-P', String(host.proc.pid), '-f', 'norvale-audio'], { encoding: 'utf8' }).trim().split('\n')[0];
  process.kill(Number(audio), 'SIGKILL');
  await lib.sleep(1000);
  const v0 = (await lib.videoStats(a)).framesDecoded;
  await lib.sleep(2000);
  assert.ok((await lib.videoStats(a)).framesDecoded > v0 + 20, 'video goes on without audio');
  await a.send('input', JSON.stringify({ t: 'ping', ts: 4343 }));
  await host.until(async () => (await a.input()).includes('{"t":"pong","ts":4343}'), 5000);
  await a.close();
  await b.close();
});
