// A small driver for headless Chromium over the DevTools protocol: starts
// the browser, opens pages with scripts injected before the page's own, and
// acts as a user would (real mouse and key events, typed text).
'use strict';
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // keep looking
      }
    }
  }
  throw new Error('Chromium was not found on PATH (Debian package "chromium").');
}

// The client end of a WebSocket (RFC 6455), just enough for the DevTools
// endpoint on the loopback: text messages, fragmentation, ping and close.
// Node has no WebSocket client of its own before version 22.
function openWebSocket(url) {
  return new Promise((resolve, reject) => {
    const key = crypto.randomBytes(16).toString('base64');
    const req = http.request(url.replace(/^ws:/, 'http:'), {
      headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': key },
    });
    req.on('error', reject);
    req.on('response', (res) => reject(new Error(`WebSocket upgrade refused: ${res.statusCode}`)));
    req.on('upgrade', (res, socket, head) => {
      const accept = crypto.createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
      if (res.headers['sec-websocket-accept'] !== accept) {
        socket.destroy();
        reject(new Error('Bad WebSocket handshake'));
        return;
      }
      socket.setNoDelay(true);
      resolve(new WebSocketClient(socket, head));
    });
    req.end();
  });
}

class WebSocketClient {
  constructor(socket, head) {
    this.socket = socket;
    this.buffer = head && head.length ? Buffer.from(head) : Buffer.alloc(0);
    this.fragments = [];
    this.onmessage = null;
    this.onclose = null;
    socket.on('data', (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      this.parse();
    });
    socket.on('close', () => this.onclose && this.onclose());
    socket.on('error', () => {});
  }

  parse() {
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) return;
      const fin = (b[0] & 0x80) !== 0, opcode = b[0] & 0x0f;
      let length = b[1] & 0x7f, offset = 2;
      if (length === 126) {
        if (b.length < 4) return;
        length = b.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (b.length < 10) return;
        length = Number(b.readBigUInt64BE(2));
        offset = 10;
      }
      if (b.length < offset + length) return;
      const payload = b.subarray(offset, offset + length);
      this.buffer = b.subarray(offset + length);
      if (opcode === 0x9) this.frame(0xa, payload);
      else if (opcode === 0x8) this.socket.end();
      else if (opcode === 0x1 || opcode === 0x0) {
        this.fragments.push(Buffer.from(payload));
        if (fin) {
          const text = Buffer.concat(this.fragments).toString('utf8');
          this.fragments = [];
          if (this.onmessage) this.onmessage(text);
        }
      }
    }
  }

  frame(opcode, payload) {
    const length = payload.length;
    const header = length < 126 ? Buffer.alloc(2) : length < 65536 ? Buffer.alloc(4) : Buffer.alloc(10);
    header[0] = 0x80 | opcode;
    if (length < 126) header[1] = 0x80 | length;
    else if (length < 65536) {
      header[1] = 0x80 | 126;
      header.writeUInt16BE(length, 2);
    } else {
      header[1] = 0x80 | 127;
      header.writeBigUInt64BE(BigInt(length), 2);
    }
    const mask = crypto.randomBytes(4);
    const masked = Buffer.alloc(length);
    for (let i = 0; i < length; i++) masked[i] = payload[i] ^ mask[i & 3];
    this.socket.write(Buffer.concat([header, mask, masked]));
  }

  send(text) {
    this.frame(0x1, Buffer.from(text, 'utf8'));
  }

  close() {
    if (!this.socket.destroyed) {
      this.frame(0x8, Buffer.alloc(0));
      this.socket.end();
    }
  }
}

class Connection {
  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Set();
    ws.onmessage = (text) => {
      const data = JSON.parse(text);
      if (data.id && this.pending.has(data.id)) {
        const { resolve, reject, method } = this.pending.get(data.id);
        this.pending.delete(data.id);
        if (data.error) reject(new Error(`${method}: ${data.error.message}`));
        else resolve(data.result);
      } else if (data.method) {
        for (const listener of this.listeners) listener(data);
      }
    };
  }

  send(method, params, sessionId) {
    const id = this.nextId++;
    const message = { id, method, params: params || {} };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.ws.send(JSON.stringify(message));
    });
  }
}

