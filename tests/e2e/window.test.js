'use strict';
// The launcher's window on a real desktop: size, place, caption and the splash.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { Session, httpServer, until } = require('./harness');

const SPLASH = path.join(__dirname, '..', '..', 'resources', 'splash.gif');
const PAGE_COLOUR = [30, 144, 255];
// Points of the splash picture, relative to the window: in a letter of "KELM", the dark rim, the
// subtitle's line.
const PROBES = [[300, 250], [40, 40], [450, 339]];

function splashPixel(x, y) {
  const out = execFileSync('convert', [`${SPLASH}[0]`, '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-']).toString();
  return out.match(/\((\d+),(\d+),(\d+)/).slice(1, 4).map(Number);
}

const near = (a, b) => a && b && a.every((v, i) => Math.abs(v - b[i]) <= 12);

test('a frameless 900x600 window, centred on the work area, shows the splash until 1 s after the load', async (t) => {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  const server = await httpServer(async (req, res) => {
    await released;
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<html><head><title>Ember page</title></head><body style="margin:0;background:rgb(${PAGE_COLOUR})"></body></html>`);
  });
  const session = await Session.start({ args: [`--url=${server.url}/`], desktop: { tray: true }, wait: false });
  try {
    await session.check(t.name, async ({ desktop, page, launcher }) => {
      const id = await until('the main window', () => {
        const ids = desktop.x(['search', '--onlyvisible', '--pid', String(launcher.child.pid)]);
        return ids && !ids.includes('\n') && ids;
      });
      assert.equal(desktop.x(['getwindowname', id]), 'KELM: Portal');
      const [wx, wy, ww, wh] = desktop.x(['-root', '_NET_WORKAREA'], 'xprop').split('=')[1].split(',').map(Number);
      const g = desktop.geometry(id);
      assert.deepEqual({ x: g.x, y: g.y, width: g.width, height: g.height },
                       { x: wx + Math.floor(ww / 2) - 450, y: wy + Math.floor(wh / 2) - 300, width: 900, height: 600 });
      // A fixed size for the window manager: tiling ones float such a window.
      const hints = desktop.x(['-id', id, 'WM_NORMAL_HINTS'], 'xprop');
      assert.match(hints, /minimum size: 900 by 600/);
      assert.match(hints, /maximum size: 900 by 600/);
      // Motif hints: the decorations field is given, and it is empty.
      assert.match(desktop.x(['-id', id, '_MOTIF_WM_HINTS'], 'xprop'), /= 0x2, 0x[0-9a-f]+, 0x0,/);

      const onScreen = ([x, y]) => desktop.pixel(g.x + x, g.y + y);
      const splashShown = () => PROBES.every((p) => near(onScreen(p), splashPixel(...p)));
      await until('the splash', splashShown, 10000);

      release();
      await page.waitFor(`document.readyState === 'complete' && document.title === 'Ember page'`);
      const loaded = Date.now();
      assert.ok(splashShown(), 'the splash outlasts the load');
      await until('the page', () => PROBES.every((p) => near(onScreen(p), PAGE_COLOUR)), 10000);
      const shownAfter = Date.now() - loaded;
      assert.ok(shownAfter >= 800, `the page showed ${shownAfter} ms after its load`);
      assert.equal(desktop.x(['getwindowname', id]), 'Ember page');
    });
  } finally {
    await session.stop();
    await server.close();
  }
});
