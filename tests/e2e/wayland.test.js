'use strict';
// The launcher on a Wayland desktop (sway on its headless backend, with a StatusNotifierItem
// host on its session bus): the fixed-size window floats at its size, a drag on the caption
// hands the move to the compositor, minimise, hide to the tray and restore work, nothing about
// placing the window reaches the log, and the page draws as on X11.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Session, until, sleep, OUT } = require('./harness');

const CAPTION_COLOUR = [0x66, 0x99, 0xff];
const near = (a, b) => a && b && a.every((v, i) => Math.abs(v - b[i]) <= 12);

test('on Wayland: a floating window the compositor moves, tray and restore, no placement errors', async (t) => {
  const session = await Session.start({ args: ['--url=launcher://test.html'], desktop: { wayland: true, tray: true } });
  try {
    await session.check(t.name, async ({ page, desktop, launcher }) => {
      // The test page makes the window 800 wide; the launcher's size again.
      await page.evaluate(`window.__moves = [];
        launcher.wnd.on_move_stop = function (x, y) { __moves.push([x, y]); };
        launcher.wnd.makeFrameless(900, 600)`);
      const window = () => desktop.windows('games.kelm.launcher').find((w) => w.visible);
      const placed = await until('the window floating at its size', () => {
        const w = window();
        return w && w.type === 'floating_con' && w.rect.width === 900 && w.rect.height === 600 && w;
      }, 20000);
      assert.equal(placed.shell, 'xdg_shell', 'a Wayland client, not one through Xwayland');

      // The page draws: its caption's colour where the caption is, seen by the compositor.
      const { x, y } = placed.rect;
      await page.waitFor('window.innerWidth === 900');
      await until('the page on screen', () => near(desktop.pixel(x + 400, y + 15), CAPTION_COLOUR), 20000);
      await sleep(500);
      desktop.screenshot(path.join(OUT, 'wayland-page.png'));

      // The page's own placement calls leave the compositor's place alone, quietly.
      await page.evaluate('launcher.wnd.moveTo(10, 10); launcher.wnd.moveBy(5, 5); launcher.wnd.makeFrameless(900, 600)');
      await sleep(500);
      assert.deepEqual(window().rect, placed.rect);

      // A press on the caption and a move of the pointer device: the compositor moves the window
      // with the pointer.
      desktop.cursor('set', x + 300, y + 10);
      await sleep(200);
      desktop.cursor('press', 'button1');
      await sleep(500);
      await desktop.pointerMotion(-200, 100);
      const moved = await until('the window dragged', () => {
        const w = window();
        return w && w.rect.x === x - 200 && w.rect.y === y + 100 && w;
      }, 10000);
      desktop.cursor('release', 'button1');
      assert.equal(moved.type, 'floating_con');
      await sleep(500);
      // Only the compositor knows the new place: nothing is reported for the page to store.
      assert.deepEqual(await page.evaluate('__moves'), []);

      // Minimise, then restore: back in view at its size. Hidden in the tray, the tray host's
      // activation brings it back.
      await page.evaluate('launcher.wnd.minimize()');
      await sleep(500);
      await page.evaluate('launcher.wnd.show(9)');
      await until('restored', () => { const w = window(); return w && w.rect.width === 900 && w.type === 'floating_con'; }, 10000);
      await page.evaluate('launcher.wnd.add_notify_icon()');
      const [name, objectPath] = await until('the tray icon', () => desktop.trayItems[0], 10000);
      await page.evaluate('launcher.wnd.show(0)');
      await until('hidden', () => !window(), 10000);
      desktop.bus.gdbus(['call', '--session', '--dest', name, '--object-path', objectPath,
                         '--method', 'org.kde.StatusNotifierItem.Activate', '0', '0']);
      const back = await until('back from the tray', () => {
        const w = window();
        return w && w.type === 'floating_con' && w.rect.width === 900 && w.rect.height === 600 && w;
      }, 10000);
      assert.ok(back);

      // Nothing failed: no window function's error reached the page console, and the launcher
      // logged nothing about placing its window.
      assert.equal(await page.evaluate(`typeof $err`), 'undefined');
      assert.doesNotMatch(launcher.output, /No such device|system:19|does not support|position/i);
    });
  } finally {
    await session.stop();
  }
});
