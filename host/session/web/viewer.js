// The browser viewer: one device of the host, in a page. Every text that comes from the host
// is shown through textContent or form values only.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const OFFER_PATH = '/api/v1/webrtc/offer';
  const CLIENT = 'norvale-web';
  // The token lives in this tab's session storage only; it never goes into the URL.
  const TOKEN_KEY = 'norvale.token';
  const NAME_KEY = 'norvale.name';
  const DEVICE_KEY = 'norvale.device';

  // KeyboardEvent.code → USB HID usage (keyboard page).
  const HID = (() => {
    const m = Object.create(null);
    for (let i = 0; i < 26; i++) m[`Key${String.fromCharCode(65 + i)}`] = 0x04 + i;
    for (let i = 1; i <= 9; i++) m[`Digit${i}`] = 0x1d + i;
    m.Digit0 = 0x27;
    for (let i = 1; i <= 12; i++) m[`F${i}`] = 0x39 + i;
    for (let i = 1; i <= 9; i++) m[`Numpad${i}`] = 0x58 + i;
    m.Numpad0 = 0x62;
    Object.assign(m, {
      Enter: 0x28, Escape: 0x29, Backspace: 0x2a, Tab: 0x2b, Space: 0x2c, Minus: 0x2d, Equal: 0x2e,
      BracketLeft: 0x2f, BracketRight: 0x30, Backslash: 0x31, Semicolon: 0x33, Quote: 0x34, Backquote: 0x35,
      Comma: 0x36, Period: 0x37, Slash: 0x38, CapsLock: 0x39, PrintScreen: 0x46, ScrollLock: 0x47, Pause: 0x48,
      Insert: 0x49, Home: 0x4a, PageUp: 0x4b, Delete: 0x4c, End: 0x4d, PageDown: 0x4e, ArrowRight: 0x4f,
      ArrowLeft: 0x50, ArrowDown: 0x51, ArrowUp: 0x52, NumLock: 0x53, NumpadDivide: 0x54, NumpadMultiply: 0x55,
      NumpadSubtract: 0x56, NumpadAdd: 0x57, NumpadEnter: 0x58, NumpadDecimal: 0x63, IntlBackslash: 0x64,
      ContextMenu: 0x65, NumpadEqual: 0x67, ControlLeft: 0xe0, ShiftLeft: 0xe1, AltLeft: 0xe2, MetaLeft: 0xe3,
      ControlRight: 0xe4, ShiftRight: 0xe5, AltRight: 0xe6, MetaRight: 0xe7,
    });
    return m;
  })();

  const BUTTONS = ['left', 'middle', 'right'];

  // What to do when the host refuses this browser for lacking H.264, the only video it sends.
  const H264_HINT = 'This browser offered no H.264 video, the only video the host sends. Turn on the browser\'s '
    + 'H.264 support (in Firefox: enable the OpenH264 plugin under Add-ons and themes → Plugins; without the plugin, '
    + 'set media.webrtc.hw.h264.enabled and media.navigator.mediadatadecoder_h264_enabled to true in about:config to '
    + 'use the system\'s decoder where Firefox allows it on this machine), or open this page in another browser such '
    + 'as Chromium, Chrome, Edge or Safari.';
  // A connected page that decodes no picture for this long says so; a still desktop still
  // brings a picture every 2 s.
  const NO_PICTURE_MS = 10000;

  // The host's pointer shapes as CSS cursors; "" (hidden or unknown) hides the local pointer.
  const CURSORS = {
    arrow: 'default', ibeam: 'text', wait: 'wait', cross: 'crosshair', uparrow: 'default',
    sizenwse: 'nwse-resize', sizenesw: 'nesw-resize', sizewe: 'ew-resize', sizens: 'ns-resize',
    sizeall: 'move', no: 'not-allowed', hand: 'pointer', appstarting: 'progress', '': 'none',
  };

  const ui = {
    login: $('login'), token: $('token'), name: $('name'), status: $('status'), hint: $('hint'), notice: $('notice'),
    viewer: $('viewer'), role: $('role'), takeover: $('takeover'), quality: $('quality'),
    display: $('display'), clipToggle: $('clipToggle'), lock: $('lock'), statsToggle: $('statsToggle'),
    sound: $('sound'), update: $('update'), updateText: $('updateText'), updateGo: $('updateGo'),
    video: $('video'), surface: $('surface'), keys: $('keys'), switching: $('switching'),
    switchingText: $('switchingText'), stats: $('stats'), clip: $('clip'), clipText: $('clipText'),
    clipSend: $('clipSend'), clipRead: $('clipRead'), clipNote: $('clipNote'),
  };

  // The current session, or null.
  let st = null;

  function deviceId() {
    let id = sessionStorage.getItem(DEVICE_KEY);
    if (!id) {
      const b = crypto.getRandomValues(new Uint8Array(12));
      id = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
      sessionStorage.setItem(DEVICE_KEY, id);
    }
    return id;
  }

  function showLogin(message, hint) {
    ui.viewer.hidden = true;
    ui.login.hidden = false;
    ui.status.textContent = message || '';
    ui.hint.textContent = hint || '';
    ui.hint.hidden = !hint;
    // A token the host took stays at hand for reconnecting.
    ui.token.value = sessionStorage.getItem(TOKEN_KEY) || '';
    ui.token.focus();
  }

  function gathered(pc, timeoutMs) {
    return new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      const t = setTimeout(resolve, timeoutMs);
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') { clearTimeout(t); resolve(); }
      });
    });
  }

  async function connect(token, name) {
    if (st) end(null);
    ui.status.textContent = 'Connecting…';
    // No ICE servers: the page talks to its own host and nobody else.
    const pc = new RTCPeerConnection({ iceServers: [] });
    const s = {
      pc, role: '', controller: '', clients: 0, keysHeld: new Set(), buttonsHeld: new Set(),
      pos: { x: 0.5, y: 0.5 }, locked: false, latestUpdate: '', pingRtt: null, prevStats: null, timers: [],
      picture: { frames: 0, packets: 0, since: performance.now() },
    };
    st = s;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    s.control = pc.createDataChannel('control');
    s.input = pc.createDataChannel('input');
    s.control.onmessage = (e) => { if (st === s) onControl(e.data); };
    s.input.onmessage = (e) => { if (st === s) onInputReply(e.data); };
    s.input.onopen = () => {
      s.timers.push(setInterval(() => {
        if (s.input.readyState === 'open') s.input.send(JSON.stringify({ t: 'ping', ts: Date.now() }));
      }, 2000));
    };
    const stream = new MediaStream();
    pc.ontrack = (e) => {
      stream.addTrack(e.track);
      ui.video.srcObject = stream;
      ui.video.play().catch(() => {});
      if (e.track.kind === 'audio' && ui.video.muted) ui.sound.hidden = false;
    };
    pc.onconnectionstatechange = () => {
      if (st !== s) return;
      if (pc.connectionState === 'failed' || pc.connectionState === 'closed') end('The connection to the host was lost.');
    };

    let res;
    let body = {};
    try {
      await pc.setLocalDescription(await pc.createOffer());
      await gathered(pc, 5000);
      res = await fetch(OFFER_PATH, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ token, client: CLIENT, device: deviceId(), name, sdp: pc.localDescription.sdp }),
        cache: 'no-store',
        credentials: 'omit',
        referrerPolicy: 'no-referrer',
      });
      try { body = await res.json(); } catch { body = {}; }
    } catch (err) {
      if (st === s) end(`Cannot reach the host: ${err.message}`);
      return;
    }
    if (st !== s) return;
    if (!res.ok || typeof body.sdp !== 'string') {
      if (res.status === 403) sessionStorage.removeItem(TOKEN_KEY);
      const error = typeof body.error === 'string' && body.error ? body.error : `The host answered HTTP ${res.status}.`;
      end(error, res.status === 400 && error.includes('H.264') ? H264_HINT : '');
      return;
    }
    sessionStorage.setItem(TOKEN_KEY, token);
    sessionStorage.setItem(NAME_KEY, name);
    try {
      await pc.setRemoteDescription({ type: 'answer', sdp: body.sdp });
    } catch (err) {
      end(`The host's answer could not be used: ${err.message}`);
      return;
    }
    ui.token.value = '';
    ui.login.hidden = true;
    ui.viewer.hidden = false;
    showRole();
    s.timers.push(setInterval(() => { if (st === s && !ui.stats.hidden) updateStats(s); }, 1000));
    s.timers.push(setInterval(() => { if (st === s) watchPicture(s); }, 1000));
    ui.keys.focus({ preventScroll: true });
  }

  // Ends the session; with a message (and a hint of what to do), back to the token form.
  function end(message, hint) {
    const s = st;
    if (!s) return;
    releaseAll();
    st = null;
    s.timers.forEach(clearInterval);
    try { s.pc.close(); } catch { /* already closed */ }
    if (document.pointerLockElement) document.exitPointerLock();
    ui.video.srcObject = null;
    ui.switching.hidden = true;
    ui.notice.hidden = true;
    ui.update.hidden = true;
    ui.sound.hidden = true;
    ui.display.replaceChildren();
    if (message !== null) showLogin(message, hint);
  }

  function sendControl(msg) {
    if (st && st.control.readyState === 'open') st.control.send(JSON.stringify(msg));
  }

  // Input goes to the host only while this page controls.
  function sendInput(msg) {
    if (!st || st.role !== 'controller' || st.input.readyState !== 'open') return false;
    st.input.send(JSON.stringify(msg));
    return true;
  }

  // Lets go of every key and button this page holds down on the desktop.
  function releaseAll() {
    if (!st) return;
    const open = st.input.readyState === 'open';
    for (const code of st.keysHeld) if (open) st.input.send(JSON.stringify({ t: 'key', code, down: false }));
    for (const b of st.buttonsHeld) if (open) st.input.send(JSON.stringify({ t: 'mbtn', b, down: false }));
    st.keysHeld.clear();
    st.buttonsHeld.clear();
  }

  // ---- Host messages ----

  const handlers = {
    role(m) {
      const wasController = st.role === 'controller';
      st.role = m.role === 'controller' ? 'controller' : 'viewer';
      st.controller = typeof m.controller === 'string' ? m.controller : '';
      st.clients = Number.isFinite(m.clients) ? m.clients : 0;
      // The host released what this page held when control moved away.
      if (wasController && st.role !== 'controller') { st.keysHeld.clear(); st.buttonsHeld.clear(); }
      showRole();
    },
    displays(m) {
      const list = Array.isArray(m.list) ? m.list : [];
      const options = list.map((d, i) => {
        const o = document.createElement('option');
        const index = Number.isInteger(d && d.index) ? d.index : i;
        o.value = String(index);
        const name = d && typeof d.name === 'string' ? d.name : `Display ${index + 1}`;
        o.textContent = d && d.width && d.height ? `${name} (${d.width}×${d.height})` : name;
        o.selected = index === m.current;
        return o;
      });
      ui.display.replaceChildren(...options);
    },
    cursor(m) {
      const css = Object.prototype.hasOwnProperty.call(CURSORS, m.c) ? CURSORS[m.c] : 'default';
      ui.surface.style.cursor = css;
    },
    clipboard(m) {
      if (typeof m.s !== 'string') return;
      ui.clipText.value = m.s;
      if (navigator.clipboard && navigator.clipboard.writeText && document.hasFocus()) {
        navigator.clipboard.writeText(m.s).then(
          () => { ui.clipNote.textContent = 'Host clipboard copied to this device.'; },
          () => { ui.clipNote.textContent = 'Host clipboard text is in the box.'; });
      } else {
        ui.clipNote.textContent = 'Host clipboard text is in the box.';
      }
    },
    switching(m) {
      ui.switching.hidden = !m.on;
      ui.switchingText.textContent = m.reason === 'secure_desktop'
        ? 'The host shows a secure desktop; the picture returns when it closes.'
        : m.reason === 'worker_failed'
          ? 'The host could not start on this desktop (see its log); it tries again when the desktop changes.'
          : 'Switching desktop…';
    },
    hostupdate(m) {
      const state = typeof m.state === 'string' ? m.state : 'none';
      const latest = typeof m.latest === 'string' ? m.latest : '';
      const current = typeof m.current === 'string' ? m.current : '';
      st.latestUpdate = state === 'available' || state === 'failed' ? latest : '';
      let text = `Host ${current}`;
      if (latest) text += `: version ${latest}`;
      text += ` (${state})`;
      if (typeof m.error === 'string' && m.error) text += ` — ${m.error}`;
      ui.updateText.textContent = text;
      ui.update.hidden = state === 'none' && !latest;
      showRole();
    },
  };

  function onControl(text) {
    let m;
    try { m = JSON.parse(text); } catch { return; }
    if (!m || typeof m !== 'object' || typeof m.t !== 'string') return;
    if (Object.prototype.hasOwnProperty.call(handlers, m.t)) handlers[m.t](m);
  }

  function onInputReply(text) {
    let m;
    try { m = JSON.parse(text); } catch { return; }
    if (m && m.t === 'pong' && Number.isFinite(m.ts)) st.pingRtt = Date.now() - m.ts;
  }

  function showRole() {
    if (!st) return;
    const n = st.clients ? ` · ${st.clients} connected` : '';
    if (st.role === 'controller') ui.role.textContent = `You control${n}`;
    else if (st.role) ui.role.textContent = `Watching · ${st.controller || 'nobody'} controls${n}`;
    else ui.role.textContent = 'Connecting…';
    const controls = st.role === 'controller';
    ui.takeover.hidden = controls || !st.role;
    ui.display.disabled = !controls;
    ui.updateGo.hidden = !(controls && st.latestUpdate);
    ui.updateGo.textContent = st.latestUpdate ? `Update to ${st.latestUpdate}` : 'Update';
  }

  // ---- Input ----

  // Where the picture is drawn inside the video element (object-fit: contain).
  function contentRect() {
    const r = ui.video.getBoundingClientRect();
    const vw = ui.video.videoWidth;
    const vh = ui.video.videoHeight;
    if (!vw || !vh) return { left: r.left, top: r.top, width: r.width, height: r.height };
    const scale = Math.min(r.width / vw, r.height / vh);
    const w = vw * scale;
    const h = vh * scale;
    return { left: r.left + (r.width - w) / 2, top: r.top + (r.height - h) / 2, width: w, height: h };
  }

  const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);

  function movePointer(e) {
    if (!st) return;
    const r = contentRect();
    if (!r.width || !r.height) return;
    if (st.locked) {
      st.pos.x = clamp01(st.pos.x + e.movementX / r.width);
      st.pos.y = clamp01(st.pos.y + e.movementY / r.height);
    } else {
      st.pos.x = clamp01((e.clientX - r.left) / r.width);
      st.pos.y = clamp01((e.clientY - r.top) / r.height);
    }
    sendInput({ t: 'mmove', x: st.pos.x, y: st.pos.y });
  }

  function firstGesture() {
    if (ui.video.muted) {
      ui.video.muted = false;
      ui.video.play().catch(() => {});
    }
    ui.sound.hidden = true;
  }

  ui.surface.addEventListener('pointerdown', (e) => {
    firstGesture();
    ui.keys.focus({ preventScroll: true });
    e.preventDefault();
    const b = BUTTONS[e.button];
    if (!st || !b) return;
    if (!st.locked) ui.surface.setPointerCapture(e.pointerId);
    movePointer(e);
    if (sendInput({ t: 'mbtn', b, down: true })) st.buttonsHeld.add(b);
  });
  ui.surface.addEventListener('pointerup', (e) => {
    const b = BUTTONS[e.button];
    if (!st || !b || !st.buttonsHeld.has(b)) return;
    st.buttonsHeld.delete(b);
    sendInput({ t: 'mbtn', b, down: false });
  });
  ui.surface.addEventListener('pointermove', movePointer);
  ui.surface.addEventListener('contextmenu', (e) => e.preventDefault());
  ui.surface.addEventListener('wheel', (e) => {
    e.preventDefault();
    // 100 units are one notch: a pixel delta of 100 is one notch, a line delta three lines.
    const per = e.deltaMode === 1 ? 100 / 3 : e.deltaMode === 2 ? 100 : 1;
    const dx = Math.round(e.deltaX * per);
    const dy = Math.round(e.deltaY * per);
    if (dx || dy) sendInput({ t: 'mwheel', dx, dy });
  }, { passive: false });

  const isStatsKey = (e) => e.code === 'KeyS' && e.ctrlKey && e.altKey && e.shiftKey;

  ui.keys.addEventListener('keydown', (e) => {
    firstGesture();
    if (isStatsKey(e)) {
      e.preventDefault();
      toggleStats();
      return;
    }
    // Keys that compose text are sent as the text they make.
    if (e.isComposing || e.keyCode === 229) return;
    const code = HID[e.code];
    if (code === undefined || !st) return;
    e.preventDefault();
    // The desktop repeats held keys itself.
    if (st.keysHeld.has(code)) return;
    if (sendInput({ t: 'key', code, down: true })) st.keysHeld.add(code);
  });
  ui.keys.addEventListener('keyup', (e) => {
    const code = HID[e.code];
    if (code === undefined || !st || !st.keysHeld.has(code)) return;
    e.preventDefault();
    st.keysHeld.delete(code);
    sendInput({ t: 'key', code, down: false });
  });
  ui.keys.addEventListener('input', (e) => {
    if (e.inputType === 'insertText' && !e.isComposing && e.data) sendInput({ t: 'text', s: e.data });
    if (!e.isComposing) ui.keys.value = '';
  });
  ui.keys.addEventListener('compositionend', (e) => {
    if (e.data) sendInput({ t: 'text', s: e.data });
    ui.keys.value = '';
  });
  // Nothing stays pressed on the desktop once this page stops seeing the keyboard.
  ui.keys.addEventListener('blur', releaseAll);
  window.addEventListener('blur', releaseAll);
  window.addEventListener('pagehide', releaseAll);
  document.addEventListener('visibilitychange', () => { if (document.hidden) releaseAll(); });

  ui.lock.addEventListener('click', () => {
    const r = ui.surface.requestPointerLock();
    if (r && r.catch) r.catch(() => {});
  });
  document.addEventListener('pointerlockchange', () => {
    if (!st) return;
    st.locked = document.pointerLockElement === ui.surface;
    if (st.locked) ui.keys.focus({ preventScroll: true });
  });

  // ---- Controls ----

  ui.takeover.addEventListener('click', () => sendControl({ t: 'takeover' }));
  ui.quality.addEventListener('change', () => {
    const v = ui.quality.value;
    if (!v) return;
    const [fps, maxWidth, bitrate] = v.split(',').map(Number);
    sendControl({ t: 'quality', fps, maxWidth, bitrate });
  });
  ui.display.addEventListener('change', () => sendControl({ t: 'display', id: Number(ui.display.value) }));
  ui.updateGo.addEventListener('click', () => { if (st && st.latestUpdate) sendControl({ t: 'update', v: st.latestUpdate }); });
  ui.clipToggle.addEventListener('click', () => { ui.clip.hidden = !ui.clip.hidden; });

  function sendClipboard(text) {
    if (!st) return;
    if (st.role !== 'controller') {
      ui.clipNote.textContent = 'Only the device in control can set the host clipboard.';
      return;
    }
    if (!text) return;
    sendControl({ t: 'clipboard', s: text });
    ui.clipNote.textContent = 'Sent to the host clipboard.';
  }
  ui.clipSend.addEventListener('click', () => sendClipboard(ui.clipText.value));
  ui.clipRead.addEventListener('click', () => {
    if (!navigator.clipboard || !navigator.clipboard.readText) {
      ui.clipNote.textContent = 'This browser does not let the page read the clipboard here; paste into the box.';
      return;
    }
    navigator.clipboard.readText().then((text) => {
      ui.clipText.value = text;
      sendClipboard(text);
    }, () => { ui.clipNote.textContent = 'Clipboard access was refused; paste into the box.'; });
  });

  // ---- Stats ----

  function toggleStats() {
    ui.stats.hidden = !ui.stats.hidden;
    if (!ui.stats.hidden && st) updateStats(st);
  }
  ui.statsToggle.addEventListener('click', toggleStats);

  async function updateStats(s) {
    const report = await s.pc.getStats();
    let video = null;
    let bytes = 0;
    let pairId = '';
    const byId = new Map();
    report.forEach((r) => {
      byId.set(r.id, r);
      if (r.type === 'inbound-rtp') {
        bytes += r.bytesReceived || 0;
        if (r.kind === 'video') video = r;
      }
      if (r.type === 'transport' && r.selectedCandidatePairId) pairId = r.selectedCandidatePairId;
    });
    const pair = byId.get(pairId);
    const now = performance.now();
    const prev = s.prevStats;
    s.prevStats = { now, bytes, frames: video ? video.framesDecoded || 0 : 0 };
    const lines = [];
    if (prev && now > prev.now) {
      const secs = (now - prev.now) / 1000;
      lines.push(`fps      ${((s.prevStats.frames - prev.frames) / secs).toFixed(1)}`);
      lines.push(`bitrate  ${((8 * (bytes - prev.bytes)) / secs / 1e6).toFixed(2)} Mbit/s`);
    }
    if (pair && Number.isFinite(pair.currentRoundTripTime)) lines.push(`RTT      ${(pair.currentRoundTripTime * 1000).toFixed(0)} ms`);
    if (s.pingRtt !== null) lines.push(`input    ${s.pingRtt} ms round trip`);
    if (video) {
      lines.push(`size     ${video.frameWidth || 0}×${video.frameHeight || 0}`);
      lines.push(`lost     ${video.packetsLost || 0} packets`);
    }
    if (st === s) ui.stats.textContent = lines.join('\n');
  }

  // ---- Picture watch ----

  // Counts the time the connection is up without a decoded picture (time spent connecting,
  // switching desktops or hidden does not count) and says so after NO_PICTURE_MS: either
  // video arrives that this browser cannot decode, or none arrives at all.
  async function watchPicture(s) {
    let frames = 0;
    let packets = 0;
    try {
      const report = await s.pc.getStats();
      report.forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'video') {
          frames += r.framesDecoded || 0;
          packets += r.packetsReceived || 0;
        }
      });
    } catch {
      return;
    }
    if (st !== s) return;
    const p = s.picture;
    const now = performance.now();
    const paused = s.pc.connectionState !== 'connected' || !ui.switching.hidden || document.hidden;
    if (frames > p.frames || paused) {
      p.since = now;
      p.packets = packets;
    }
    p.frames = frames;
    const waited = now - p.since;
    if (waited < NO_PICTURE_MS) {
      ui.notice.hidden = true;
      return;
    }
    const secs = Math.floor(waited / 1000);
    ui.notice.textContent = packets > p.packets
      ? `No picture for ${secs} s: video arrives from the host, but this browser decodes none of it. Its H.264 `
        + 'decoder may be missing or turned off: turn on the browser\'s H.264 support (in Firefox: the OpenH264 '
        + 'plugin, or media.navigator.mediadatadecoder_h264_enabled in about:config), or use another browser.'
      : `No picture for ${secs} s although the connection is up: no video arrives from the host. Its screen `
        + 'capture may have stopped; the host\'s log says why.';
    ui.notice.hidden = false;
  }

  // ---- Start ----

  ui.login.addEventListener('submit', (e) => {
    e.preventDefault();
    connect(ui.token.value, ui.name.value.trim() || 'Browser');
  });
  const savedName = sessionStorage.getItem(NAME_KEY);
  if (savedName) ui.name.value = savedName;
  const savedToken = sessionStorage.getItem(TOKEN_KEY);
  if (savedToken !== null) connect(savedToken, ui.name.value.trim() || 'Browser');
  else showLogin('');
})();
