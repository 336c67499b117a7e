'use strict';
// Downloads through the launcher page against the real studio on loopback: pause and resume from
// the settings menu, quitting from the tray in the middle and going on at the next start,
// seeding afterwards for another player, quick runs, and a real torrent error in the pop-up.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { until, sleep } = require('./harness');
const { Studio, tree } = require('./studio_kit');
const { pageErrors } = require('./portal_kit');
const { gameTree, readVersion, temporaries, studioSession, READY } = require('./update_kit');

const clientRuns = (session) => (session.launcher.output.match(/Ember Hollow \S+ started with \[[^\]]*\]/g) || []);
const status = (page) => page.evaluate('launcher.torrent.get_status()');
// Payload bytes the web seed sent for a version.
const servedBytes = (studio, version) => studio.requestLines(new RegExp(`"GET /files/kelm/${version.replace(/\./g, '\\.')}/`))
  .reduce((sum, l) => sum + Number((l.match(/" \d+ (\d+) /) || [0, 0])[1]), 0);

test('pause and resume, quit in the middle and go on without downloading again, then keep seeding', async (t) => {
  const studio = await Studio.start({ game: ['1.0.0'], assetSize: 4096 * 1024 });
  await studio.stopPortal();
  const session = await studioSession(studio);
  try {
    await session.check(t.name, async () => {
      const root = session.install.root;
      // With the portal away the launcher is still usable: the settings are made in their window.
      let page = session.page;
      await page.waitFor(`!!clientApp && !$('#play').prop('disabled')`, 30000);
      await page.evaluate(`$('#settings').trigger('click');
        $('#settings_use_download_rate_limit').trigger('click');
        $('#settings_download_rate_limit').val('400').trigger('input');
        $('#settings_seed').trigger('click');
        $('#save-settings').trigger('click')`);
      const stored = JSON.parse(await page.evaluate(`localStorage.getItem('launcher_settings')`));
      assert.equal(stored.use_download_rate_limit, true);
      assert.equal(stored.download_rate_limit, '400');
      assert.equal(stored.seed, true);
      await sleep(2500);  // the engine writes local storage to disk a moment later
      assert.equal((await session.quit()).code, 0);

      await studio.startPortal();
      await session.startLauncher([], { ready: false });
      page = session.page;
      assert.equal(await page.evaluate(`launcher_app_settings.get('use_download_rate_limit')`), true);
      await page.waitFor(`CURRENT_TORRENT && CURRENT_TORRENT.downloading && $('#pause-drop').css('display') !== 'none'`, 30000);
      await until('a part downloaded', async () => ((await status(page)).dl_done || 0) > 300 * 1024, 20000);
      await page.evaluate(`$('#pause-drop').trigger('click')`);
      assert.equal(await page.evaluate(`$('#pause-drop').text()`), 'Возобновить');
      assert.equal(await page.evaluate(`$('#progress-status').text()`), 'Загрузка приостановлена.');
      await sleep(1000);
      const pausedAt = (await status(page)).dl_done;
      await sleep(1500);
      assert.equal((await status(page)).dl_done, pausedAt, 'nothing arrives while paused');
      await page.evaluate(`$('#pause-drop').trigger('click')`);
      assert.equal(await page.evaluate(`$('#pause-drop').text()`), 'Приостановить');
      // Going on may also mean finishing between two looks (a finished torrent has no dl_done).
      await until('the download goes on', async () => {
        const s = await status(page);
        return s.finished || (s.dl_done || 0) > pausedAt + 100 * 1024;
      }, 40000)
        .catch(async (e) => { console.log('STATUS', JSON.stringify(await status(page))); throw e; });

      const total = (await status(page)).dl_total;
      await until('about half', async () => ((await status(page)).dl_done || 0) > total * 0.45, 30000);
      assert.equal((await session.quit()).code, 0, 'the tray\'s last entry quits during a download');
      assert.ok(fs.existsSync(path.join(root, 'Portal', 'data', 'kelm-1.0.0.ftrm')), 'resume data saved');
      const firstRun = servedBytes(studio, '1.0.0');

      await session.startLauncher([], { ready: false });
      page = session.page;
      await page.waitFor(READY, 60000);
      const secondRun = servedBytes(studio, '1.0.0') - firstRun;
      assert.ok(secondRun < total * 0.7, `downloaded again ${secondRun} of ${total} bytes`);
      assert.equal(readVersion(root), '1.0.0');
      assert.deepEqual(gameTree(root), studio.gameFiles('1.0.0'));

      // With "seed" on the launcher keeps the finished torrent in its session as a seed.
      await page.waitFor('CURRENT_TORRENT && CURRENT_TORRENT.seeding && !CURRENT_TORRENT.downloading', 20000);
      await sleep(2000);
      const seeding = await status(page);
      assert.equal(seeding.state, 'seeding', JSON.stringify(seeding));
      assert.equal(seeding.finished, true);

      // Another player fetches the game with the portal's web seed gone: the launcher is the
      // only source, through the tracker, all on 127.0.0.1.
      await studio.stopPortal();
      const other = fs.mkdtempSync(path.join(studio.dir, 'other-player-'));
      const peer = studio.aria2(path.join(studio.publishDir, 'kelm', 'kelm-1.0.0.torrent'), other);
      const code = await new Promise((resolve) => {
        const timer = setTimeout(() => { peer.kill('SIGKILL'); resolve('timed out'); }, 60000);
        peer.once('exit', (c) => { clearTimeout(timer); resolve(c); });
      });
      assert.equal(code, 0, 'the other player finished its download from the seeding launcher');
      // aria2c leaves out the executable attribute; the contents are what is compared.
      const contents = (files) => Object.fromEntries(Object.entries(files).map(([k, v]) => [k, v.split(' ')[0]]));
      assert.deepEqual(contents(tree(other)), contents(studio.gameFiles('1.0.0')));
      assert.deepEqual(temporaries(root), []);
      assert.deepEqual(pageErrors(page.console), []);
    });
  } finally {
    await session.stop();
    await studio.stop();
  }
});

test('"/fast" plays an up-to-date client from the tray and shows the window when a download starts', async (t) => {
  const studio = await Studio.start({ game: ['1.0.0'] });
  const session = await studioSession(studio, { game: '1.0.0', args: ['/fast'] });
  try {
    await session.check(t.name, async () => {
      let id = await session.windowId();
      await until('played', () => clientRuns(session).length === 1, 30000);
      assert.equal(clientRuns(session)[0], 'Ember Hollow 1.0.0 started with [/launcher /ru]');
      await sleep(300);
      assert.equal(session.desktop.geometry(id).mapped, false, 'the window stays in the tray');
      await session.quit();

      studio.addGameVersions(['1.0.0', '1.1.0']);
      await studio.publish();
      await session.startLauncher(['/fast'], { ready: false });
      id = await session.windowId();
      await session.page.waitFor('CURRENT_TORRENT !== null', 30000);
      await until('the window shown', () => session.desktop.geometry(id).mapped, 10000);
      await until('played the new version', () => clientRuns(session).length === 1, 60000);
      assert.equal(clientRuns(session)[0], 'Ember Hollow 1.1.0 started with [/launcher /ru]');
      assert.deepEqual(gameTree(session.install.root), studio.gameFiles('1.1.0'));
      assert.deepEqual(pageErrors(session.page.console), []);
    });
  } finally {
    await session.stop();
    await studio.stop();
  }
});

test('a torrent error from the engine reaches the pop-up with its fields as text', async (t) => {
  const studio = await Studio.start({ game: ['1.0.0'] });
  // A folder where the game wants a file: the engine cannot write it.
  const session = await studioSession(studio, {
    prepare: (install) => fs.mkdirSync(path.join(install.root, 'Ember Hollow', 'assets', 'world.bin', 'x'), { recursive: true }),
  });
  try {
    await session.check(t.name, async () => {
      const { page } = session;
      await page.waitFor(`$('#fancy-message-text').text() ===
        'Файлы с обновлениями не загрузились. Попробуйте запустить проверку файлов.'`, 60000);
      const lines = await page.evaluate(`launcher_app_logs.filter(function (l) { return / torrent error /.test(l); })`);
      const line = lines[0];
      const data = JSON.parse(line.slice(line.indexOf('{')));
      const details = await page.evaluate(`$('#fancy-message-details').text()`);
      assert.ok(data.error_code !== undefined && data.error_cat, line);
      assert.ok(details.includes(`[${data.error_code}] ${data.error_cat}`), details);
      for (const [key, value] of Object.entries(data)) {
        if (key === 'error_code' || key === 'error_cat') {
          assert.ok(!details.includes(`${key}:`), key);
        } else {
          assert.ok(details.includes(`${key}: ${value}`), `${key} in ${details}`);
        }
      }
      assert.match(await page.evaluate(`$('#progress-status').text()`), /^Загрузка файлов завершилась с ошибкой \[\d+\] /);
      // Nothing runs any more: Play is there to try again.
      await page.waitFor(`!$('#play').prop('disabled') && !clientApp._updateInProgress`, 10000);
      assert.deepEqual(pageErrors(page.console), []);
    });
  } finally {
    await session.stop();
    await studio.stop();
  }
});
