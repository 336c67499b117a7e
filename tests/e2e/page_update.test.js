'use strict';
// The launcher page's update and play machine against the real studio on loopback: kelm-publish's
// releases served by kelm-portal (also the web seed) and opentracker, with aria2c as a peer.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { until, sleep } = require('./harness');
const { Studio } = require('./studio_kit');
const { pageErrors } = require('./portal_kit');
const { gameTree, readVersion, temporaries, childrenOf, studioSession, READY } = require('./update_kit');

const clientRuns = (session) => (session.launcher.output.match(/Ember Hollow \S+ started with \[[^\]]*\]/g) || []);

test('a fresh install downloads, writes its version, fetches missing settings files and plays in both languages', async (t) => {
  // The settings files the version needs: one missing, one the player has already.
  const studio = await Studio.start({ game: ['1.0.0'], ini: (s) => ({ '1.0.0': [
    { filename: 'Ember Hollow/game.ini', default: `${s.url}/files/defaults/game.ini` },
    { filename: 'Ember Hollow/user.ini', default: `${s.url}/files/defaults/missing.ini` },
  ] }) });
  fs.mkdirSync(path.join(studio.publishDir, 'defaults'));
  fs.writeFileSync(path.join(studio.publishDir, 'defaults', 'game.ini'), '[video]\nquality=high\n');
  // Another peer that has the version.
  const seeder = studio.aria2(path.join(studio.publishDir, 'kelm', 'kelm-1.0.0.torrent'),
                              path.join(studio.releases, 'kelm', '1.0.0'), { seed: true });
  const session = await studioSession(studio, {
    prepare: (install) => {
      fs.mkdirSync(path.join(install.root, 'Ember Hollow'));
      fs.writeFileSync(path.join(install.root, 'Ember Hollow', 'user.ini'), 'mine');
    },
  });
  try {
    await session.check(t.name, async () => {
      const { page } = session;
      const root = session.install.root;
      await page.waitFor(READY, 90000);
      assert.equal(readVersion(root), '1.0.0');
      const expected = studio.gameFiles('1.0.0');
      const got = gameTree(root);
      delete got['Ember Hollow/game.ini'];
      delete got['Ember Hollow/user.ini'];
      assert.deepEqual(got, expected);
      assert.equal(fs.readFileSync(path.join(root, 'Ember Hollow', 'game.ini'), 'utf8'), '[video]\nquality=high\n');
      assert.equal(fs.readFileSync(path.join(root, 'Ember Hollow', 'user.ini'), 'utf8'), 'mine');
      assert.deepEqual(temporaries(root), []);
      assert.match(await page.evaluate(`$('#version-client').text()`), /1\.0\.0/);
      assert.ok(seeder.exitCode === null, 'the other peer kept seeding');
      // The finished run ends without a call into a session that is gone.
      assert.deepEqual(await page.evaluate(`launcher_app_logs.filter(function (l) { return / failed: /.test(l); })`), []);

      // Play: the client starts from the game root with the page's language, and its end is counted.
      await page.evaluate(`$('#play').trigger('click')`);
      await until('the client started', () => clientRuns(session).length === 1, 15000);
      assert.deepEqual(clientRuns(session), ['Ember Hollow 1.0.0 started with [/launcher /ru]']);
      const kids = childrenOf(session.launcher.child.pid).filter((c) => /kelm\.exe$/.test(c.cmdline[0] || ''));
      if (kids.length) assert.equal(kids[0].cwd, fs.realpathSync(root));
      await page.waitFor('clientApp.runClientsCount === 1', 5000);
      await page.waitFor(`clientApp.runClientsCount === 0 && !$('#play').prop('disabled')`, 15000);

      await page.evaluate(`$('.lang-dropdown-item[data-lang="en"]').trigger('click')`);
      await sleep(1000);
      await page.waitFor(`!!clientApp && !$('#play').prop('disabled') && $('#progress-status').text() !== ''`, 30000);
      await page.evaluate(`$('#play').trigger('click')`);
      await until('the client started again', () => clientRuns(session).length === 2, 15000);
      assert.equal(clientRuns(session)[1], 'Ember Hollow 1.0.0 started with [/launcher /en]');
      assert.deepEqual(pageErrors(page.console), []);
    });
  } finally {
    await session.stop();
    await studio.stop();
  }
});

const logsSince = (page) => page.evaluate(`launcher_app_logs.slice(launcher_app_logs.findIndex(function (l) {
  return / test: Play with updates$/.test(l);
}))`);
const torrentsFetched = (studio) => studio.requestLines(/"GET \/files\/kelm\/kelm-[^ ]*\.torrent"/)
  .map((l) => l.match(/kelm-([^ ]*)\.torrent/)[1]);

