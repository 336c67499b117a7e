'use strict';
// The launcher page's start paths: "/fast" keeps the window in the tray and plays once the client
// is up to date, a second start asks the running page for a quick run; a portal that cannot be
// reached or answers with an error still leaves the launcher usable and says so; texts from the
// torrent engine show as text.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { until, sleep } = require('./harness');
const { PageSession, startPortal, upToDate, pageErrors, FAIL } = require('./portal_kit');

test('"/fast" starts in the tray, plays, and a second start asks for a quick run', async (t) => {
  const portal = await startPortal(upToDate());
  let marker;
  // The client: a script that records its arguments.
  const prepare = (install) => {
    const system = path.join(install.root, 'Ember Hollow', 'system');
    fs.mkdirSync(system, { recursive: true });
    marker = path.join(install.root, 'ran.txt');
    fs.writeFileSync(path.join(system, 'kelm.exe'), `#!/bin/sh\necho "$@" >> '${marker}'\n`, { mode: 0o755 });
  };
  const session = await PageSession.start({ portal, versions: { clientVersion: '3' }, args: ['/fast'], ready: false, prepare });
  try {
    await session.check(t.name, async () => {
      const runs = () => (fs.existsSync(marker) ? fs.readFileSync(marker, 'utf8').trim().split('\n') : []);
      const id = await session.windowId();
      assert.ok(session.trayIconShown(), 'tray icon');
      await until('the quick run plays', () => portal.count('/launch/permission/') === 1 && runs().length === 1, 20000);
      assert.deepEqual(runs(), ['/launcher /ru']);
      await session.page.waitFor(`$('#progress-status').text() === 'Клиент запущен.'`, 15000);
      assert.equal(session.desktop.geometry(id).mapped, false, 'the window stays unmapped');
      assert.equal(await session.page.evaluate('QUICK_RUN'), false, 'used up');

      const kelmChecks = () => portal.requests.filter((r) => r.path === '/launch/updates/' && r.query.shortname === 'kelm').length;
      const before = kelmChecks();
      const second = await session.startAgain(['/fast']);
      assert.equal(second.code, 0);
      await until('the client checked again', () => kelmChecks() === before + 1, 15000);
      await until('played again', () => portal.count('/launch/permission/') === 2 && runs().length === 2, 15000);
      await sleep(500);
      assert.equal(session.desktop.geometry(id).mapped, false, 'still in the tray');
      assert.deepEqual(pageErrors(session.page.console), []);
    });
  } finally {
    await session.stop();
    await portal.close();
  }
});

test('an unreachable portal and a failing download, with markup in the engine\'s texts', async (t) => {
  const routes = upToDate();
  routes['/launch/updates/'] = (q) => (q.shortname === 'launcher' ? FAIL : {
    err: 0, data: { updates: [{ version: '4', torrent: 'http://127.0.0.1:9/kelm.torrent' }], config: { version: '4' } },
  });
  const portal = await startPortal(routes);
  const session = await PageSession.start({ portal, versions: { clientVersion: '3' }, ready: false });
  try {
    await session.check(t.name, async () => {
      const ev = (expr) => session.page.evaluate(expr);
      // The launcher's failed check leaves it ready: the client goes on to its own update.
      await session.page.waitFor(`!!clientApp && CURRENT_TORRENT !== null`, 20000);
      assert.ok(portal.requests.some((r) => r.path === '/launch/updates/' && r.query.shortname === 'kelm'));
      await session.page.waitFor(`$('#fancy-message-text').text() ===
        'Файлы с обновлениями не загрузились. Попробуйте запустить проверку файлов.'`, 20000);
      assert.equal(await ev(`$('#play').prop('disabled')`), false, 'Play is there to try again');

      await ev(`window.__ran = 0; $('#fancy-message').hide();
        launcher.torrent.on_alert(1, 'torrent_error_alert', '<img src=x onerror="window.__ran = 1">',
          {error_code: 5, error_cat: 'system<script>', file: '<b onmouseover="__ran = 2">f</b>'})`);
      await session.page.waitFor(`$('#fancy-message').is(':visible')`);
      await sleep(500);
      const details = await ev(`$('#fancy-message-details').text()`);
      assert.match(details, /<img src=x onerror="window.__ran = 1">/);
      assert.match(details, /file: <b onmouseover="__ran = 2">f<\/b>/);
      assert.match(details, /\[5\] system<script>/);
      assert.equal(await ev(`$('#fancy-message img, #fancy-message script, #fancy-message b[onmouseover]').length`), 0);
      assert.equal(await ev('window.__ran'), 0);
      assert.equal(await ev(`$('#progress-status').text()`), 'Загрузка файлов завершилась с ошибкой [5] system<script>');
      assert.deepEqual(pageErrors(session.page.console), []);
    });
  } finally {
    await session.stop();
    await portal.close();
  }
});

