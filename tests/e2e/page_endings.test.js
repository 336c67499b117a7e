'use strict';
// Every way the launcher page's update and play flow can end leaves the player a way on: Play
// is enabled, or a pop-up says what to do, and Play comes back once the cause is gone.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { until, sleep } = require('./harness');
const { Studio } = require('./studio_kit');
const { PageSession, startPortal, proxyTo, pageErrors, FAIL } = require('./portal_kit');
const { gameTree, readVersion, installGame, studioSession, recordPopups, popupShown, READY } = require('./update_kit');

const clientRuns = (session) => (session.launcher.output.match(/Ember Hollow \S+ started with \[[^\]]*\]/g) || []);

test('after a patch was applied, a deleted client executable is brought back and Play works again', async (t) => {
  const studio = await Studio.start({ game: ['1.0.0'] });
  const session = await studioSession(studio);
  try {
    await session.check(t.name, async () => {
      const { page } = session;
      const root = session.install.root;
      await page.waitFor(READY, 90000);
      assert.equal(readVersion(root), '1.0.0');

      // Play with a patch waiting: the patch is applied, then the client starts.
      studio.addGameVersions(['1.0.0', '2.0.0']);
      await studio.publish();
      await page.evaluate(`$('#play').trigger('click')`);
      await until('the patched client started', () => clientRuns(session).length === 1, 60000);
      assert.equal(clientRuns(session)[0], 'Ember Hollow 2.0.0 started with [/launcher /ru]');
      await page.waitFor(`clientApp.runClientsCount === 0 && ${READY}`, 20000);

      fs.rmSync(path.join(root, 'Ember Hollow', 'system', 'kelm.exe'));
      await recordPopups(page);
      await page.evaluate(`$('#play').trigger('click')`);
      await popupShown(page, 'Исполняемый файл клиента не найден. Запущена проверка файлов.', 10000);
      await popupShown(page, 'Проверка файлов успешно завершена.', 60000);
      await page.waitFor(READY, 10000);
      assert.ok(!(await page.evaluate('__popups')).some((p) => /занят/.test(p)), 'no busy refusal');
      assert.deepEqual(gameTree(root), studio.gameFiles('2.0.0'));
      await page.evaluate(`$('#play').trigger('click')`);
      await until('the client started again', () => clientRuns(session).length === 2, 20000);
      assert.deepEqual(pageErrors(page.console), []);
    });
  } finally {
    await session.stop();
    await studio.stop();
  }
});

// What the player has once a flow has ended and pop-ups that hide by themselves have hidden:
// Play, or a pop-up that stays and says what to do; and nothing claims to be running.
async function wayOn(page) {
  await sleep(6000);
  const state = await page.evaluate(`({ play: !$('#play').prop('disabled'),
    popup: $('#fancy-message').is(':visible') ? $('#fancy-message-text').text() : '',
    busy: !!clientApp && clientApp._updateInProgress, status: $('#progress-status').text() })`);
  assert.ok(state.play || state.popup, `neither Play nor a pop-up: ${JSON.stringify(state)}`);
  assert.equal(state.busy, false, `nothing runs: ${JSON.stringify(state)}`);
  return state;
}

const UPDATE_ROUTES = ['/launch/updates/', '/launch/permission/', '/launch/json/news/kelm/', '/launch/report/'];
const FAILED_CHECK = 'Проверка обновлений не удалась. Попробуйте повторить позже.';
const NOT_INSTALLED = 'Игра еще не установлена, а сервер обновлений сейчас недоступен. Попробуйте повторить позже.';
const DOWNLOAD_FAILED = 'Файлы с обновлениями не загрузились. Попробуйте запустить проверку файлов.';
const exe = (root) => path.join(root, 'Ember Hollow', 'system', 'kelm.exe');
const click = (page, id) => page.evaluate(`$('#${id}').trigger('click')`);

