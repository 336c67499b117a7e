'use strict';
// launcher.wnd through the page: the real window moves, resizes, hides (minimises without a tray),
// shows and minimises; the old unqualified names do the same; tray failures reach the console.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Session, until, sleep } = require('./harness');

test('window functions change the real window', async (t) => {
  const session = await Session.start({ args: ['--url=launcher://error.html'], desktop: { tray: true } });
  try {
    await session.check(t.name, async ({ page, desktop }) => {
      const [id] = await until('the window', () => {
        const found = desktop.windows('^KELM Launcher$');
        return found.length > 0 && found;
      });
      const geometryIs = (want, what) => until(what, () => {
        const g = desktop.geometry(id);
        return Object.keys(want).every((k) => g[k] === want[k]) && g;
      }, 10000);

      for (const [call, want] of [
        ['launcher.wnd.moveTo(100, 50)', { x: 100, y: 50 }],
        ['launcher.wnd.moveBy(0, 0)', { x: 100, y: 50 }],
        ['launcher.wnd.moveBy(25, -10)', { x: 125, y: 40 }],
        ['launcher.moveTo(60, 70)', { x: 60, y: 70 }],
        ['launcher.moveBy(5, 5)', { x: 65, y: 75 }],
        ['launcher.wnd.makeFrameless(800, 500)', { width: 800, height: 500, x: 65, y: 75 }],
        ['launcher.resizeToClient(640, 480)', { width: 640, height: 480 }],
        ['launcher.makeFrameless(900, 600)', { width: 900, height: 600 }],
      ]) {
        assert.equal(await page.evaluate(`${call}.then(v => typeof v)`), 'undefined', call);
        await geometryIs(want, call);
      }

      await page.evaluate('launcher.wnd.show(0)');
      await until('hidden', () => !desktop.geometry(id).mapped);
      await page.evaluate('launcher.show(5)');
      await until('shown', () => desktop.geometry(id).mapped);
      await page.evaluate('launcher.wnd.minimize()');
      await until('minimised', () => /_NET_WM_STATE_HIDDEN/.test(desktop.x(['-id', id, '_NET_WM_STATE'], 'xprop')));
      await page.evaluate('launcher.wnd.show(9)');
      await until('restored', () => !/_NET_WM_STATE_HIDDEN/.test(desktop.x(['-id', id, '_NET_WM_STATE'], 'xprop')) && desktop.geometry(id).mapped);
    });
  } finally {
    await session.stop();
  }
});

test('without a tray, hiding minimises the window to the task bar, where the player finds it again', async (t) => {
  const session = await Session.start({ args: ['--url=launcher://error.html'] });
  try {
    await session.check(t.name, async ({ page, desktop }) => {
      const [id] = await until('the window', () => {
        const found = desktop.windows('^KELM Launcher$');
        return found.length > 0 && found;
      });
      await until('shown', () => desktop.geometry(id).mapped);
      const state = () => desktop.x(['-id', id, '_NET_WM_STATE', 'WM_STATE'], 'xprop');
      await page.evaluate('launcher.wnd.show(0)');
      await until('minimised, not withdrawn', () => /_NET_WM_STATE_HIDDEN/.test(state()) && /Iconic/.test(state()));
      await page.evaluate('launcher.wnd.show(9)');
      await until('restored', () => !/_NET_WM_STATE_HIDDEN/.test(state()) && desktop.geometry(id).mapped);
    });
  } finally {
    await session.stop();
  }
});

// With a window manager the move is handed to it; without one the window follows the pointer
// itself.
for (const [desktopName, desktopOptions] of [['the window manager', {}], ['no window manager', { wm: false }]]) {
  test(`dragging the caption moves the window and reports the new top-left, off-screen too (${desktopName})`, async (t) => {
    const session = await Session.start({ args: ['--url=launcher://test.html'], desktop: desktopOptions });
    try {
      await session.check(t.name, async ({ page, desktop }) => {
        await page.evaluate(`window.__moves = [];
          launcher.wnd.on_move_stop = function (x, y) { __moves.push([x, y]); };
          launcher.wnd.moveTo(40, 100)`);
        const [id] = await until('the window', () => {
          const found = desktop.windows('^Launcher Test Page');
          return found.length > 0 && found;
        });
        await until('the window at 40,100', () => desktop.geometry(id).x === 40 && desktop.geometry(id).y === 100);
        // The caption (30 pixels high) starts the move from its own mouse-down handler.
        desktop.x(['mousemove', '340', '110']);
        await sleep(200);
        desktop.x(['mousedown', '1']);
        await sleep(200);
        desktop.x(['mousemove', '300', '150']);
        await sleep(100);
        desktop.x(['mousemove', '10', '200']);
        await until('the window dragged', () => desktop.geometry(id).x === -290 && desktop.geometry(id).y === 190);
        desktop.x(['mouseup', '1']);
        assert.deepEqual(await page.waitFor('window.__moves.length && window.__moves'), [[-290, 190]]);
      });
    } finally {
      await session.stop();
    }
  });
}

test('tray icon failures are printed in the page console', async (t) => {
  const session = await Session.start({ args: ['--url=launcher://error.html'], desktop: { tray: true } });
  try {
    await session.check(t.name, async ({ page }) => {
      await page.evaluate('launcher.wnd.delete_notify_icon()');
      await page.waitFor(`typeof $err === 'string' && $err.endsWith(':system:2')`);
      await page.evaluate('delete window.$err; launcher.wnd.add_notify_icon()');
      await page.evaluate('launcher.wnd.set_notify_icon_menu(["item1", "-", "item2"])');
      await page.evaluate('launcher.wnd.add_notify_icon()');  // a second icon is refused
      await page.waitFor(`typeof $err === 'string' && $err.endsWith(':system:17')`);
      assert.equal(await page.evaluate('launcher.wnd.delete_notify_icon().then(v => typeof v)'), 'undefined');
    });
  } finally {
    await session.stop();
  }
});

test('closing through the page ends the launcher', async (t) => {
  const session = await Session.start({ args: ['--url=launcher://error.html'] });
  try {
    await session.check(t.name, async ({ page, launcher }) => {
      page.evaluate('launcher.wnd.close()').catch(() => {});
      const { code } = await launcher.exited;
      assert.equal(code, 0);
    });
  } finally {
    await session.stop();
  }
});
