'use strict';
// Drives the real launcher for end-to-end tests: a private X display with a window manager, the
// launcher installed into a temporary folder, and its page over the Chrome DevTools Protocol.

const { spawn, execFileSync } = require('node:child_process');
const readline = require('node:readline');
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

// A D-Bus session bus of our own (dbus-daemon), for the desktop services a test writes itself.
class SessionBus {
  static async start() {
    const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
    const address = await new Promise((resolve, reject) => {
      readline.createInterface({ input: daemon.stdout }).once('line', resolve);
      daemon.once('exit', () => reject(new Error('dbus-daemon ended')));
    });
    const bus = new SessionBus();
    bus.address = address;
    bus.children = [daemon];
    return bus;
  }

  env(extra = {}) { return { ...process.env, DBUS_SESSION_BUS_ADDRESS: this.address, ...extra }; }

  // Runs gdbus with `args` on this bus and returns its trimmed output.
  gdbus(args) { return execFileSync('gdbus', args, { env: this.env() }).toString().trim(); }

  // Whether a program owns the bus name `name`.
  hasOwner(name) {
    return this.gdbus(['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
                       '--method', 'org.freedesktop.DBus.NameHasOwner', name]) === '(true,)';
  }

  // Starts a Python service of tests/e2e on this bus; its output lines go to `onLine`.
  service(script, onLine = () => {}) {
    const child = spawn('/usr/bin/python3', [path.join(__dirname, script)], { env: this.env(), stdio: ['ignore', 'pipe', 'inherit'] });
    readline.createInterface({ input: child.stdout }).on('line', onLine);
    this.children.push(child);
    return child;
  }

  async stop() {
    for (const child of this.children.reverse()) await stopProcess(child, 'SIGKILL');
    this.children = [];
  }
}

// An X server of our own with openbox on it; trayer too when asked (the tray icon needs a host).
// With `bus`, its programs share a session bus of their own; with `wm` false, no window manager.
class Desktop {
  static async start({ tray = false, bus = false, wm = true } = {}) {
    const desktop = new Desktop();
    if (bus) desktop.bus = await SessionBus.start();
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
    if (wm) desktop.children.push(spawn('openbox', [], { env, stdio: 'ignore' }));
    if (tray) {
      desktop.children.push(spawn('trayer', ['--edge', 'bottom', '--align', 'right', '--SetDockType', 'true',
                                             '--SetPartialStrut', 'true', '--widthtype', 'request', '--height', '32'],
                                  { env, stdio: 'ignore' }));
      // Windows are centred on the work area: wait until the panel's strut has made it smaller.
      // On a loaded machine the panel can take seconds.
      await until('the tray panel in the work area', () => {
        const m = /_NET_WORKAREA\(CARDINAL\) = \d+, \d+, \d+, (\d+)/.exec(desktop.x(['-root', '_NET_WORKAREA'], 'xprop'));
        return m && Number(m[1]) < 800;
      }, 45000, 50).catch(() => {});
    }
    await sleep(300);
    return desktop;
  }

  constructor() {
    this.display = null;
    this.runtimeDir = null;
    this.children = [];
    this.bus = null;
  }

  // The environment of a program on this desktop (without `bus`, no session bus: the tray is
  // XEmbed's). An X11 session: Qt takes X11 even where its Wayland plugin is installed.
  env(extra = {}) {
    const env = { ...process.env, DISPLAY: this.display, XDG_RUNTIME_DIR: this.runtimeDir,
                  XDG_SESSION_TYPE: 'x11', ...extra };
    delete env.DBUS_SESSION_BUS_ADDRESS;
    delete env.WAYLAND_DISPLAY;
    if (this.bus) env.DBUS_SESSION_BUS_ADDRESS = this.bus.address;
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
    if (this.bus) await this.bus.stop();
    this.bus = null;
    if (this.runtimeDir) fs.rmSync(this.runtimeDir, { recursive: true, force: true });
  }
}

// A Wayland desktop: sway on its headless backend (no GPU, no input devices, no Xwayland), a
// virtual pointer so that `swaymsg seat - cursor ...` reaches programs, a session bus, and with
// `tray` a StatusNotifierItem host on it. Sway refuses to run as root, so as root it runs as
// nobody in a folder of its own; programs connect to its socket by path.
class WaylandDesktop {
  static async start({ tray = false } = {}) {
    const desktop = new WaylandDesktop();
    try {
      await desktop.startSway();
      desktop.bus = await SessionBus.start();
      if (tray) {
        desktop.bus.service('sni_watcher.py', (line) => desktop.trayItems.push(line.split(' ')));
        await until('the tray host on the bus', () => desktop.bus.hasOwner('org.kde.StatusNotifierWatcher'), 10000, 100);
      }
    } catch (error) {
      await desktop.stop();
      throw error;
    }
    return desktop;
  }

  constructor() {
    this.wayland = true;
    this.children = [];
    this.bus = null;
    this.trayItems = [];
  }