// Each way a flow ends: how the installation starts (`game`, `prepare`), what the stand-in
// portal does at first (`portal`), what makes the ending (`end`), what the player is shown then
// (`popup`, `play`, `status`) and what they try meanwhile (`after`), what takes the cause away
// (`fix`) and what the player does next as told (`recover`: Play, the file check, or starting the
// launcher again).
const ENDINGS = [
  { name: 'finished', end: async ({ page }) => page.waitFor(READY, 90000), play: true,
    popup: 'Загрузка файлов клиента успешно завершена.',
    // The launcher started again checks again, finds nothing new and plays: the update is not
    // told twice.
    after: async ({ page, session }) => {
      const told = async () => (await page.evaluate('__popups')).filter((p) => /успешно завершена/.test(p)).length;
      const before = await told();
      await page.evaluate('launcher.on_quick_run(1); 1');
      await until('the client started', () => clientRuns(session).length === 1, 30000);
      await page.waitFor(`clientApp.runClientsCount === 0 && ${READY}`, 30000);
      assert.equal(await told(), before, 'no second success pop-up');
    } },
  { name: 'quick run during a download', // the launcher started again while it downloads
    end: async ({ page, portal, session }) => {
      const gameChecks = () => portal.requests.filter((r) => r.path === '/launch/updates/' && r.query.shortname === 'kelm').length;
      await page.waitFor(`!!clientApp && clientApp._updateInProgress && (launcher.on_quick_run(1), true)`, 60000);
      await sleep(500);
      assert.equal(gameChecks(), 1, 'no second check beside the download');
      // Play comes once the update has ended.
      await until('the client started', () => clientRuns(session).length === 1, 90000);
      assert.equal(clientRuns(session)[0], 'Ember Hollow 1.1.0 started with [/launcher /ru]');
      await page.waitFor(`clientApp.runClientsCount === 0 && ${READY}`, 30000);
    },
    play: true },
  { name: 'torrent error', // a folder where the game wants a file
    prepare: (install) => fs.mkdirSync(path.join(install.root, 'Ember Hollow', 'assets', 'world.bin', 'x'), { recursive: true }),
    end: ({ page }) => page.waitFor(`$('#fancy-message-text').text() === ${JSON.stringify(DOWNLOAD_FAILED)}`, 90000),
    popup: DOWNLOAD_FAILED,
    fix: ({ root }) => fs.rmSync(path.join(root, 'Ember Hollow', 'assets', 'world.bin'), { recursive: true }),
    recover: 'repair' },
  { name: 'patch error', game: '1.0.0', // a file the patch changes was changed here: a file check follows
    prepare: (install) => {
      const file = path.join(install.root, 'Ember Hollow', 'assets', 'world.bin');
      const data = fs.readFileSync(file);
      data[100] ^= 0xff;
      fs.writeFileSync(file, data);
    },
    end: async ({ page }) => {
      await popupShown(page, 'Загрузка файлов клиента успешно завершена.', 90000);
      await page.waitFor(READY, 30000);
    },
    play: true },
  { name: 'portal down, nothing installed', portal: 'down',
    end: ({ page }) => page.waitFor(`!!clientApp && $('#progress-status').text() === ${JSON.stringify(FAILED_CHECK)}`, 30000),
    play: true, status: FAILED_CHECK,
    after: async ({ page }) => {
      await click(page, 'play');
      await page.waitFor(`$('#fancy-message').is(':visible') && $('#fancy-message-text').text() === ${JSON.stringify(NOT_INSTALLED)}`, 20000);
      await wayOn(page);
    },
    fix: ({ portal }) => { portal.up(); }, recover: 'play' },
  { name: 'portal down, game installed', portal: 'down', game: '1.1.0',
    end: ({ page }) => page.waitFor(`!!clientApp && $('#progress-status').text() === ${JSON.stringify(FAILED_CHECK)}`, 30000),
    play: true, status: FAILED_CHECK },
  { name: 'portal error answer', portal: 'error',
    end: ({ page }) => page.waitFor(`!!clientApp && $('#progress-status').text() === ${JSON.stringify(FAILED_CHECK)}`, 30000),
    play: true, popup: 'Ошибка при загрузке конфигурации обновления',
    fix: ({ portal }) => { portal.up(); }, recover: 'play' },
  { name: 'busy refusal', // the file check asked for in the middle of a download
    end: async ({ page }) => {
      await page.waitFor(`!!clientApp && clientApp._updateInProgress && ($('#repair-client').trigger('click'), true)`, 60000);
      await popupShown(page, 'Лаунчер пока занят важным процессом. Подождите чуть-чуть и повторите попытку.', 5000);
      await page.waitFor(READY, 90000);
    },
    play: true },
  { name: 'client missing', game: '1.1.0',
    end: async ({ page, root }) => {
      await page.waitFor(READY, 30000);
      fs.rmSync(exe(root));
      await click(page, 'play');
      await popupShown(page, 'Исполняемый файл клиента не найден. Запущена проверка файлов.', 10000);
      await page.waitFor(READY, 90000);
    },
    play: true },
  { name: 'client start failure', game: '1.1.0',
    end: async ({ page, root }) => {
      await page.waitFor(READY, 30000);
      fs.chmodSync(exe(root), 0o644);
      await click(page, 'play');
      await popupShown(page, 'Не удалось запустить клиент. Попробуйте запустить проверку файлов.', 10000);
    },
    play: true, popup: 'Не удалось запустить клиент. Попробуйте запустить проверку файлов.', status: 'Клиент не запустился.',
    after: async ({ page }) => assert.equal(await page.evaluate('clientApp.runClientsCount'), 0, 'not counted as running'),
    fix: ({ root }) => fs.chmodSync(exe(root), 0o755) },
  { name: 'quitting mid-download', portal: 'down',
    end: async ({ page, portal, session }) => {
      // The download is slowed down so that it is still running when the player quits.
      await page.waitFor(`!!clientApp && !$('#play').prop('disabled')`, 30000);
      await page.evaluate(`localStorage.setItem('launcher_settings', JSON.stringify({ use_download_rate_limit: true,
        download_rate_limit: '64' })); launcher_app_settings.values = parseSettings(localStorage.getItem('launcher_settings'))`);
      portal.up();
      await click(page, 'play');
      await page.waitFor(`CURRENT_TORRENT && CURRENT_TORRENT.downloading && launcher.torrent.get_status()
        .then(function (s) { return (s.dl_done || 0) > 64 * 1024; })`, 30000);
      await sleep(2500);  // the engine writes local storage to disk a moment later
      assert.equal((await session.quit()).code, 0);
    },
    restarted: true, recover: 'restart',
    restart: ({ page }) => page.evaluate(`launcher_app_settings.values.use_download_rate_limit = false;
      if (CURRENT_TORRENT) CURRENT_TORRENT.applySettings(launcher_app_settings); true`) },
];

