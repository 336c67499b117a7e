'use strict';
// Drives the real launcher for end-to-end tests: a private X display with a window manager, the
// launcher installed into a temporary folder, and its page over the Chrome DevTools Protocol.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = process.env.KELM_BUILD_DIR || path.join(ROOT, 'build');
const LAUNCHER = path.join(BUILD, 'kelm-launcher');
const OUT = path.join(BUILD, 'e2e-out');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, probe, timeoutMs = 15000, stepMs = 50) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}` +
                      (last instanceof Error ? `: ${last.message}` : ''));
    }
    await sleep(stepMs);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function getJson(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => { try { resolve(JSON.parse(body)); } catch (e) { reject(e); } });
    }).on('error', reject);
  });
}

function stopProcess(child, signal = 'SIGTERM', graceMs = 3000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => { try { child.kill('SIGKILL'); } catch (e) { /* gone */ } }, graceMs);
    child.once('exit', () => { clearTimeout(timer); resolve(); });
    try { child.kill(signal); } catch (e) { clearTimeout(timer); resolve(); }
  });
}

// An X server of our own with openbox on it; trayer too when asked (the tray icon needs a host).
class Desktop {
  static async start({ tray = false } = {}) {
    const desktop = new Desktop();
    for (let attempt = 0; attempt < 20 && !desktop.display; ++attempt) {
      const n = 200 + Math.floor(Math.random() * 700);
      if (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) continue;
      const xvfb = spawn('Xvfb', [`:${n}`, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
                         { stdio: 'ignore' });
      const ok = await until('Xvfb', () => xvfb.exitCode === null && fs.existsSync(`/tmp/.X11-unix/X${n}`),
                             5000).catch(() => false);
      if (ok) {
        desktop.display = `:${n}`;
        desktop.children.push(xvfb);
      } else {
        await stopProcess(xvfb);
      }
    }
    if (!desktop.display) throw new Error('could not start Xvfb');
    // A user session of its own: the single-instance socket lives in its runtime directory.
    desktop.runtimeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-e2e-run-'));
    fs.chmodSync(desktop.runtimeDir, 0o700);
    const env = desktop.env();
    desktop.children.push(spawn('openbox', [], { env, stdio: 'ignore' }));
    if (tray) {
      desktop.children.push(spawn('trayer', ['--edge', 'bottom', '--align', 'right', '--SetDockType', 'true',
                                             '--SetPartialStrut', 'true', '--widthtype', 'request', '--height', '32'],
                                  { env, stdio: 'ignore' }));
      // Windows are centred on the work area: wait until the panel's strut has made it smaller.
      // On a loaded machine the panel can take seconds.
      await until('the tray panel in the work area', () => {
        const m = /_NET_WORKAREA\(CARDINAL\) = \d+, \d+, \d+, (\d+)/.exec(desktop.x(['-root', '_NET_WORKAREA'], 'xprop'));
        return m && Number(m[1]) < 800;
      }, 15000, 50).catch(() => {});
    }
    await sleep(300);
    return desktop;
  }

  constructor() {
    this.display = null;
    this.runtimeDir = null;
    this.children = [];
  }

  // The environment of a program on this desktop (no session bus: the tray is XEmbed's).
  env(extra = {}) {
    const env = { ...process.env, DISPLAY: this.display, XDG_RUNTIME_DIR: this.runtimeDir, ...extra };
    delete env.DBUS_SESSION_BUS_ADDRESS;
    return env;
  }

  // Runs xdotool (or another X tool with `tool`) and returns its trimmed output; '' on failure.
  x(args, tool = 'xdotool') {
    try {
      return execFileSync(tool, args, { env: this.env(), stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim();
    } catch (e) {
      return '';
    }
  }

  // Visible top-level windows whose name matches the regular expression `name`.
  windows(name) {
    const out = this.x(['search', '--onlyvisible', '--name', name]);
    return out ? out.split('\n') : [];
  }

  // Position and size of a window as the X server has it.
  geometry(id) {
    const info = this.x(['-id', id], 'xwininfo');
    const num = (label) => Number((info.match(new RegExp(`${label}:\\s+(-?\\d+)`)) || [])[1]);
    return { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'),
             width: num('Width'), height: num('Height'), mapped: /IsViewable/.test(info) };
  }

  // The colour of one screen pixel as [r, g, b].
  pixel(x, y) {
    const out = execFileSync('import', ['-window', 'root', '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-'],
                             { env: this.env() }).toString();
    const m = out.match(/\((\d+),(\d+),(\d+)/);
    return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
  }
  // The whole screen as a PNG file.
  screenshot(file) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    execFileSync('import', ['-window', 'root', file], { env: { ...process.env, DISPLAY: this.display } });
    return file;
  }

  async stop() {
    for (const child of this.children.reverse()) await stopProcess(child);
    this.children = [];
    if (this.runtimeDir) fs.rmSync(this.runtimeDir, { recursive: true, force: true });
  }
}

// The launcher copied into <tmp>/Portal, so that kelm.ini, data/ and deleteme/ are its own and
// the game root (..) is <tmp>.
class Installation {
  constructor({ ini = null } = {}) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-e2e-'));
    this.portal = path.join(this.root, 'Portal');
    fs.mkdirSync(this.portal);
    this.exe = path.join(this.portal, 'kelm-launcher');
    fs.copyFileSync(LAUNCHER, this.exe);
    fs.chmodSync(this.exe, 0o755);
    if (ini !== null) fs.writeFileSync(path.join(this.portal, 'kelm.ini'), ini);
  }

  remove() {
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// One page over the DevTools protocol.
class Page {
  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.pending = new Map();
    this.console = [];
    this.listeners = [];
    ws.on('message', (data) => this.onMessage(JSON.parse(data)));
    ws.on('close', () => {
      for (const { reject } of this.pending.values()) reject(new Error('DevTools connection closed'));
      this.pending.clear();
    });
  }

  static async connect(port, timeoutMs = 30000) {
    const target = await until('a page target', async () => {
      const list = await getJson(`http://127.0.0.1:${port}/json`);
      return list.find((t) => t.type === 'page' && t.webSocketDebuggerUrl);
    }, timeoutMs, 100);
    const ws = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    const page = new Page(ws);
    await page.send('Runtime.enable');
    await page.send('Page.enable');
    await page.send('Log.enable');
    return page;
  }

  onMessage(msg) {
    if (msg.id !== undefined) {
      const waiter = this.pending.get(msg.id);
      if (!waiter) return;
      this.pending.delete(msg.id);
      if (msg.error) waiter.reject(new Error(`${waiter.method}: ${msg.error.message}`));
      else waiter.resolve(msg.result);
      return;
    }
    if (msg.method === 'Runtime.consoleAPICalled') {
      const text = msg.params.args.map((a) => (a.value !== undefined ? String(a.value) : a.description || a.type)).join(' ');
      this.console.push(`${msg.params.type}: ${text}`);
    } else if (msg.method === 'Runtime.exceptionThrown') {
      const d = msg.params.exceptionDetails;
      this.console.push(`exception: ${d.exception ? d.exception.description : d.text}`);
    } else if (msg.method === 'Log.entryAdded') {
      this.console.push(`${msg.params.entry.level}: ${msg.params.entry.text}`);
    }
    for (const listener of this.listeners) listener(msg);
  }

  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  // The value of a script expression; promises are awaited.
  async evaluate(expression) {
    const result = await this.send('Runtime.evaluate', {
      expression, awaitPromise: true, returnByValue: true, userGesture: true,
    });
    if (result.exceptionDetails) {
      const d = result.exceptionDetails;
      const error = new Error(d.exception ? (d.exception.description || String(d.exception.value)) : d.text);
      error.value = d.exception ? d.exception.value : undefined;
      throw error;
    }
    return result.result.value;
  }

  // Waits until the expression is truthy, and returns its value.
  waitFor(expression, timeoutMs = 15000) {
    return until(expression, () => this.evaluate(expression), timeoutMs, 100);
  }

  // Navigates the page to `url` and returns what the browser received for the document: HTTP
  // status, MIME type and body text.
  async load(url, timeoutMs = 15000) {
    await this.send('Network.enable');
    const seen = {};
    const listener = (msg) => {
      if (msg.method === 'Network.responseReceived' && msg.params.type === 'Document' &&
          msg.params.response.url === url) {
        seen.requestId = msg.params.requestId;
        seen.response = msg.params.response;
      } else if (msg.method === 'Network.loadingFinished' && msg.params.requestId === seen.requestId) {
        seen.finished = true;
      }
    };
    this.listeners.push(listener);
    try {
      await this.send('Page.navigate', { url });
      await until(`the document ${url}`, () => seen.finished, timeoutMs);
      const body = await this.send('Network.getResponseBody', { requestId: seen.requestId });
      return {
        status: seen.response.status,
        mimeType: seen.response.mimeType,
        body: body.base64Encoded ? Buffer.from(body.body, 'base64').toString('utf8') : body.body,
      };
    } finally {
      this.listeners.splice(this.listeners.indexOf(listener), 1);
      await this.send('Network.disable');
    }
  }

  async screenshot(file) {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
    return file;
  }

  close() {
    this.ws.close();
  }
}