  async startSway() {
    this.swayDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-e2e-sway-'));
    this.runtimeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-e2e-run-'));
    fs.chmodSync(this.runtimeDir, 0o700);
    const config = path.join(this.swayDir, 'config');
    fs.writeFileSync(config, 'output HEADLESS-1 resolution 1280x800 position 0 0\ndefault_floating_border none\n');
    fs.chmodSync(this.swayDir, 0o700);
    const asRoot = process.getuid() === 0;
    if (asRoot) fs.chownSync(this.swayDir, 65534, 65534);
    const env = { PATH: process.env.PATH, HOME: this.swayDir, XDG_RUNTIME_DIR: this.swayDir,
                  WLR_BACKENDS: 'headless', WLR_RENDERER: 'pixman', WLR_LIBINPUT_NO_DEVICES: '1',
                  WLR_HEADLESS_OUTPUTS: '1' };
    const command = asRoot ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', 'sway', '-c', config]
                           : ['sway', '-c', config];
    const sway = spawn(command[0], command.slice(1), { env, stdio: ['ignore', 'ignore', 'pipe'] });
    this.swayLog = '';
    sway.stderr.on('data', (c) => { this.swayLog = (this.swayLog + c).slice(-8000); });
    this.children.push(sway);
    await until('sway', () => {
      if (sway.exitCode !== null) throw new Error(`sway ended: ${this.swayLog}`);
      const names = fs.readdirSync(this.swayDir);
      const socket = names.find((n) => /^wayland-\d+$/.test(n));
      const ipc = names.find((n) => n.startsWith('sway-ipc.'));
      if (!socket || !ipc) return false;
      this.socket = path.join(this.swayDir, socket);
      this.swaySock = path.join(this.swayDir, ipc);
      return true;
    }, 15000, 100);
    const pointer = spawn('/usr/bin/python3', [path.join(__dirname, 'virtual_pointer.py')],
                          { env: this.env(), stdio: ['pipe', 'pipe', 'inherit'] });
    this.children.push(pointer);
    this.pointer = pointer;
    this.pointerAnswers = [];
    readline.createInterface({ input: pointer.stdout }).on('line', () => {
      const answer = this.pointerAnswers.shift();
      if (answer) answer();
    });
    await new Promise((resolve, reject) => {
      this.pointerAnswers.push(resolve);
      pointer.once('exit', () => reject(new Error('the virtual pointer ended')));
    });
  }

  // Moves the pointer device by (dx, dy) in small steps, as a hand would.
  async pointerMotion(dx, dy, steps = 10) {
    for (let i = 0; i < steps; ++i) {
      await new Promise((resolve) => {
        this.pointerAnswers.push(resolve);
        this.pointer.stdin.write(`motion ${dx / steps} ${dy / steps}\n`);
      });
    }
  }

  // The environment of a program on this desktop: a Wayland session with its own bus.
  env(extra = {}) {
    const env = { ...process.env, WAYLAND_DISPLAY: this.socket, XDG_RUNTIME_DIR: this.runtimeDir,
                  XDG_SESSION_TYPE: 'wayland', SWAYSOCK: this.swaySock, ...extra };
    delete env.DISPLAY;
    if (this.bus) env.DBUS_SESSION_BUS_ADDRESS = this.bus.address;
    return env;
  }

  // swaymsg with `args`; its JSON answer.
  msg(...args) {
    return JSON.parse(execFileSync('swaymsg', ['-r', ...args], { env: this.env() }).toString());
  }

  // Every window of the compositor's tree with the Wayland application id `appId`.
  windows(appId) {
    const found = [];
    const walk = (node) => {
      if (node.app_id === appId) found.push(node);
      for (const child of [...(node.nodes || []), ...(node.floating_nodes || [])]) walk(child);
    };
    walk(this.msg('-t', 'get_tree'));
    return found;
  }

  // The compositor's own cursor commands: `set X Y` and `move DX DY` place the cursor, `press`
  // and `release` act with its buttons.
  cursor(...args) { this.msg('--', 'seat', '-', 'cursor', ...args.map(String)); }

  screenshot(file) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    execFileSync('grim', [file], { env: this.env() });
    return file;
  }

  // The colour of one screen pixel as [r, g, b].
  pixel(x, y) {
    const file = path.join(this.runtimeDir, 'pixel.png');
    execFileSync('grim', ['-g', `${x},${y} 1x1`, file], { env: this.env() });
    const out = execFileSync('convert', [file, '-depth', '8', 'txt:-']).toString();
    const m = out.match(/\((\d+),(\d+),(\d+)/);
    return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
  }

  async stop() {
    if (this.bus) await this.bus.stop();
    this.bus = null;
    for (const child of this.children.reverse()) {
      if (child.stdin) child.stdin.end();
      await stopProcess(child);
    }
    this.children = [];
    for (const dir of [this.runtimeDir, this.swayDir]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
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

// Checked as the harness loads, before a test has anything of its own running.
requireLoopbackOnly();

class Launcher {
  // Starts the launcher on `desktop` from `install` with `args`, and connects to its page.
  static async start({ desktop, install, args = [], env = {}, connect = true }) {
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
    const desktopOptions = options.desktop || {};
    session.desktop = await (desktopOptions.wayland ? WaylandDesktop : Desktop).start(desktopOptions);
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
  Desktop, WaylandDesktop, SessionBus, Installation, Launcher, Page, Session, withLauncher, httpServer, freePort, until, sleep,
  LAUNCHER, BUILD, OUT,
};
