// The viewer page served by the host (--web-client), driven as a person would use it in
// headless Chromium and in Firefox ESR (over WebDriver BiDi), on a live desktop: Xvfb with
// the test X client, norvale-capture and norvale-audio on a PulseAudio null sink.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const lib = require('./lib');

const TOKEN = 'open-sesame-42';

// The browsers the page's cases run in; `browsers` holds them once launched.
const BROWSERS = [
  { name: 'Chromium', kind: 'chromium' },
  { name: 'Firefox ESR', kind: 'firefox' },
];
const browsers = {};

let desk;
let pulse;
let client;
let host;
let browser;
const cspErrors = [];

before(async () => {
  desk = await lib.desktopSession({ audio: true });
  ({ pulse, client, browser } = desk);
  browsers.chromium = browser;
  browsers.firefox = await lib.launchBrowser('firefox');
});

after(async () => {
  if (browsers.firefox) await browsers.firefox.close().catch(() => {});
  if (host) await host.stop();
  if (desk) await desk.stop();
});

// A tab on the viewer page; console errors about the page's security policy are collected.
// The page's peer connections are kept in window.pcs for the test to read their statistics.
async function openPage(b = browser, url = host.url('/')) {
  const page = await b.newPage();
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) cspErrors.push(m.text()); });
  await page.goto(url);
  await page.evaluate(() => {
    const Orig = window.RTCPeerConnection;
    window.pcs = [];
    window.RTCPeerConnection = function (cfg) {
      const pc = new Orig(cfg);
      window.pcs.push(pc);
      return pc;
    };
    window.RTCPeerConnection.prototype = Orig.prototype;
  });
  return page;
}

// Frames the page's video receiver decoded so far (its inbound-rtp statistics).
function framesDecoded(page) {
  return page.evaluate(async () => {
    const pc = window.pcs[window.pcs.length - 1];
    let n = 0;
    if (pc) (await pc.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'video') n += r.framesDecoded || 0; });
    return n;
  });
}

async function logIn(page, name, token = TOKEN) {
  await page.$eval('#name', (el) => { el.value = ''; });
  await page.type('#name', name);
  await page.type('#token', token);
  await page.keyboard.press('Enter');
}

const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const waitText = (page, sel, re, timeout = 10000) => page.waitForFunction(
  (s, src) => new RegExp(src).test(document.querySelector(s).textContent), { timeout }, sel, re.source);

// The point of the page at a fraction of the picture (the video's content rectangle).
function pointAt(page, fx, fy) {
  return page.evaluate((x, y) => {
    const v = document.getElementById('video');
    const r = v.getBoundingClientRect();
    const s = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
    const w = v.videoWidth * s;
    const h = v.videoHeight * s;
    return { x: r.left + (r.width - w) / 2 + x * w, y: r.top + (r.height - h) / 2 + y * h };
  }, fx, fy);
}

async function clickAt(page, fx, fy) {
  const p = await pointAt(page, fx, fy);
  await page.mouse.click(p.x, p.y);
}

const inputLines = (from, re) => host.lines.slice(from).filter((l) => re.test(l));

test('without --web-client the host serves no page', async () => {
  const plain = new lib.Host([]);
  try {
    await plain.ready();
    for (const p of ['/', '/viewer.js', '/viewer.css']) assert.equal((await fetch(plain.url(p))).status, 404, p);
    assert.ok(!plain.has(/viewer page/));
  } finally {
    await plain.stop();
  }
});

test('the page and its headers; the offer endpoint unchanged', async () => {
  host = new lib.Host(['--web-client', '--token', TOKEN, '--log-input', '--capture', 'exec',
    '--capture-cmd', `${lib.CAPTURE} --idle-skip false`, '--audio-cmd', lib.AUDIO, '--fps', '30', '--max-width', '1280',
    '--bitrate', '6M'], pulse.env);
  await host.ready();
  await host.waitFor(/viewer page on http:\/\/198\.18\.0\.1:8771\/$/);
  const cases = [
    { path: '/', type: 'text/html; charset=utf-8' },
    { path: '/viewer.js', type: 'text/javascript; charset=utf-8' },
    { path: '/viewer.css', type: 'text/css; charset=utf-8' },
  ];
  for (const c of cases) {
    const res = await fetch(host.url(c.path));
    assert.equal(res.status, 200, c.path);
    assert.equal(res.headers.get('content-type'), c.type, c.path);
    const csp = res.headers.get('content-security-policy');
    assert.match(csp, /default-src 'none'/, c.path);
    assert.match(csp, /script-src 'self'/, c.path);
    assert.match(csp, /connect-src 'self'/, c.path);
    assert.equal(res.headers.get('x-content-type-options'), 'nosniff', c.path);
  }
  const offerGet = await fetch(host.url());
  assert.equal(offerGet.status, 405);
  assert.equal(await offerGet.text(), '{"error":"POST required"}\n');
});