// The launcher's torrent engine announces itself (local peer discovery, UPnP, NAT-PMP) on every
// network it finds; tests give it loopback alone.
function requireLoopbackOnly() {
  const others = Object.entries(os.networkInterfaces())
    .filter(([, addresses]) => addresses.some((a) => !a.internal)).map(([name]) => name);
  if (others.length) {
    throw new Error(`the network ${others.join(', ')} is reachable: run the test through tests/support/netns`);
  }
}

class Launcher {
  // Starts the launcher on `desktop` from `install` with `args`, and connects to its page.
  static async start({ desktop, install, args = [], env = {}, connect = true }) {
    requireLoopbackOnly();
    const port = await freePort();
    const launcher = new Launcher();
    launcher.port = port;
    launcher.install = install;
    launcher.output = '';
    launcher.startedAt = Date.now();
    launcher.child = spawn(install.exe, args, {
      cwd: install.portal,
      env: desktop.env({ QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...env }),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const collect = (chunk) => { launcher.output += chunk; };
    launcher.child.stdout.on('data', collect);
    launcher.child.stderr.on('data', collect);
    launcher.exited = new Promise((resolve) => launcher.child.once('exit', (code, signal) =>
      resolve({ code, signal, ms: Date.now() - launcher.startedAt })));
    if (connect) launcher.page = await Page.connect(port);
    return launcher;
  }

  async stop() {
    if (this.page) this.page.close();
    await stopProcess(this.child);
  }
}

// A desktop, an installation and a started launcher on them, stopped and removed together.
class Session {
  static async start(options = {}) {
    const session = new Session();
    session.desktop = await Desktop.start(options.desktop || {});
    session.install = new Installation(options.install || {});
    try {
      session.launcher = await Launcher.start({
        desktop: session.desktop, install: session.install,
        args: options.args || [], env: options.env || {},
      });
    } catch (error) {
      await session.stop();
      throw error;
    }
    session.page = session.launcher.page;
    if (options.wait === false) return session;
    // Navigations made before the start page has loaded would race with it.
    await session.page.waitFor(`location.href !== 'about:blank' && document.readyState === 'complete'`, 30000);
    return session;
  }

  // Starts the launcher once more in the same installation and desktop, without connecting to
  // it, and waits for it to end: { code, signal, ms, output }.
  async startAgain(args = [], env = {}, timeoutMs = 15000) {
    const other = await Launcher.start({ desktop: this.desktop, install: this.install, args, env, connect: false });
    const timer = setTimeout(() => other.child.kill('SIGKILL'), timeoutMs);
    const result = await other.exited;
    clearTimeout(timer);
    return { ...result, output: other.output };
  }

  // Prints the page console and the launcher's output and keeps a screenshot named after `name`.
  diagnose(name) {
    const file = path.join(OUT, `${String(name).replace(/[^A-Za-z0-9_.-]+/g, '_')}.png`);
    try { this.desktop.screenshot(file); } catch (e) { /* the screen may be gone */ }
    const lines = this.page ? this.page.console : [];
    console.error(`--- page console (${lines.length} lines) ---\n${lines.join('\n')}`);
    console.error(`--- launcher output ---\n${this.launcher ? this.launcher.output.slice(-4000) : '(not started)'}`);
    console.error(`--- screenshot: ${file}`);
  }

  // Runs one check; on failure shows what the page and the launcher said.
  async check(name, body) {
    try {
      await body(this);
    } catch (error) {
      this.diagnose(name);
      throw error;
    }
  }

  async stop() {
    if (this.launcher) await this.launcher.stop();
    if (this.desktop) await this.desktop.stop();
    if (this.install) this.install.remove();
    this.launcher = this.desktop = this.install = null;
  }
}

// Runs `body` in a fresh session and cleans it up, diagnosing failures under the test's name.
async function withLauncher(t, options, body) {
  const session = await Session.start(options);
  try {
    await session.check(t && t.name ? t.name : 'e2e', body);
  } finally {
    await session.stop();
  }
}

// A loopback HTTP server answering every request with `handler(req, res)`.
async function httpServer(handler) {
  const server = http.createServer(handler);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

module.exports = {
  Desktop, Installation, Launcher, Page, Session, withLauncher, httpServer, freePort, until, sleep,
  LAUNCHER, BUILD, OUT,
};