const KEYS = {
  Enter: { code: 'Enter', keyCode: 13, text: '\r' },
  Escape: { code: 'Escape', keyCode: 27 },
  Tab: { code: 'Tab', keyCode: 9 },
  ArrowLeft: { code: 'ArrowLeft', keyCode: 37 },
  ArrowRight: { code: 'ArrowRight', keyCode: 39 },
  ArrowUp: { code: 'ArrowUp', keyCode: 38 },
  ArrowDown: { code: 'ArrowDown', keyCode: 40 },
  PageUp: { code: 'PageUp', keyCode: 33 },
  PageDown: { code: 'PageDown', keyCode: 34 },
  Home: { code: 'Home', keyCode: 36 },
  End: { code: 'End', keyCode: 35 },
  ' ': { code: 'Space', keyCode: 32, text: ' ' },
  r: { code: 'KeyR', keyCode: 82, text: 'r' },
};
const MODIFIERS = { Alt: 1, Control: 2, Meta: 4, Shift: 8 };

class Page {
  constructor(connection, sessionId, targetId) {
    this.connection = connection;
    this.sessionId = sessionId;
    this.targetId = targetId;
    this.errors = [];
    this.waiters = new Set();
    connection.listeners.add((event) => {
      if (event.sessionId !== this.sessionId) return;
      if (event.method === 'Runtime.exceptionThrown') {
        const d = event.params.exceptionDetails;
        this.errors.push((d.exception && d.exception.description) || d.text);
      } else if (event.method === 'Runtime.consoleAPICalled' && event.params.type === 'error') {
        this.errors.push(event.params.args.map((a) => a.value || a.description).join(' '));
      } else if (event.method === 'Log.entryAdded' && event.params.entry.level === 'error') {
        this.errors.push(event.params.entry.text);
      }
      for (const waiter of this.waiters) waiter(event);
    });
  }

  send(method, params) {
    return this.connection.send(method, params, this.sessionId);
  }

  nextEvent(method) {
    return new Promise((resolve) => {
      const waiter = (event) => {
        if (event.method === method) {
          this.waiters.delete(waiter);
          resolve(event.params);
        }
      };
      this.waiters.add(waiter);
    });
  }

  async goto(url) {
    const loaded = this.nextEvent('Page.loadEventFired');
    const result = await this.send('Page.navigate', { url });
    if (result.errorText) throw new Error(`Navigation failed: ${result.errorText}`);
    await loaded;
  }