for (const { name, kind } of BROWSERS) {
  test(`${name}: a wrong token shows the endpoint's error and is not kept`, async () => {
    const page = await openPage(browsers[kind]);
    await logIn(page, 'Wrong', 'not-the-token');
    await waitText(page, '#status', /^invalid token$/);
    assert.equal(await page.$eval('#viewer', (el) => el.hidden), true);
    assert.equal(await page.$eval('#hint', (el) => el.hidden), true, 'no codec hint for a wrong token');
    const kept = await page.evaluate(() => ({ session: sessionStorage.getItem('norvale.token'), local: localStorage.length }));
    assert.deepEqual(kept, { session: null, local: 0 });
    assert.ok(!page.url().includes('not-the-token'));
    await host.waitFor(/rejected: invalid token \(client="norvale-web"\)/);
    await page.close();
  });

  test(`${name}: an offer without H.264 is refused, and the page says what is missing and what to do`, async () => {
    // The browser's own offer without H.264: Firefox as it is without its OpenH264 plugin
    // (no H.264 counted as hardware either), Chromium with H.264 left out of its codec
    // preferences.
    const plain = kind === 'firefox' ? await lib.launchFirefox({ 'media.webrtc.hw.h264.enabled': false }) : null;
    try {
      const page = await openPage(plain || browsers[kind]);
      if (!plain) {
        await page.evaluate(() => {
          const add = RTCPeerConnection.prototype.addTransceiver;
          RTCPeerConnection.prototype.addTransceiver = function (what, init) {
            const t = add.call(this, what, init);
            if (what === 'video') {
              t.setCodecPreferences(RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => !/h264/i.test(c.mimeType)));
            }
            return t;
          };
        });
      }
      const mark = host.lines.length;
      await logIn(page, 'NoH264');
      await waitText(page, '#status', /^no supported video codec: the device must offer H\.264$/);
      await host.waitFor(/\[NoH264·[0-9a-f]{4}\] offer rejected: no H\.264 video the host can send/, 5000, mark);
      assert.equal(await page.$eval('#viewer', (el) => el.hidden), true);
      assert.equal(await page.$eval('#hint', (el) => el.hidden), false);
      const hint = await text(page, '#hint');
      for (const want of [/offered no H\.264/, /OpenH264 plugin/, /media\.webrtc\.hw\.h264\.enabled/,
        /media\.navigator\.mediadatadecoder_h264_enabled/, /another browser/]) assert.match(hint, want);
      await page.close();
    } finally {
      if (plain) await plain.close();
    }
  });

  test(`${name}: a connected page that decodes no picture for 10 s says so, until the picture comes`, async () => {
    // The capture command waits for a file before it starts the capture program: until then
    // the connection is up and no video comes.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'deskhost-nopicture-'));
    const go = path.join(dir, 'go');
    const held = `sh -c 'while [ ! -e ${go} ]; do sleep 0.1; done; exec ${lib.CAPTURE} --idle-skip false "$@"' capture`;
    const slow = new lib.Host(['--web-client', '--token', TOKEN, '--capture', 'exec', '--capture-cmd', held,
      '--max-width', '640'], {}, '', 8772);
    try {
      await slow.ready();
      const page = await openPage(browsers[kind], slow.url('/'));
      await logIn(page, 'Waiting');
      await waitText(page, '#role', /^You control/);
      await slow.waitFor(/\[Waiting·[0-9a-f]{4}\] peer connection state: connected/);
      assert.equal(await page.$eval('#notice', (el) => el.hidden), true, 'no notice before 10 s');
      await waitText(page, '#notice',
        /^No picture for 1\d s although the connection is up: no video arrives from the host\./, 25000);
      assert.equal(await page.$eval('#notice', (el) => el.hidden), false);
      fs.writeFileSync(go, '');
      await page.evaluate(() => { window.dev = { video: document.getElementById('video') }; });
      await lib.waitClientPicture(slow, { page }, 20000);
      await page.waitForFunction(() => document.getElementById('notice').hidden, { timeout: 5000 });
      assert.deepEqual(cspErrors, []);
      await page.close();
    } finally {
      await slow.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test(`${name}: picture, keys, text, clicks, wheel, clipboard, pointer shape and stats through the page`, async () => {
    // What the test client printed before this case does not count.
    const from = client.lines.length;
    const seen = (re, timeoutMs) => client.wait(re, timeoutMs, from);
    const page = await openPage(browsers[kind]);
    await logIn(page, 'Alpha');
    await waitText(page, '#role', /^You control/);
    // The token stays in the tab's session storage only.
    const kept = await page.evaluate(() => ({ session: sessionStorage.getItem('norvale.token'), local: localStorage.length }));
    assert.deepEqual(kept, { session: TOKEN, local: 0 });
    assert.ok(!page.url().includes(TOKEN));

    // The test client's picture, red on the left and blue on the right, decoded by the
    // browser's H.264 decoder.
    await page.evaluate(() => { window.dev = { video: document.getElementById('video') }; });
    await lib.waitClientPicture(host, { page }, 20000);
    await host.until(async () => (await framesDecoded(page)) >= 10, 10000);
    // The README's picture of the viewer (docs/viewer.png): NORVALE_SCREENSHOT names the file to write.
    if (kind === 'chromium' && process.env.NORVALE_SCREENSHOT) await page.screenshot({ path: process.env.NORVALE_SCREENSHOT });

    // A click at a quarter of the picture's width lands at a quarter of the desktop's, and
    // is the gesture that starts the sound.
    assert.equal(await page.$eval('#video', (v) => v.muted), true);
    await clickAt(page, 0.25, 0.5);
    await seen(/^button 1 3[12]\d 3[56]\d$/);
    assert.equal(await page.$eval('#video', (v) => v.muted), false);
    await clickAt(page, 0.75, 0.25);
    await seen(/^button 1 9[56]\d 1[78]\d$/);
    const rightClick = await pointAt(page, 0.5, 0.5);
    await page.mouse.click(rightClick.x, rightClick.y, { button: 'right' });
    await seen(/^button 3 6[34]\d 3[56]\d$/);

    // Keys as HID usages: letters, digits, a shifted letter.
    await page.keyboard.type('a1');
    await seen(/^key a$/);
    await seen(/^key 1$/);
    await page.keyboard.down('ShiftLeft');
    await page.keyboard.press('KeyC');
    await page.keyboard.up('ShiftLeft');
    await seen(/^key C$/);

    // Text that arrives without a key: typed once.
    await page.keyboard.sendCharacter('é');
    await seen(/^key eacute$/);
    const typed = (line) => client.lines.slice(from).filter((l) => l === line).length;
    // Text composed by an input method: typed once, its keys not at all. Only Chromium's
    // DevTools protocol drives an input method; WebDriver BiDi has no composition.
    if (kind === 'chromium') {
      const cdp = await page.target().createCDPSession();
      await cdp.send('Input.imeSetComposition', { text: 'n', selectionStart: 1, selectionEnd: 1 });
      await cdp.send('Input.imeSetComposition', { text: 'ñ', selectionStart: 1, selectionEnd: 1 });
      await cdp.send('Input.insertText', { text: 'ñ' });
      await seen(/^key ntilde$/);
    }
    await page.keyboard.type('z');
    await seen(/^key z$/);
    if (kind === 'chromium') {
      assert.equal(typed('key ntilde'), 1, 'composed text typed once');
      assert.equal(typed('key n'), 0, 'the composition\'s keys are not typed');
    }
    assert.equal(typed('key eacute'), 1, 'inserted text typed once');

    // Wheel: one notch down, one notch up.
    const mid = await pointAt(page, 0.5, 0.5);
    await page.mouse.move(mid.x, mid.y);
    await page.mouse.wheel({ deltaY: 100 });
    await seen(/^button 5 /);
    await page.mouse.wheel({ deltaY: -100 });
    await seen(/^button 4 /);

    // Clipboard both ways through the text box (no async clipboard on a plain-HTTP page).
    await page.click('#clipToggle');
    const out = `from the ${name} page`;
    await page.$eval('#clipText', (el, v) => { el.value = v; }, out);
    await page.click('#clipSend');
    await host.until(() => {
      try { return execFileSync('xclip', ['-selection', 'clipboard', '-o'], { encoding: 'utf8', timeout: 3000 }) === out; } catch { return false; }
    }, 8000);
    const back = `<b>from the host to ${name}</b>`;
    const setter = spawn('xclip', ['-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
    setter.stdin.end(back);
    await page.waitForFunction((v) => document.getElementById('clipText').value === v, { timeout: 8000 }, back);
    assert.equal(await page.$('#clip b'), null, 'host text is not markup');

    // The stats overlay, toggled by its key, counts frames.
    await clickAt(page, 0.5, 0.9);
    await page.keyboard.down('ControlLeft');
    await page.keyboard.down('AltLeft');
    await page.keyboard.down('ShiftLeft');
    await page.keyboard.press('KeyS');
    await page.keyboard.up('ShiftLeft');
    await page.keyboard.up('AltLeft');
    await page.keyboard.up('ControlLeft');
    await waitText(page, '#stats', /fps\s+[1-9]/);
    assert.match(await text(page, '#stats'), /bitrate\s+\d/);
    assert.equal(typed('key S') + typed('key s'), 0, 'the stats key is not sent');

    // The display picker lists the capture's displays; the host's pointer shape is the
    // picture's CSS cursor.
    await page.waitForFunction(() => document.getElementById('display').options.length >= 1);
    assert.match(await page.$eval('#display option', (o) => o.textContent), /^Display 1 \(1280×720\)$/);
    await page.waitForFunction(() => document.getElementById('surface').style.cursor !== '');

    // A quality preset reaches the capture: the picture comes back 960 pixels wide.
    const mark = host.lines.length;
    await page.select('#quality', '15,960,1000000');
    await host.waitFor(/quality change → fps=15 maxWidth=960 bitrate=1000000 \(relaunch capture\)/, 10000, mark);
    await page.waitForFunction(() => document.getElementById('video').videoWidth === 960, { timeout: 20000 });
    // Back to the host's default for the next case.
    await page.select('#quality', '30,1280,3000000');
    await host.waitFor(/quality change → fps=30 maxWidth=1280 bitrate=3000000 \(relaunch capture\)/, 10000, mark);
    assert.deepEqual(cspErrors, []);
    await page.close();
  });
}

test('two pages: the newcomer controls, takeover moves control back; nothing stays held on blur', async () => {
  const a = await openPage();
  await logIn(a, 'Alpha');
  await waitText(a, '#role', /^You control/);
  const b = await openPage();
  // A name with markup in it is shown as text.
  await logIn(b, '<i>Beta</i>');
  await waitText(b, '#role', /^You control · \d+ connected$/);
  await waitText(a, '#role', /^Watching · <i>Beta<\/i> controls · \d+ connected$/);
  assert.equal(await a.$('#role i'), null);
  assert.equal(await a.$eval('#takeover', (el) => el.hidden), false);
  assert.equal(await b.$eval('#takeover', (el) => el.hidden), true);

  // The viewer's keys go nowhere.
  await a.bringToFront();
  const p = await pointAt(a, 0.5, 0.5);
  await a.mouse.click(p.x, p.y);
  let mark = client.lines.length;
  await a.keyboard.type('q');
  await b.bringToFront();
  await b.mouse.click(p.x, p.y);
  await b.keyboard.type('w');
  await client.wait(/^key w$/);
  assert.ok(!client.lines.slice(mark).includes('key q'), 'a viewer\'s key is not typed');

  // Takeover.
  await a.bringToFront();
  await a.click('#takeover');
  await waitText(a, '#role', /^You control · \d+ connected$/);
  await waitText(b, '#role', /^Watching · Alpha controls · \d+ connected$/);

  // Alpha holds Shift and the left button, then its page loses focus to the other tab.
  await a.mouse.move(p.x, p.y);
  await a.mouse.down();
  await a.keyboard.down('ShiftLeft');
  await host.waitFor(/\[Alpha·[0-9a-f]{4}\] \[input\] "\{\\"t\\":\\"key\\",\\"code\\":225,\\"down\\":true\}"/);
  const blurMark = host.lines.length;
  await b.bringToFront();
  await host.waitFor(/\[Alpha·[0-9a-f]{4}\] \[input\] "\{\\"t\\":\\"key\\",\\"code\\":225,\\"down\\":false\}"/, 5000, blurMark);
  await host.waitFor(/\[Alpha·[0-9a-f]{4}\] \[input\] "\{\\"t\\":\\"mbtn\\",\\"b\\":\\"left\\",\\"down\\":false\}"/, 5000, blurMark);
  // Back on the page, a letter comes out in lower case: Shift is not held on the desktop.
  await a.bringToFront();
  await a.keyboard.up('ShiftLeft');
  await a.mouse.up();
  mark = client.lines.length;
  await a.keyboard.type('d');
  await client.wait(/^key d$/);
  assert.ok(!client.lines.slice(mark).includes('key D'));
  // The input channel is ordered: whatever the page sent before the "d" is logged before it.
  await host.waitFor(/\[input\] "\{\\"t\\":\\"key\\",\\"code\\":7,\\"down\\":false\}"/, 5000, blurMark);
  // Letting go of the keys on the page after the release sends nothing more.
  assert.equal(inputLines(blurMark, /\\"t\\":\\"key\\",\\"code\\":225,\\"down\\":false/).length, 1, 'Shift released once');
  assert.equal(inputLines(blurMark, /\\"t\\":\\"mbtn\\",\\"b\\":\\"left\\",\\"down\\":false/).length, 1, 'button released once');
  assert.deepEqual(cspErrors, []);
  await a.close();
  await b.close();
});

// GET over HTTPS, trusting the test's own certificate; status and body.
function httpsGet(url, ca) {
  return new Promise((resolve, reject) => {
    require('node:https').get(url, { ca }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body, csp: res.headers['content-security-policy'] }));
    }).on('error', reject);
  });
}