test('a failed update check is not shown as success; an installed game still plays, a missing one is named', async (t) => {
  const cases = [
    { name: 'portal down, nothing installed', down: true, installed: false },
    { name: 'portal down, game installed', down: true, installed: true },
    { name: 'portal error answer, nothing installed', down: false, installed: false },
    { name: 'portal error answer, game installed', down: false, installed: true },
  ];
  for (const c of cases) {
    const routes = upToDate();
    routes['/launch/updates/'] = { err: 1, data: { message: 'maintenance' } };
    const portal = await startPortal(routes);
    if (c.down) await portal.close();
    let marker = null;
    const prepare = !c.installed ? null : (install) => {
      const system = path.join(install.root, 'Ember Hollow', 'system');
      fs.mkdirSync(system, { recursive: true });
      marker = path.join(install.root, 'ran.txt');
      fs.writeFileSync(path.join(system, 'kelm.exe'), `#!/bin/sh\necho "$@" >> '${marker}'\n`, { mode: 0o755 });
    };
    const session = await PageSession.start({ portal, versions: c.installed ? { clientVersion: '3' } : {}, prepare });
    try {
      await session.check(`${t.name}: ${c.name}`, async () => {
        const ev = (expr) => session.page.evaluate(expr);
        assert.equal(await ev(`$('#progress-status').text()`), 'Проверка обновлений не удалась. Попробуйте повторить позже.', c.name);
        assert.equal(await ev(`$('#version-client').text()`), `Текущая версия клиента: ${c.installed ? '3' : 'неизвестно'}`, c.name);
        await ev(`window.__popups = []; var shown = showPopup;
          showPopup = function (title, text) { __popups.push(String(text)); return shown.apply(this, arguments); }`);
        await ev(`$('#play').trigger('click')`);
        if (c.installed) {
          await until('the client ran', () => fs.existsSync(marker), 15000);
          await session.page.waitFor(`$('#progress-status').text() === 'Клиент запущен.'`, 15000);
        } else {
          await session.page.waitFor(`$('#fancy-message').is(':visible') && $('#fancy-message-text').text() ===
            'Игра еще не установлена, а сервер обновлений сейчас недоступен. Попробуйте повторить позже.'`, 15000);
          await session.page.waitFor(`!$('#play').prop('disabled')`, 5000);
          assert.equal(await ev(`$('#progress-status').text()`), 'Проверка обновлений не удалась. Попробуйте повторить позже.');
          assert.ok(!(await ev('__popups')).some((p) => /проверка файлов/.test(p)), 'no file check was started');
        }
        assert.deepEqual(pageErrors(session.page.console), []);
      });
    } finally {
      await session.stop();
      if (!c.down) await portal.close();
    }
  }
});

test('without a portal key the page is given the public portal', async (t) => {
  const { Session } = require('./harness');
  const session = await Session.start({ install: { ini: '[url]\nstart=launcher://error.html\n' } });
  try {
    await session.check(t.name, async ({ page }) => {
      assert.equal(await page.evaluate('KELM_PORTAL_URL'), 'https://portal.kelm.games');
    });
  } finally {
    await session.stop();
  }
});