test('a patch chain is applied in order; Play with updates waits for running clients, then updates and plays', async (t) => {
  const studio = await Studio.start({ game: ['1.0.0', '1.1.0', '1.2.0'] });
  const session = await studioSession(studio, { game: '1.0.0', env: { KELM_DEMO_EXIT_AFTER_MS: '9000' } });
  try {
    await session.check(t.name, async () => {
      const { page } = session;
      const root = session.install.root;
      await page.waitFor(READY, 90000);
      assert.equal(readVersion(root), '1.2.0');
      assert.deepEqual(gameTree(root), studio.gameFiles('1.2.0'));
      assert.deepEqual(torrentsFetched(studio), ['1.0.0-1.1.0', '1.1.0-1.2.0']);
      assert.deepEqual(temporaries(root), []);

      await page.evaluate(`$('#play').trigger('click')`);
      await until('the client started', () => clientRuns(session).length === 1, 15000);
      assert.equal(clientRuns(session)[0], 'Ember Hollow 1.2.0 started with [/launcher /ru]');
      studio.addGameVersions(['1.0.0', '1.1.0', '1.2.0', '1.3.0']);
      await studio.publish();
      await page.waitFor(`!$('#play').prop('disabled') && clientApp.runClientsCount === 1`, 8000);
      await page.evaluate(`$('#play').trigger('click')`);
      await page.waitFor(`$('#fancy-message-text').text() ===
        'Обнаружены обновления. Для продолжения необходимо закрыть все запущенные клиенты.'`, 10000);
      assert.equal(readVersion(root), '1.2.0');

      await page.waitFor(`clientApp.runClientsCount === 0 && !$('#play').prop('disabled')`, 15000);
      // The page keeps its recent lines only: the lines from here on follow a mark.
      await page.evaluate(`launcherApp.info('test: Play with updates')`);
      await page.evaluate(`$('#play').trigger('click')`);
      await until('played the new version', () => clientRuns(session).length === 2, 60000);
      assert.equal(clientRuns(session)[1], 'Ember Hollow 1.3.0 started with [/launcher /ru]');
      const logs = (await logsSince(page)).join('\n');
      const launcherCheck = logs.indexOf('Загрузка конфигурации обновлений лаунчера... launcher');
      const clientCheck = logs.indexOf('Загрузка конфигурации обновлений клиента... kelm 1.2.0');
      assert.ok(launcherCheck >= 0 && clientCheck > launcherCheck, logs);
      assert.equal(readVersion(root), '1.3.0');
      assert.deepEqual(gameTree(root), studio.gameFiles('1.3.0'));
      assert.deepEqual(pageErrors(page.console), []);
    });
  } finally {
    await session.stop();
    await studio.stop();
  }
});

test('a patch whose only failures are deletions completes; any other failure repairs to the published tree', async (t) => {
  const studio = await Studio.start({ game: ['1.0.0', '1.1.0', '1.2.0'] });
  const cases = [
    { name: 'a file to delete is already gone', repair: false,
      damage: (root) => fs.rmSync(path.join(root, 'Ember Hollow', 'assets', 'extra_0.bin')) },
    { name: 'a file to patch was changed', repair: true,
      damage: (root) => {
        const file = path.join(root, 'Ember Hollow', 'assets', 'world.bin');
        const data = fs.readFileSync(file);
        data[100] ^= 0xff;
        fs.writeFileSync(file, data);
      } },
  ];
  try {
    for (const c of cases) {
      const before = torrentsFetched(studio).length;
      const session = await studioSession(studio, { game: '1.1.0', prepare: (install) => c.damage(install.root) });
      try {
        await session.check(`${t.name}: ${c.name}`, async () => {
          const root = session.install.root;
          await session.page.waitFor(READY, 90000);
          assert.equal(readVersion(root), '1.2.0', c.name);
          assert.deepEqual(gameTree(root), studio.gameFiles('1.2.0'), c.name);
          const fetched = torrentsFetched(studio).slice(before);
          // A repair takes the patch's torrent once more for its removals (the archive is here
          // already), then checks the full data.
          assert.deepEqual(fetched, c.repair ? ['1.1.0-1.2.0', '1.1.0-1.2.0', '1.2.0'] : ['1.1.0-1.2.0'], c.name);
          assert.deepEqual(temporaries(root), []);
          assert.deepEqual(pageErrors(session.page.console), []);
        });
      } finally {
        await session.stop();
      }
    }
  } finally {
    await studio.stop();
  }
});

test('a missing client executable starts a repair; with the portal down an installed client still plays', async (t) => {
  const studio = await Studio.start({ game: ['1.0.0'] });
  const session = await studioSession(studio, {
    game: '1.0.0', prepare: (install) => fs.rmSync(path.join(install.root, 'Ember Hollow', 'system', 'kelm.exe')),
  });
  try {
    await session.check(t.name, async () => {
      const { page } = session;
      const root = session.install.root;
      await page.waitFor(READY, 30000);
      await page.evaluate(`$('#play').trigger('click')`);
      await page.waitFor(`$('#fancy-message-text').text() === 'Исполняемый файл клиента не найден. Запущена проверка файлов.'`, 10000);
      assert.match(await page.evaluate(`$('#fancy-message-details').text()`), /FileNotFound/);
      await page.waitFor(`$('#fancy-message-text').text() === 'Проверка файлов успешно завершена.'`, 60000);
      await page.waitFor(READY, 10000);
      assert.deepEqual(gameTree(root), studio.gameFiles('1.0.0'));
      assert.equal(readVersion(root), '1.0.0');

      await studio.stopPortal();
      await session.launcher.stop();
      await session.startLauncher([], { ready: false });
      const page2 = session.page;
      await page2.waitFor(`$('#fancy-message-text').text() ===
        'Ошибка при загрузке конфигурации обновления. Сервер временно недоступен.'`, 20000);
      await page2.waitFor(`!$('#play').prop('disabled') &&
        $('#progress-status').text() === 'Проверка обновлений не удалась. Попробуйте повторить позже.'`, 20000);
      await page2.evaluate(`$('#play').trigger('click')`);
      await until('the client started', () => clientRuns(session).length === 1, 20000);
      assert.equal(clientRuns(session)[0], 'Ember Hollow 1.0.0 started with [/launcher /ru]');
      assert.deepEqual(pageErrors(page2.console), []);
    });
  } finally {
    await session.stop();
    await studio.stop();
  }
});
