'use strict';
// The installed package as a player meets it (tests/package/run.sh installs it first, as root):
// kelm-launcher as a normal user lays out the player's installation and shows the launcher page
// with the browser sandbox on; a second start raises the window; removing the package leaves
// the installation; the removal command takes it away.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Desktop, Page, freePort, until } = require('../e2e/harness');

const PLAYER = process.env.KELM_PLAYER || 'kelm-player';
const START = 'launcher://launcher_page/index.html';
const uid = Number(execFileSync('id', ['-u', PLAYER]).toString());
const gid = Number(execFileSync('id', ['-g', PLAYER]).toString());

function playerDir(prefix, mode = 0o755) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chownSync(dir, uid, gid);
  fs.chmodSync(dir, mode);
  return dir;
}

// Process ids whose parent chain reaches `root`.
function descendants(root) {
  const parent = new Map();
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      parent.set(Number(pid), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch (e) { /* gone */ }
  }
  const below = (pid) => { for (let p = pid; p > 1; p = parent.get(p)) if (p === root) return true; return false; };
  return [...parent.keys()].filter((pid) => pid !== root && below(pid));
}

test('the packaged launcher as a normal user', async (t) => {
  const desktop = await Desktop.start();
  const home = playerDir('kelm-home-');
  const runtime = playerDir('kelm-run-', 0o700);
  const root = path.join(home, '.local', 'share', 'kelm');
  const portal = path.join(root, 'Portal');
  const env = (extra = {}) => ({
    PATH: '/usr/bin:/bin', HOME: home, USER: PLAYER, LOGNAME: PLAYER, DISPLAY: desktop.display,
    XDG_RUNTIME_DIR: runtime, ...extra,
  });
  const asPlayer = (cmd, args = [], extra = {}) => spawn(cmd, args, { uid, gid, cwd: home, env: env(extra), stdio: ['ignore', 'pipe', 'pipe'] });
  let launcher;
  let output = '';
  try {
    // The launcher page asks its portal at once; here that is a closed loopback port, so the test
    // stays on this machine. The command keeps a kelm.ini it finds and lays out everything else
    // (the one it writes itself is checked by tests/package/wrapper.test.js).
    const ini = `[url]\nstart=${START}\nportal=http://127.0.0.1:${await freePort()}\n`;
    for (const dir of [path.join(home, '.local'), path.join(home, '.local', 'share'), root, portal]) {
      fs.mkdirSync(dir);
      fs.chownSync(dir, uid, gid);
    }
    fs.writeFileSync(path.join(portal, 'kelm.ini'), ini);
    fs.chownSync(path.join(portal, 'kelm.ini'), uid, gid);
    const port = await freePort();
    launcher = asPlayer('kelm-launcher', [], { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` });
    launcher.stdout.on('data', (c) => { output += c; });
    launcher.stderr.on('data', (c) => { output += c; });
    const exited = new Promise((resolve) => launcher.once('exit', (code, signal) => resolve({ code, signal })));
    try {
      await t.test('the first start lays out the installation and shows the launcher page, sandboxed', async () => {
        const page = await Page.connect(port, 60000);
        try {
          await page.waitFor(`document.readyState === 'complete' && location.href !== 'about:blank'`, 30000);
          const href = await page.evaluate('location.href');
          if (href !== START) {
            // A tree without the launcher page shows the error page for it.
            assert.match(await page.evaluate('document.documentElement.outerHTML'), new RegExp(START.replace(/[.]/g, '\\.')));
            t.diagnostic(`${START} is not in this tree; the error page named it`);
          }
        } finally {
          page.close();
        }
        for (const name of ['kelm-launcher', 'kelm-launcher-remove-user', 'kelm.ini', 'version.txt', 'data']) {
          const st = fs.statSync(path.join(portal, name));
          assert.equal(st.uid, uid, `${name} belongs to the player`);
        }
        assert.equal(fs.realpathSync(`/proc/${launcher.pid}/exe`), path.join(portal, 'kelm-launcher'));
        assert.equal(fs.readFileSync(path.join(portal, 'kelm.ini'), 'utf8'), ini);
        assert.equal(fs.readFileSync(path.join(portal, 'version.txt'), 'utf8'), fs.readFileSync('/usr/lib/kelm-launcher/version.txt', 'utf8'));
        // The engine's helpers keep their sandbox: none is told --no-sandbox, and the renderers
        // (forked by the zygote, so they carry its command line) run under a seccomp filter.
        const helpers = descendants(launcher.pid).map((pid) => {
          try {
            return { pid, cmdline: fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'),
                     status: fs.readFileSync(`/proc/${pid}/status`, 'utf8') };
          } catch (e) { return null; }
        }).filter((p) => p && p.cmdline.includes('QtWebEngineProcess'));
        for (const { pid, cmdline } of helpers) assert.ok(!cmdline.includes('--no-sandbox'), `helper ${pid} without sandbox`);
        const sandboxed = helpers.filter(({ status }) => /^Seccomp:\s+2$/m.test(status));
        assert.ok(sandboxed.length > 0, `no helper under seccomp: ${helpers.map((p) => p.pid).join(' ')}`);
      });

      await t.test('a second start of the command raises the running window and exits 0', async () => {
        const id = await until('the main window', () => {
          const ids = desktop.x(['search', '--onlyvisible', '--pid', String(launcher.pid)]);
          return ids && ids.split('\n').length === 1 && ids;
        }, 15000);
        // WM_CLASS is what StartupWMClass in the desktop entry names.
        assert.match(desktop.x(['-id', id, 'WM_CLASS'], 'xprop'), /= "kelm-launcher", "kelm-launcher"$/);
        assert.match(fs.readFileSync('/usr/share/applications/games.kelm.launcher.desktop', 'utf8'), /^StartupWMClass=kelm-launcher$/m);
        desktop.x(['windowminimize', id]);
        await until('the window minimised', () => !desktop.geometry(id).mapped);
        const second = asPlayer('kelm-launcher');
        const result = await new Promise((resolve) => second.once('exit', (code) => resolve(code)));
        assert.equal(result, 0);
        await until('the window restored', () => desktop.geometry(id).mapped);
      });
    } finally {
      launcher.kill('SIGTERM');
      const exit = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 20000))]);
      if (!exit) launcher.kill('SIGKILL');
    }

    await t.test('removing the package leaves the installation; the removal command removes it', async () => {
      const game = path.join(root, 'Ember Hollow', 'version.txt');
      fs.mkdirSync(path.dirname(game), { recursive: true });
      fs.writeFileSync(game, '1\n');
      fs.chownSync(path.dirname(game), uid, gid);
      fs.chownSync(game, uid, gid);
      execFileSync('dpkg', ['-r', 'kelm-launcher'], { stdio: 'ignore' });
      assert.ok(!fs.existsSync('/usr/bin/kelm-launcher'));
      assert.ok(fs.existsSync(path.join(portal, 'kelm-launcher')));
      const keep = spawnSync(path.join(portal, 'kelm-launcher-remove-user'), [], { uid, gid, env: env(), encoding: 'utf8' });
      assert.equal(keep.status, 0, keep.stderr);
      assert.ok(!fs.existsSync(portal));
      assert.ok(fs.existsSync(game), 'game data kept');
      fs.mkdirSync(portal);
      fs.chownSync(portal, uid, gid);
      fs.copyFileSync(path.join(__dirname, '..', '..', 'packaging', 'kelm-launcher-remove-user'), path.join(portal, 'kelm-launcher-remove-user'));
      fs.chmodSync(path.join(portal, 'kelm-launcher-remove-user'), 0o755);
      const all = spawnSync(path.join(portal, 'kelm-launcher-remove-user'), ['--with-game-data'], { uid, gid, env: env(), encoding: 'utf8' });
      assert.equal(all.status, 0, all.stderr);
      assert.ok(!fs.existsSync(root));
    });
  } catch (error) {
    console.error(`--- launcher output ---\n${output.slice(-4000)}`);
    throw error;
  } finally {
    await desktop.stop();
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(runtime, { recursive: true, force: true });
  }
});