  // Runs fn(...args) in the page and returns its (awaited) value.
  async evaluate(fn, ...args) {
    const expression = `(${fn.toString()})(...${JSON.stringify(args)})`;
    const result = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true, userGesture: true });
    if (result.exceptionDetails) {
      const d = result.exceptionDetails;
      throw new Error(`In page: ${(d.exception && d.exception.description) || d.text}`);
    }
    return result.result.value;
  }

  // Polls fn in the page until it returns something truthy; a condition
  // that throws (an element not there yet) counts as not yet met. The
  // time-out names what the page was saying, which is usually the reason.
  async waitFor(fn, args, what, timeout) {
    const limit = Date.now() + (timeout || 5000);
    let lastError = null;
    for (;;) {
      try {
        const value = await this.evaluate(fn, ...(args || []));
        if (value) return value;
        lastError = null;
      } catch (error) {
        lastError = error;
      }
      if (Date.now() > limit) {
        const said = await this.evaluate(() => Array.from(document.querySelectorAll('#messages .message p'), (p) => p.textContent)).catch(() => []);
        throw new Error(`Timed out waiting for ${what || fn.toString()}${lastError ? ` (${lastError.message})` : ''}; messages: ${JSON.stringify(said)}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  async box(selector) {
    const box = await this.evaluate((sel) => {
      const node = document.querySelector(sel);
      if (!node) return null;
      node.scrollIntoView({ block: 'center', inline: 'nearest' });
      const r = node.getBoundingClientRect();
      const style = getComputedStyle(node);
      return { x: r.left, y: r.top, width: r.width, height: r.height, visible: r.width > 0 && r.height > 0 && style.visibility !== 'hidden', disabled: Boolean(node.disabled) };
    }, selector);
    if (!box) throw new Error(`No element matches ${selector}`);
    if (!box.visible) throw new Error(`${selector} is not visible`);
    return box;
  }

  async mouse(type, x, y, extra) {
    await this.send('Input.dispatchMouseEvent', Object.assign({ type, x, y, button: 'left', buttons: type === 'mouseReleased' ? 0 : 1, clickCount: 1 }, extra || {}));
  }

  async click(selector) {
    const box = await this.box(selector);
    if (box.disabled) throw new Error(`${selector} is disabled`);
    const x = box.x + box.width / 2, y = box.y + box.height / 2;
    await this.mouse('mouseMoved', x, y, { buttons: 0 });
    await this.mouse('mousePressed', x, y);
    await this.mouse('mouseReleased', x, y);
  }

  // A drag across an element between two horizontal fractions of its width.
  async drag(selector, from, to, y) {
    const box = await this.box(selector);
    const at = (f) => box.x + box.width * f;
    const yy = box.y + box.height * (y === undefined ? 0.4 : y);
    await this.mouse('mouseMoved', at(from), yy, { buttons: 0 });
    await this.mouse('mousePressed', at(from), yy);
    for (let i = 1; i <= 8; i++) await this.mouse('mouseMoved', at(from + ((to - from) * i) / 8), yy);
    await this.mouse('mouseReleased', at(to), yy);
  }

  async press(key, modifiers) {
    const def = KEYS[key];
    if (!def) throw new Error(`Unknown key ${key}`);
    const mask = (modifiers || []).reduce((m, name) => m | MODIFIERS[name], 0);
    const base = { key, code: def.code, windowsVirtualKeyCode: def.keyCode, nativeVirtualKeyCode: def.keyCode, modifiers: mask };
    await this.send('Input.dispatchKeyEvent', Object.assign({ type: def.text && !mask ? 'keyDown' : 'rawKeyDown' }, base, def.text && !mask ? { text: def.text } : {}));
    await this.send('Input.dispatchKeyEvent', Object.assign({ type: 'keyUp' }, base));
  }

  async type(text) {
    await this.send('Input.insertText', { text });
  }

  // Clicks a text field, replaces its text as typed, and leaves it with Tab
  // so that its change event fires.
  async fill(selector, text, leaveWith) {
    await this.click(selector);
    await this.evaluate((sel) => document.querySelector(sel).select(), selector);
    await this.type(text);
    await this.press(leaveWith || 'Tab');
  }

  text(selector) {
    return this.evaluate((sel) => {
      const node = document.querySelector(sel);
      return node ? node.textContent : null;
    }, selector);
  }

  async screenshot(file) {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
  }

  async close() {
    await this.connection.send('Target.closeTarget', { targetId: this.targetId }).catch(() => {});
  }
}

async function launch() {
  const executable = findChromium();
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'karvona-page-'));
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${userDataDir}`,
    '--no-default-browser-check', '--disable-dev-shm-usage', '--remote-debugging-port=0', '--hide-scrollbars',
    // The page's modules load from file: as in the app, whose web view has
    // the same setting.
    '--allow-file-access-from-files',
    'about:blank',
  ];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  const child = spawn(executable, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  const endpoint = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`Chromium did not start:\n${stderr}`)), 30000);
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      const match = /DevTools listening on (ws:\/\/\S+)/.exec(stderr);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Chromium exited with ${code}:\n${stderr}`));
    });
  });
  child.stderr.resume();
  const ws = await openWebSocket(endpoint);
  const connection = new Connection(ws);

  return {
    // A fresh page of the given size with `scripts` run before any of the
    // page's own.
    async newPage(options) {
      const { targetId } = await connection.send('Target.createTarget', { url: 'about:blank' });
      const { sessionId } = await connection.send('Target.attachToTarget', { targetId, flatten: true });
      const page = new Page(connection, sessionId, targetId);
      await page.send('Page.enable');
      await page.send('Runtime.enable');
      await page.send('Log.enable');
      await page.send('Emulation.setDeviceMetricsOverride', { width: options.width || 1140, height: options.height || 820, deviceScaleFactor: 1, mobile: false });
      await page.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: options.colorScheme || 'light' }] });
      for (const source of options.scripts || []) await page.send('Page.addScriptToEvaluateOnNewDocument', { source });
      return page;
    },
    async close() {
      try {
        await connection.send('Browser.close');
      } catch {
        // already gone
      }
      ws.close();
      await new Promise((resolve) => {
        if (child.exitCode !== null) resolve();
        else {
          const timer = setTimeout(() => { child.kill('SIGKILL'); resolve(); }, 5000);
          child.on('exit', () => { clearTimeout(timer); resolve(); });
        }
      });
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

module.exports = { launch, findChromium };
