// Helpers of the end-to-end tests: a deskhost child with its log, headless Chromium (and
// Firefox ESR for the viewer page) pages as devices, and plain HTTP requests to the offer endpoint.
'use strict';
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const HOST_ADDR = '198.18.0.1';
const DESKHOST = process.env.DESKHOST || path.resolve(__dirname, '../../build/host/deskhost');

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

class Host {
  // mode: "" for the direct host, or "broker"; two hosts in one test need two ports.
  constructor(args = [], env = {}, mode = '', port = 8771) {
    this.port = port;
    this.lines = [];
    this.waiters = [];
    const argv = [...(mode ? [mode] : []), '--listen', `${HOST_ADDR}:${this.port}`, '--turn-port', '0', ...args];
    this.proc = spawn(DESKHOST, argv, { env: { ...process.env, ...env }, stdio: ['ignore', 'inherit', 'pipe'] });
    this.exited = new Promise((r) => this.proc.on('exit', (code, sig) => r({ code, sig })));
    let buf = '';
    this.proc.stderr.on('data', (d) => {
      buf += d.toString();
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        this.lines.push(line);
        if (process.env.E2E_VERBOSE) process.stderr.write(`  host| ${line}\n`);
        this.waiters = this.waiters.filter((w) => !(w.re.test(line) && (w.resolve(line), true)));
      }
    });
  }

  url(p = '/api/v1/webrtc/offer') { return `http://${HOST_ADDR}:${this.port}${p}`; }

  // Resolves with the first log line (already seen or coming) that matches re.
  waitFor(re, timeoutMs = 15000, from = 0) {
    const seen = this.lines.slice(from).find((l) => re.test(l));
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = { re, resolve };
      this.waiters.push(w);
      setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`no log line matching ${re} within ${timeoutMs} ms; log:\n${this.lines.join('\n')}`));
      }, timeoutMs).unref();
    });
  }

  has(re) { return this.lines.some((l) => re.test(l)); }

  async ready() { await this.waitFor(/signaling on http:\/\//); await this.until(async () => {
    try { await fetch(this.url(), { method: 'GET' }); return true; } catch { return false; }
  }); }

  async until(fn, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    while (Date.now() < end) { if (await fn()) return; await sleep(100); }
    throw new Error('condition not met in time');
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    const t = setTimeout(() => this.proc.kill('SIGKILL'), 8000);
    const r = await this.exited;
    clearTimeout(t);
    return r;
  }
}

async function postOffer(host, body, raw) {
  const res = await fetch(host.url(), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: raw !== undefined ? raw : JSON.stringify(body),
  });
  return { status: res.status, text: await res.text() };
}

// Firefox ESR as a device. Without its OpenH264 plugin (downloaded at run time, which the
// tests do not allow) it offers H.264 only where it counts the machine's H.264 as hardware:
// the graphics blocklist's entry for WebRTC H.264 is set to "allowed" (1) and hardware H.264
// turned on, and the stream is decoded by the platform decoder (FFmpeg). Host candidates
// carry their addresses: the host cannot resolve mDNS names.
const FIREFOX_PREFS = {
  'media.webrtc.hw.h264.enabled': true,
  'gfx.blacklist.webrtc.hw.acceleration.h264': 1,
  'media.navigator.mediadatadecoder_h264_enabled': true,
  'media.gmp-manager.updateEnabled': false,
  'media.gmp-gmpopenh264.autoupdate': false,
  'media.peerconnection.ice.obfuscate_host_addresses': false,
  'media.autoplay.default': 0,
  'media.autoplay.blocking_policy': 0,
};

async function launchFirefox(prefs = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'deskhost-e2e-ff-'));
  const browser = await puppeteer.launch({
    browser: 'firefox',
    protocol: 'webDriverBiDi',
    executablePath: process.env.FIREFOX || '/usr/bin/firefox-esr',
    headless: true,
    userDataDir: dir,
    extraPrefsFirefox: { ...FIREFOX_PREFS, ...prefs },
  });
  browser.kind = 'firefox';
  return removedOnClose(browser, dir);
}

