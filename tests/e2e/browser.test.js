'use strict';
// The browser host: the start page, load ends, popups, the developer menu and the engine log.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Session, withLauncher, httpServer, until, sleep } = require('./harness');


function windowsOf(session) {
  const out = session.desktop.x(['search', '--onlyvisible', '--pid', String(session.launcher.child.pid)]);
  return out ? out.split('\n') : [];
}

test('a 404 start page becomes the error page; quick-run is told once, after the first load', async (t) => {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  const server = await httpServer(async (req, res) => {
    await released;  // until the test listens to the page
    res.writeHead(404, { 'Content-Type': 'text/html' });
    res.end('<h1>not here</h1>');
  });
  const session = await Session.start({ args: [`--url=${server.url}/start`, '--quick-run'], wait: false });
  try {
    await session.check(t.name, async ({ page }) => {
      release();
      await page.waitFor(`location.href === 'launcher://error.html' && document.querySelector('.details') && document.querySelector('.details').textContent.endsWith('(404)')`);
      assert.equal(await page.evaluate(`document.querySelector('.url').textContent`), '');
      assert.equal(await page.evaluate(`document.querySelector('.details').textContent`),
                   'Сервер вернул неправильный статус (404)');
      // The prelude's own handler logs each notification.
      const calls = () => page.console.filter((l) => l.startsWith('log: On quick run:'));
      await until('on_quick_run(2)', () => calls().length === 1);
      assert.deepEqual(calls(), ['log: On quick run: 2']);
      await page.send('Page.navigate', { url: `${server.url}/again` });
      await page.waitFor(`location.href === 'launcher://error.html' && document.readyState === 'complete'`);
      await sleep(500);
      assert.deepEqual(calls(), ['log: On quick run: 2'], 'later loads tell nothing');
    });
  } finally {
    await session.stop();
    await server.close();
  }
});

test('popups: an empty target goes to the desktop opener, a named one gets a window', async (t) => {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-e2e-bin-'));
  const opened = path.join(bin, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });
  const env = { PATH: `${bin}:${process.env.PATH}` };
  try {
    await withLauncher(t, { args: ['--url=launcher://error.html'], env }, async (session) => {
      const { page, desktop } = session;
      const [main] = await until('the main window', () => windowsOf(session).length === 1 && windowsOf(session));

      await page.evaluate(`window.open('http://127.0.0.1:9/outside?a=1'); 0`);
      await until('the opener to be called', () => fs.existsSync(opened));
      assert.equal(fs.readFileSync(opened, 'utf8'), 'http://127.0.0.1:9/outside?a=1\n');
      await sleep(1000);
      assert.deepEqual(windowsOf(session), [main], 'no window for an empty target');

      await page.evaluate(`window.open('launcher://error.html', 'news'); 0`);
      const popup = await until('the popup window', () => {
        const ids = windowsOf(session).filter((id) => id !== main);
        return ids.length === 1 && ids[0];
      });
      desktop.x(['-i', '-c', popup], 'wmctrl');
      await until('the popup closed', () => !windowsOf(session).includes(popup));
      await sleep(500);
      assert.equal(session.launcher.child.exitCode, null, 'the program outlives the popup');
      assert.deepEqual(windowsOf(session), [main]);

      desktop.x(['-i', '-c', main], 'wmctrl');
      const exit = await session.launcher.exited;
      assert.deepEqual([exit.code, exit.signal], [0, null]);
    });
  } finally {
    fs.rmSync(bin, { recursive: true, force: true });
  }
});

test('the developer menu exists only with enable-menu; DevTools opens in its own window', async (t) => {
  for (const enabled of [false, true]) {
    const args = ['--url=launcher://error.html', ...(enabled ? ['--enable-menu'] : [])];
    await withLauncher(t, { args }, async (session) => {
      const { page, desktop } = session;
      const [main] = await until('the main window', () => windowsOf(session).length === 1 && windowsOf(session));
      await page.evaluate(`window.keys = []; addEventListener('keydown', (e) => keys.push(e.key)); 0`);
      const g = desktop.geometry(main);
      const rightClick = () => desktop.x(['mousemove', String(g.x + 450), String(g.y + 400), 'click', '3']);
      await sleep(1200);  // the splash has gone 1 s after the load
      rightClick();
      await sleep(500);
      desktop.x(['key', 't']);
      if (!enabled) {
        await page.waitFor(`keys.includes('t')`);
        assert.equal(await page.evaluate('location.href'), 'launcher://error.html');
        return;
      }
      await page.waitFor(`location.href === 'launcher://test.html'`);
      rightClick();
      await sleep(500);
      // From the bottom of the menu: the five developer items, the first of them DevTools.
      desktop.x(['key', 'Up', 'Up', 'Up', 'Up', 'Up', 'Return']);
      // Every browser's title goes to the main window, DevTools' too; the DevTools window is the
      // other window of the process.
      const devtools = await until('the DevTools window', () => {
        const ids = windowsOf(session).filter((id) => id !== main);
        return ids.length === 1 && ids[0];
      });
      assert.equal(desktop.x(['getwindowname', devtools]), 'DevTools');
      desktop.x(['-i', '-c', devtools], 'wmctrl');
      await until('DevTools closed', () => !windowsOf(session).includes(devtools));
      await sleep(500);
      assert.equal(session.launcher.child.exitCode, null, 'the program outlives DevTools');
    });
  }
});

test('single-process adds disable-gpu; engine errors, and only they, go to data/debug.log', async (t) => {
  await withLauncher(t, { args: ['--url=launcher://error.html', '--single-process'] }, async (session) => {
    const log = path.join(session.install.portal, 'data', 'debug.log');
    await until('the engine log', () => fs.existsSync(log) && fs.readFileSync(log, 'utf8').length > 0);
    const lines = fs.readFileSync(log, 'utf8').trimEnd().split('\n');
    for (const line of lines) {
      assert.match(line, /^\[[^\]]*:(ERROR|FATAL):/);
      assert.ok(session.launcher.output.includes(line), 'everything still reaches standard error');
    }
    assert.match(session.launcher.output, /DevTools listening/);
    assert.doesNotMatch(fs.readFileSync(log, 'utf8'), /DevTools listening/);
    assert.match(session.launcher.output, /\*\s+disable-gpu/);
  });
});

test('without OpenGL the page is drawn in software instead of the launcher crashing', async (t) => {
  await withLauncher(t, { args: ['--url=launcher://test.html'], env: { QT_XCB_GL_INTEGRATION: 'none' } }, async (session) => {
    await session.page.evaluate(`document.documentElement.style.background = 'rgb(10, 200, 30)';
                                 document.body.style.visibility = 'hidden'`);
    // The splash gives way to the page a second after it has loaded.
    await until('the page on screen', () => windowsOf(session).some((w) => {
      const g = session.desktop.geometry(w);
      const p = g.width > 0 && session.desktop.pixel(g.x + (g.width >> 1), g.y + (g.height >> 1));
      return p && p.join() === '10,200,30';
    }), 15000);
    assert.equal(session.launcher.child.exitCode, null);
  });
});
