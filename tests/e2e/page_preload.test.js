'use strict';
// A coming version pre-loaded ahead of its release against the real studio on loopback: the
// page downloads its encrypted patch in the background beside the installed game, and at the
// release time fetches the key from the portal, opens the patch and applies it.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { until } = require('./harness');
const { Studio } = require('./studio_kit');
const { pageErrors } = require('./portal_kit');
const { gameTree, readVersion, temporaries, studioSession, READY } = require('./update_kit');

const RELEASE_IN_S = 60;
const clientRuns = (session) => (session.launcher.output.match(/Ember Hollow \S+ started with \[[^\]]*\]/g) || []);
const sha1 = (file) => crypto.createHash('sha1').update(fs.readFileSync(file)).digest('hex');

test('a coming version pre-loads encrypted, a missing key leaves the game as it was, the key unlocks it and Play starts it; a launcher that never pre-loaded updates as usual', async (t) => {
  const studio = await Studio.start({ game: ['1.0.0'] });
  studio.addGameVersions(['1.0.0', '1.1.0']);
  const releaseAt = Math.floor(Date.now() / 1000) + RELEASE_IN_S;
  await studio.publish({ releaseAt });
  const keyFile = path.join(studio.keysDir, 'kelm-1.1.0.key');
  const published = path.join(studio.publishDir, 'kelm', 'patches', '1.0.0-1.1.0', 'Ember Hollow', 'patches',
                               '1.0.0-1.1.0.zip.kenc');
  const session = await studioSession(studio, { game: '1.0.0' });
  try {
    await session.check(t.name, async () => {
      const { page } = session;
      const root = session.install.root;
      const encrypted = path.join(root, 'Ember Hollow', 'patches', '1.0.0-1.1.0.zip.kenc');
      const archive = path.join(root, 'Ember Hollow', 'patches', '1.0.0-1.1.0.zip');
      await page.waitFor(READY, 90000);
      await until('the pre-load finished', async () =>
        fs.existsSync(encrypted) && page.evaluate(`launcher_app_logs.some(function (l) { return /pre-load complete 1\\.1\\.0/.test(l); })`),
      RELEASE_IN_S * 1000);
      assert.ok(Date.now() / 1000 < releaseAt, 'the pre-load took past the release time');
      // What lies on disk is the encrypted file as published; nothing of it is open, and the
      // installed game is as it was and plays.
      assert.equal(sha1(encrypted), sha1(published));
      assert.equal(fs.readFileSync(encrypted).subarray(0, 8).toString('latin1'), 'KELMENC\x1a');
      assert.ok(!fs.existsSync(archive));
      assert.equal(readVersion(root), '1.0.0');
      assert.deepEqual(gameTree(root), studio.gameFiles('1.0.0'));
      await page.evaluate(`$('#play').trigger('click')`);
      await until('the installed version started', () => clientRuns(session).length === 1, 15000);
      assert.equal(clientRuns(session)[0], 'Ember Hollow 1.0.0 started with [/launcher /ru]');
      await page.waitFor(`clientApp.runClientsCount === 0 && !$('#play').prop('disabled')`, 15000);

      // The release time comes while the portal has no key to give: the game stays as it was.
      fs.renameSync(keyFile, `${keyFile}.away`);
      await page.waitFor(`$('#fancy-message-text').text() ===
        'Не удалось открыть версию 1.1.0: ключ не получен или не подходит. Игра осталась в прежней версии.'`,
      (RELEASE_IN_S + 30) * 1000);
      assert.equal(readVersion(root), '1.0.0');
      assert.deepEqual(gameTree(root), studio.gameFiles('1.0.0'));
      assert.ok(!fs.existsSync(archive));
      await page.waitFor(`!$('#play').prop('disabled')`, 10000);

      // With the key back, Play finds the update, opens the pre-loaded patch, applies it and
      // starts the new version.
      fs.renameSync(`${keyFile}.away`, keyFile);
      await page.evaluate(`$('#play').trigger('click')`);
      await until('the new version started', () => clientRuns(session).length === 2, 90000);
      assert.equal(clientRuns(session)[1], 'Ember Hollow 1.1.0 started with [/launcher /ru]');
      assert.equal(readVersion(root), '1.1.0');
      assert.deepEqual(gameTree(root), studio.gameFiles('1.1.0'));
      assert.deepEqual(temporaries(root), []);
      const handedOut = studio.requestLines(/"GET \/launch\/key\/\?[^"]*" 200 /);
      assert.equal(handedOut.length, 1, studio.requestLines(/launch\/key/).join('\n'));
      assert.deepEqual(pageErrors(page.console), []);
    });
  } finally {
    await session.stop();
  }

  // A launcher that never pre-loaded gets the released version as a normal update.
  const late = await studioSession(studio, { game: '1.0.0' });
  try {
    await late.check(`${t.name} (never pre-loaded)`, async () => {
      await late.page.waitFor(READY, 120000);
      assert.equal(readVersion(late.install.root), '1.1.0');
      assert.deepEqual(gameTree(late.install.root), studio.gameFiles('1.1.0'));
      assert.deepEqual(pageErrors(late.page.console), []);
    });
  } finally {
    await late.stop();
    await studio.stop();
  }
});