// The browser's profile folder (tens of MiB) goes with it when it closes.
function removedOnClose(browser, dir) {
  browser.userDataDir = dir;
  const close = browser.close.bind(browser);
  browser.close = async () => {
    try { await close(); } finally { fs.rmSync(dir, { recursive: true, force: true }); }
  };
  return browser;
}

// kind: "chromium" (the default) or "firefox".
async function launchBrowser(kind = 'chromium') {
  if (kind === 'firefox') return launchFirefox();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'deskhost-e2e-'));
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    userDataDir: dir,
    args: [
      '--no-sandbox', '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--autoplay-policy=no-user-gesture-required', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-audio-output',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  browser.kind = 'chromium';
  return removedOnClose(browser, dir);
}

// Sends every process of that browser a signal (SIGSTOP freezes the device's traffic).
function signalBrowser(browser, sig) {
  const out = execFileSync('pgrep', ['-f', browser.userDataDir], { encoding: 'utf8' }).trim();
  for (const pid of out.split('\n').filter(Boolean)) {
    try { process.kill(Number(pid), sig); } catch { /* already gone */ }
  }
}

// The device side, run inside the page.
const PAGE_CLIENT = () => {
  // controlAt and stateAt: the page's clock (ms since the epoch) at each control message and
  // each connection state, for the order of events across the page and the host.
  window.dev = { control: [], controlAt: [], input: [], states: [], stateAt: [] };
  window.makeOffer = async (opts = {}) => {
    const pc = new RTCPeerConnection(opts.recordFrames ? { encodedInsertableStreams: true } : {});
    window.dev.frameTs = [];
    window.dev.pc = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    const control = pc.createDataChannel('control');
    const input = pc.createDataChannel('input');
    const other = pc.createDataChannel('other');
    window.dev.channels = { control, input, other };
    control.onmessage = (e) => { window.dev.control.push(e.data); window.dev.controlAt.push(Date.now()); };
    input.onmessage = (e) => window.dev.input.push(e.data);
    pc.onconnectionstatechange = () => { window.dev.states.push(pc.connectionState); window.dev.stateAt.push(Date.now()); };
    pc.ontrack = (e) => {
      window.dev.tracks = (window.dev.tracks || 0) + 1;
      if (e.track.kind === 'video') {
        window.dev.video = document.createElement('video');
        window.dev.video.muted = true;
        window.dev.video.srcObject = new MediaStream([e.track]);
        document.body.appendChild(window.dev.video);
        window.dev.video.play().catch(() => {});
      }
      if (e.track.kind === 'audio') {
        // Played out (into Chromium's fake output) so that the audio is decoded and measured.
        window.dev.audio = new Audio();
        window.dev.audio.srcObject = new MediaStream([e.track]);
        window.dev.audio.play().catch(() => {});
      }
      if (opts.recordFrames) {
        const { readable, writable } = e.receiver.createEncodedStreams();
        readable.pipeThrough(new TransformStream({
          transform(frame, ctl) {
            if (e.track.kind === 'video') window.dev.frameTs.push(frame.timestamp);
            ctl.enqueue(frame);
          },
        })).pipeTo(writable);
      }
    };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
      setTimeout(resolve, 5000);
    });
    return pc.localDescription.sdp;
  };
  window.applyAnswer = (sdp) => window.dev.pc.setRemoteDescription({ type: 'answer', sdp });
  window.waitOpen = (label) => new Promise((resolve) => {
    const ch = window.dev.channels[label];
    if (ch.readyState === 'open') return resolve(true);
    ch.addEventListener('open', () => resolve(true));
  });
  window.send = (label, text) => window.dev.channels[label].send(text);
};

// The page's peer connections use only relay candidates, through the host's own TURN
// relay on its default port.
function relayOnly(page, token) {
  return page.evaluate((t) => {
    const Orig = window.RTCPeerConnection;
    window.RTCPeerConnection = function (cfg) {
      return new Orig({ ...cfg, iceTransportPolicy: 'relay',
        iceServers: [{ urls: 'turn:198.18.0.1:3478?transport=tcp', username: 'norvale', credential: t }] });
    };
  }, token);
}

// One device: a page whose peer connection is answered by the host.
class Device {
  constructor(page) { this.page = page; }