test('every ending of the flow leaves Play or a pop-up that says what to do, and Play comes back', async (t) => {
  const studio = await Studio.start({ game: ['1.0.0', '1.1.0'], assetSize: 512 * 1024 });
  try {
    for (const c of ENDINGS) {
      const portal = await startPortal();
      const proxied = proxyTo(studio.url);
      portal.up = () => { for (const r of UPDATE_ROUTES) portal.routes[r] = proxied; };
      portal.up();
      if (c.portal === 'down') for (const r of UPDATE_ROUTES) portal.routes[r] = FAIL;
      if (c.portal === 'error') portal.routes['/launch/updates/'] = { err: 1, data: { message: 'maintenance' } };
      const session = await PageSession.start({
        portal, versions: { launcherVersion: '1' }, ready: false, env: { KELM_DEMO_EXIT_AFTER_MS: '1500' },
        prepare: (install) => {
          if (c.game) installGame(install.root, studio, c.game);
          if (c.prepare) c.prepare(install);
        },
      });
      try {
        await session.check(`${t.name}: ${c.name}`, async () => {
          const ctx = { session, portal, root: session.install.root };
          ctx.page = session.page;
          await recordPopups(ctx.page);
          await c.end(ctx);
          if (!c.restarted) {
            const state = await wayOn(ctx.page);
            if (c.play !== undefined) assert.equal(state.play, c.play, `${c.name}: Play`);
            if (c.popup !== undefined) assert.equal(state.popup, c.popup, `${c.name}: pop-up`);
            if (c.status !== undefined) assert.equal(state.status, c.status, `${c.name}: status`);
            if (c.after) await c.after(ctx);
          }
          if (c.fix) await c.fix(ctx);
          if (c.recover === 'restart') {
            await session.startLauncher([], { ready: false });
            ctx.page = session.page;
            await ctx.page.waitFor('!!clientApp && !!CURRENT_TORRENT', 30000);
            await c.restart(ctx);
          }
          if (c.recover === 'play') await click(ctx.page, 'play');
          if (c.recover === 'repair') await click(ctx.page, 'repair-client');
          await ctx.page.waitFor(`!$('#play').prop('disabled') && !clientApp._updateInProgress &&
            clientApp.currentVersion === '1.1.0'`, 90000);
          const before = clientRuns(session).length;
          await click(ctx.page, 'play');
          await until(`${c.name}: the client started`, () => clientRuns(session).length === before + 1, 30000);
          assert.equal(clientRuns(session).pop(), 'Ember Hollow 1.1.0 started with [/launcher /ru]', c.name);
          assert.deepEqual(gameTree(ctx.root), studio.gameFiles('1.1.0'), c.name);
          assert.deepEqual(pageErrors(ctx.page.console), [], c.name);
        });
      } finally {
        await session.stop();
        await portal.close();
      }
    }
  } finally {
    await studio.stop();
  }
});
