'use strict';
// One primary instance per user session: later starts raise it or ask its page for a quick run.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Launcher, withLauncher, until, sleep } = require('./harness');

// Stands in for the page's script API: each quick run becomes a console line.
const RECORDER = `window.launcher = { on_quick_run: (n) => console.log('on_quick_run(' + n + ')') };`;

async function recordQuickRuns(page) {
  await page.send('Page.addScriptToEvaluateOnNewDocument', { source: RECORDER });
  await page.evaluate(RECORDER);
  return (n) => page.console.filter((line) => line === `log: on_quick_run(${n})`).length;
}

function mainWindow(session) {
  return until('the main window', () => {
    const ids = session.desktop.x(['search', '--onlyvisible', '--pid', String(session.launcher.child.pid)]);
    const list = ids ? ids.split('\n') : [];
    return list.length === 1 && list[0];
  });
}

test('a second start restores and raises the running window and exits 0', async (t) => {
  await withLauncher(t, { args: ['--url=launcher://error.html'] }, async (session) => {
    const { desktop } = session;
    const id = await mainWindow(session);
    desktop.x(['windowminimize', id]);
    await until('the window minimised', () => !desktop.geometry(id).mapped);
    const visibleBefore = desktop.windows('.').length;

    const second = await session.startAgain([]);
    assert.equal(second.code, 0, second.output);
    assert.ok(second.ms < 1000, `the second start took ${second.ms} ms`);

    await until('the window restored', () => desktop.geometry(id).mapped);
    await until('the window active', () => desktop.x(['getactivewindow']) === id);
    assert.equal(desktop.windows('.').length, visibleBefore + 1, 'only the restored window came up');
  });
});

test('a quick-run start makes the page run on_quick_run(1) once per start', async (t) => {
  await withLauncher(t, { args: ['--url=launcher://error.html'] }, async (session) => {
    const count = await recordQuickRuns(session.page);
    const id = await mainWindow(session);
    const starts = [['--quick-run'], ['/fast'], ['--quick-run=1'], ['--url=x', 'breakfast']];
    for (const [i, args] of starts.entries()) {
      const second = await session.startAgain(args);
      assert.equal(second.code, 0, second.output);
      assert.ok(second.ms < 1000, `${args}: the start took ${second.ms} ms`);
      await until(`quick run ${i + 1}`, () => count(1) === i + 1);
    }
    await sleep(500);
    assert.equal(count(1), starts.length);
    assert.equal(count(2), 0, 'the first load was not a quick run');
    assert.deepEqual(session.desktop.x(['search', '--onlyvisible', '--pid', String(session.launcher.child.pid)]), id);
  });
});

test('a primary instance that died leaves nothing that stops the next start', async (t) => {
  await withLauncher(t, { args: ['--url=launcher://error.html'] }, async (session) => {
    session.launcher.child.kill('SIGKILL');
    await session.launcher.exited;
    session.launcher.page.close();
    session.launcher = await Launcher.start({
      desktop: session.desktop, install: session.install, args: ['--url=launcher://error.html'],
    });
    session.page = session.launcher.page;
    await session.page.waitFor(`location.href === 'launcher://error.html'`);
    await mainWindow(session);
  });
});