  static async open(browser) {
    // A window of its own: a tab opened later hides the earlier ones, and Chromium may stop
    // presenting a hidden page's video.
    const page = await browser.newPage({ type: 'window' });
    await page.evaluate(PAGE_CLIENT);
    return new Device(page);
  }

  // pageOpts.dropExtmap: leave the offer's header extension with that URI out, as a device
  // that does not support it would.
  async connect(host, fields = {}, pageOpts = {}) {
    let sdp = await this.page.evaluate((o) => window.makeOffer(o), pageOpts);
    if (pageOpts.dropExtmap)
      sdp = sdp.split('\r\n').filter((l) => !(l.startsWith('a=extmap:') && l.includes(pageOpts.dropExtmap))).join('\r\n');
    const res = await postOffer(host, { sdp, client: 'e2e', ...fields });
    this.response = res;
    if (res.status !== 200) return res;
    this.answer = JSON.parse(res.text).sdp;
    await this.page.evaluate((a) => window.applyAnswer(a), this.answer);
    return res;
  }

  state() { return this.page.evaluate(() => window.dev.pc.connectionState); }
  async waitState(want, timeoutMs = 15000) {
    const end = Date.now() + timeoutMs;
    while (Date.now() < end) { if ((await this.state()) === want) return; await sleep(100); }
    throw new Error(`page never reached ${want} (now ${await this.state()})`);
  }
  waitOpen(label) { return this.page.evaluate((l) => window.waitOpen(l), label); }
  send(label, text) { return this.page.evaluate((l, t) => window.send(l, t), label, text); }
  control() { return this.page.evaluate(() => window.dev.control.slice()); }
  input() { return this.page.evaluate(() => window.dev.input.slice()); }
  async waitControl(pred, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    while (Date.now() < end) {
      const msgs = (await this.control()).map((m) => JSON.parse(m));
      const hit = msgs.find(pred);
      if (hit) return hit;
      await sleep(100);
    }
    throw new Error(`no matching control message; got ${JSON.stringify(await this.control())}`);
  }
  close() { return this.page.evaluate(() => window.dev.pc.close()); }
}

module.exports = { Host, Device, launchBrowser, launchFirefox, postOffer, signalBrowser, sleep, HOST_ADDR, PAGE_CLIENT };

// An Xvfb of the test's own; resolves with its display name.
async function startXvfb(size = '1280x720x24') {
  let n = 90 + Math.floor(Math.random() * 400);
  while (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) n++;
  const proc = spawn('Xvfb', [`:${n}`, '-screen', '0', size, '-nolisten', 'tcp', '-noreset'], { stdio: 'ignore' });
  for (let i = 0; i < 100 && !fs.existsSync(`/tmp/.X11-unix/X${n}`); i++) await sleep(50);
  return { display: `:${n}`, proc, stop: () => { try { proc.kill('SIGKILL'); } catch { /* gone */ } } };
}

// Video statistics of the page's received track.
async function videoStats(dev) {
  return dev.page.evaluate(async () => {
    const stats = await window.dev.pc.getStats();
    let out = null;
    let audio = null;
    stats.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'audio') audio = { packetsReceived: s.packetsReceived, totalSamplesReceived: s.totalSamplesReceived, audioLevel: s.audioLevel, totalAudioEnergy: s.totalAudioEnergy, concealedSamples: s.concealedSamples }; });
    stats.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') out = { framesDecoded: s.framesDecoded, frameWidth: s.frameWidth, frameHeight: s.frameHeight, framesPerSecond: s.framesPerSecond, freezeCount: s.freezeCount, totalFreezesDuration: s.totalFreezesDuration, totalInterFrameDelay: s.totalInterFrameDelay, totalSquaredInterFrameDelay: s.totalSquaredInterFrameDelay, jitterBufferDelay: s.jitterBufferDelay, jitterBufferEmittedCount: s.jitterBufferEmittedCount, pliCount: s.pliCount, packetsLost: s.packetsLost, nackCount: s.nackCount, packetsReceived: s.packetsReceived }; });
    if (out) out.audio = audio;
    return out;
  });
}

