'use strict';
// The tray icon through a StatusNotifierItem host (a D-Bus session with a watcher, as desktop
// panels offer): the icon registers with its picture, the host's activation restores the hidden
// window, and the host's context-menu request shows the page's menu, whose choice reaches the page.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { Session, Desktop, until, sleep } = require('./harness');

async function startBus() {
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await new Promise((resolve, reject) => {
    readline.createInterface({ input: daemon.stdout }).once('line', resolve);
    daemon.once('exit', () => reject(new Error('dbus-daemon ended')));
  });
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address };
  const watcher = spawn('/usr/bin/python3', [path.join(__dirname, 'sni_watcher.py')], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const items = [];
  readline.createInterface({ input: watcher.stdout }).on('line', (line) => items.push(line.split(' ')));
  const gdbus = (args) => execFileSync('gdbus', args, { env }).toString().trim();
  await until('the watcher on the bus', () => gdbus(['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
                                                      '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.kde.StatusNotifierWatcher']) === '(true,)', 10000, 100);
  return { address, items, gdbus, stop: () => { watcher.kill('SIGKILL'); daemon.kill('SIGKILL'); } };
}

test('the tray icon and its menu through a StatusNotifierItem host', async (t) => {
  const bus = await startBus();
  // The harness keeps programs off any session bus; this desktop has one, with the host on it.
  const env = Desktop.prototype.env;
  Desktop.prototype.env = function (extra = {}) { return { ...env.call(this, extra), DBUS_SESSION_BUS_ADDRESS: bus.address }; };
  let session;
  try {
    session = await Session.start({ args: ['--url=launcher://error.html'] });
    await session.check(t.name, async ({ page, desktop, launcher }) => {
      await page.evaluate(`window.__chosen = []; launcher.wnd.on_notify_icon_menu = (i) => window.__chosen.push(i); 1`);
      await page.evaluate('launcher.wnd.set_notify_icon_menu(["item1", "-", "item2"])');
      await page.evaluate('launcher.wnd.add_notify_icon()');
      const [name, objectPath] = await until('the icon registered with the host', () => bus.items[0], 10000);
      const item = (method, ...args) => bus.gdbus(['call', '--session', '--dest', name, '--object-path', objectPath,
                                                   '--method', `org.kde.StatusNotifierItem.${method}`, ...args]);
      const property = (p) => bus.gdbus(['call', '--session', '--dest', name, '--object-path', objectPath,
                                         '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', p]);
      assert.match(property('IconPixmap'), /\(\d+, \d+, \[byte/, 'the icon carries its picture');
      assert.match(property('Status'), /Active/);

      const main = await until('the main window', () => {
        const ids = desktop.x(['search', '--onlyvisible', '--pid', String(launcher.child.pid)]);
        return ids && ids.split('\n').length === 1 && ids;
      });
      await page.evaluate('launcher.wnd.show(0)');
      await until('the window hidden', () => !desktop.geometry(main).mapped);
      item('Activate', '10', '10');
      await until('the window restored by the host', () => desktop.geometry(main).mapped);

      // The host asks for the menu where the pointer is; the page's entries come up there.
      desktop.x(['mousemove', '200', '200']);
      item('ContextMenu', '200', '200');
      await until('the menu', () => {
        const ids = desktop.x(['search', '--onlyvisible', '--pid', String(launcher.child.pid)]);
        return ids && ids.split('\n').length === 2;
      });
      await sleep(200);
      desktop.x(['key', 'Down', 'Down', 'Return']);
      assert.deepEqual(await page.waitFor('window.__chosen.length && window.__chosen'), [2]);
    });
  } finally {
    Desktop.prototype.env = env;
    if (session) await session.stop();
    bus.stop();
  }
});
