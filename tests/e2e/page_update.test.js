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