// The page acknowledges every LTR frame it presented, as a device that holds it would.
async function ackLtr(dev) {
  await dev.page.evaluate(() => {
    const ch = window.dev.channels.control;
    ch.addEventListener('message', (e) => {
      const m = JSON.parse(e.data);
      if ((m.t === 'ltr' || m.t === 'ltrrefresh') && m.id !== undefined) {
        const tryAck = (n) => {
          if (window.dev.frameTs.includes(m.ts)) ch.send(JSON.stringify({ t: 'ltrack', id: m.id }));
          else if (n > 0) setTimeout(() => tryAck(n - 1), 50);
        };
        tryAck(20);
      }
    });
  });
}

module.exports.ackLtr = ackLtr;
module.exports.startXvfb = startXvfb;
module.exports.videoStats = videoStats;
module.exports.DESKHOST = DESKHOST;

// A PulseAudio daemon of the test's own with a null sink as the default; returns the
// environment that points clients at it.
async function startPulse(rate = 48000) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'deskhost-pulse-'));
  const env = { XDG_RUNTIME_DIR: dir, PULSE_RUNTIME_PATH: dir, PULSE_SERVER: `unix:${dir}/native` };
  const proc = spawn('pulseaudio', ['--daemonize=no', '--system=false', '--exit-idle-time=-1', '-n', '--disallow-exit',
    '--use-pid-file=no', '--realtime=no', '--high-priority=no', '-L', `module-null-sink sink_name=e2e rate=${rate}`,
    '-L', `module-native-protocol-unix auth-anonymous=1 socket=${dir}/native`],
  { env: { ...process.env, ...env }, stdio: 'ignore' });
  const run = (args) => execFileSync(args[0], args.slice(1), { env: { ...process.env, ...env }, stdio: 'ignore' });
  for (let i = 0; i < 100; i++) {
    try { run(['pactl', 'info']); break; } catch { await sleep(100); }
  }
  run(['pactl', 'set-default-sink', 'e2e']);
  return {
    env,
    // Plays a sine tone of the given frequency for the given seconds (in the background).
    tone(freq, secs) {
      const wav = path.join(dir, `tone-${freq}.wav`);
      execFileSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', wav, 'synth', String(secs), 'sine', String(freq), 'vol', '0.5']);
      return spawn('paplay', [wav], { env: { ...process.env, ...env }, stdio: 'ignore' });
    },
    stop() { try { proc.kill('SIGKILL'); } catch { /* gone */ } },
  };
}

module.exports.startPulse = startPulse;
module.exports.relayOnly = relayOnly;

// The test's X11 client (tests/e2e/x11_client.cpp): paints red on the left half and blue
// on the right, and prints the input and clipboard events it receives, one per line.
async function startX11Client() {
  const exe = process.env.X11_CLIENT || path.resolve(__dirname, '../../build/tests/e2e/e2e_x11_client');
  const proc = spawn(exe, [], { stdio: ['ignore', 'pipe', 'ignore'] });
  const lines = [];
  require('node:readline').createInterface({ input: proc.stdout }).on('line', (l) => lines.push(l));
  const client = {
    lines,
    // Resolves with the first line (already printed or coming, from line `from` on) that
    // matches re.
    wait(re, timeoutMs = 8000, from = 0) {
      const end = Date.now() + timeoutMs;
      return new Promise((resolve, reject) => {
        const t = setInterval(() => {
          const hit = lines.slice(from).find((l) => re.test(l));
          if (hit) { clearInterval(t); resolve(hit); }
          else if (Date.now() > end) { clearInterval(t); reject(new Error(`test client never printed ${re}; got ${lines.slice(-20).join(' | ')}`)); }
        }, 50);
      });
    },
    kill() { try { proc.kill('SIGKILL'); } catch { /* gone */ } },
  };
  await client.wait(/^ready$/);
  return client;
}