test('over HTTPS: the page and the endpoint, a secure context with the async clipboard', async () => {
  await host.stop();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'deskhost-tls-'));
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2',
    '-subj', '/CN=deskhost-test', '-addext', `subjectAltName=IP:${lib.HOST_ADDR}`], { stdio: 'ignore' });
  host = new lib.Host(['--web-client', '--token', TOKEN, '--tls-cert', cert, '--tls-key', key, '--capture', 'exec',
    '--capture-cmd', `${lib.CAPTURE} --idle-skip false`, '--fps', '30', '--max-width', '1280'], pulse.env);
  await host.waitFor(/signaling on https:\/\/198\.18\.0\.1:8771\/api\/v1\/webrtc\/offer/);
  await host.waitFor(/viewer page on https:\/\/198\.18\.0\.1:8771\/$/);
  const ca = fs.readFileSync(cert);
  const origin = `https://${lib.HOST_ADDR}:${host.port}`;
  await host.until(async () => { try { await httpsGet(`${origin}/`, ca); return true; } catch { return false; } });
  const pageRes = await httpsGet(`${origin}/`, ca);
  assert.equal(pageRes.status, 200);
  assert.match(pageRes.body, /<video/);
  assert.match(pageRes.csp, /default-src 'none'/);
  assert.deepEqual(await httpsGet(`${origin}/api/v1/webrtc/offer`, ca), { status: 405, body: '{"error":"POST required"}\n', csp: undefined });
  // Plain HTTP on the TLS port gets no page.
  await assert.rejects(fetch(host.url('/')));

  const cdp = await browser.target().createCDPSession();
  await cdp.send('Security.setIgnoreCertificateErrors', { ignore: true });
  await browser.defaultBrowserContext().overridePermissions(origin, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
  const page = await browser.newPage();
  await page.goto(`${origin}/`);
  assert.equal(await page.evaluate(() => window.isSecureContext), true);
  await logIn(page, 'Secure');
  await waitText(page, '#role', /^You control/);
  await page.evaluate(() => { window.dev = { video: document.getElementById('video') }; });
  await lib.waitClientPicture(host, { page }, 20000);
  await clickAt(page, 0.5, 0.5);
  await page.keyboard.type('k');
  await client.wait(/^key k$/);

  // Host → device through the async clipboard while the page has the focus.
  const setter = spawn('xclip', ['-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  setter.stdin.end('over tls');
  await page.waitForFunction(() => document.getElementById('clipText').value === 'over tls', { timeout: 8000 });
  await page.waitForFunction(async () => (await navigator.clipboard.readText()) === 'over tls', { timeout: 8000 });
  // Device → host: "Send local clipboard" reads it.
  await page.evaluate(() => navigator.clipboard.writeText('local text'));
  await page.click('#clipToggle');
  await page.click('#clipRead');
  await host.until(() => {
    try { return execFileSync('xclip', ['-selection', 'clipboard', '-o'], { encoding: 'utf8', timeout: 3000 }) === 'local text'; } catch { return false; }
  }, 8000);
  assert.deepEqual(cspErrors, []);
  await page.close();
  fs.rmSync(dir, { recursive: true, force: true });
});
