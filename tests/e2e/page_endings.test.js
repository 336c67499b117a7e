'use strict';
// Every way the launcher page's update and play flow can end leaves the player a way on: Play
// is enabled, or a pop-up says what to do, and Play comes back once the cause is gone.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { until } = require('./harness');
const { Studio } = require('./studio_kit');
const { pageErrors } = require('./portal_kit');
const { gameTree, readVersion, studioSession, recordPopups, popupShown, READY } = require('./update_kit');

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