// Colour of the decoded picture at a fraction of its size.
function colourAt(dev, fx, fy) {
  return dev.page.evaluate((x, y) => {
    const v = window.dev.video;
    if (!v || !v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth; c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    const p = g.getImageData(Math.floor(x * c.width), Math.floor(y * c.height), 1, 1).data;
    return [p[0], p[1], p[2]];
  }, fx, fy);
}

// Waits until the page shows the test client's picture: red on the left, blue on the right.
async function waitClientPicture(host, dev, timeoutMs = 10000) {
  let seen = [];
  await host.until(async () => {
    const left = await colourAt(dev, 0.25, 0.5);
    const right = await colourAt(dev, 0.75, 0.5);
    seen = [left, right];
    return left && right && left[0] > 200 && left[2] < 60 && right[2] > 200 && right[0] < 60;
  }, timeoutMs).catch((e) => { throw new Error(`picture colours ${JSON.stringify(seen)}: ${e.message}`); });
}

module.exports.startX11Client = startX11Client;

const BUILD = path.resolve(__dirname, '../../build');
module.exports.CAPTURE = process.env.NORVALE_CAPTURE || `${BUILD}/capture/norvale-capture`;
module.exports.AUDIO = process.env.NORVALE_AUDIO || `${BUILD}/audio/norvale-audio`;

// The desktop most browser tests run on: an Xvfb of their own (DISPLAY points at it), a
// PulseAudio daemon when audio is wanted, the test's X client, a host when its arguments
// are given (mode "broker" for the broker), and a browser. stop() ends them in reverse.
async function desktopSession({ size = '1280x720x24', audio = false, host = null, mode = '' } = {}) {
  const s = {};
  s.stop = async () => {
    if (s.browser) await s.browser.close().catch(() => {});
    if (s.host) await s.host.stop();
    if (s.client) s.client.kill();
    if (s.pulse) s.pulse.stop();
    if (s.xvfb) s.xvfb.stop();
  };
  try {
    s.xvfb = await startXvfb(size);
    process.env.DISPLAY = s.xvfb.display;
    if (audio) s.pulse = await startPulse();
    s.client = await startX11Client();
    if (host) {
      s.host = new Host(host, s.pulse ? s.pulse.env : {}, mode);
      await s.host.ready();
    }
    s.browser = await launchBrowser();
  } catch (e) {
    await s.stop();
    throw e;
  }
  return s;
}
module.exports.desktopSession = desktopSession;
module.exports.colourAt = colourAt;
module.exports.waitClientPicture = waitClientPicture;

// A second network namespace for the device: the veth end nvh1 (198.18.0.2) moves into
// it, so that the host's packets to the device leave through nvh0 and whatever qdisc a
// test puts there (traffic inside one namespace goes through loopback and is never
// shaped). Chromium runs there through nsenter, with DevTools over a pipe.
async function deviceNamespace() {
  const holder = spawn('unshare', ['-n', 'sleep', '100000'], { stdio: 'ignore' });
  const own = fs.readlinkSync('/proc/self/ns/net');
  for (let i = 0; i < 100; i++) {
    try { if (fs.readlinkSync(`/proc/${holder.pid}/ns/net`) !== own) break; } catch { /* not started yet */ }
    await sleep(50);
  }
  const run = (args) => execFileSync('nsenter', ['-t', String(holder.pid), '-n', ...args], { encoding: 'utf8' });
  execFileSync('ip', ['link', 'set', 'nvh1', 'netns', String(holder.pid)]);
  run(['ip', 'link', 'set', 'lo', 'up']);
  run(['ip', 'addr', 'add', '198.18.0.2/24', 'dev', 'nvh1']);
  run(['ip', 'link', 'set', 'nvh1', 'up']);
  return {
    async launchBrowser() {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'deskhost-e2e-'));
      const wrapper = path.join(dir, 'chromium-in-ns');
      fs.writeFileSync(wrapper, `#!/bin/sh\nexec nsenter -t ${holder.pid} -n ${process.env.CHROMIUM || '/usr/bin/chromium'} "$@"\n`, { mode: 0o755 });
      const browser = await puppeteer.launch({
        executablePath: wrapper, pipe: true, headless: true, userDataDir: path.join(dir, 'profile'),
        args: ['--no-sandbox', '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required',
          '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-audio-output', '--disable-background-networking',
          '--disable-component-update', '--disable-sync'],
      });
      return removedOnClose(browser, dir);
    },
    stop() { try { holder.kill('SIGKILL'); } catch { /* gone */ } },
  };
}
module.exports.deviceNamespace = deviceNamespace;
