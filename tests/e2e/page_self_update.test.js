'use strict';
// The launcher updating itself through the page: a patch replaces its running executable, it
// restarts 2000 ms after writing its version, the new program runs and the client flow goes on.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { Page, LAUNCHER, until, sleep } = require('./harness');
const { Studio } = require('./studio_kit');
const { pageErrors } = require('./portal_kit');
const { gameTree, readVersion, temporaries, processesOf, studioSession, READY } = require('./update_kit');

const MARK = '\nKELM-NEXT-LAUNCHER\n';

test('the launcher replaces its own executable, restarts into it and then installs the client', async (t) => {
  const studio = await Studio.start({
    game: ['1.0.0'],
    launcher: { 1: { 'kelm-launcher': { copy: LAUNCHER } }, 2: { 'kelm-launcher': { copy: LAUNCHER, append: MARK } } },
  });
  const session = await studioSession(studio, {
    launcherVersion: '1',
    prepare: (install) => fs.copyFileSync(path.join(studio.releases, 'launcher', '1', 'Portal', 'release.txt'),
                                          path.join(install.portal, 'release.txt')),
  });
  let next = null;
  try {
    await session.check(t.name, async () => {
      const root = session.install.root;
      const exe = session.install.exe;
      const oldPid = session.launcher.child.pid;
      await session.page.waitFor(`$('#progress-status').text() === 'Лаунчер перезапускается...'`, 60000);
      const announced = Date.now();
      assert.equal(readVersion(root, 'Portal/version.txt'), '2');
      const exit = await session.launcher.exited;
      assert.equal(exit.code, 0);
      assert.ok(Date.now() - announced >= 1500, `restarted ${Date.now() - announced} ms after the version was written`);
      assert.ok(fs.readFileSync(exe).toString('latin1').endsWith(MARK), 'the executable was replaced');

      next = await until('the new launcher', () => processesOf(exe).find((p) => p !== oldPid), 20000);
      assert.ok(fs.readFileSync(`/proc/${next}/exe`).toString('latin1').endsWith(MARK), 'the new program runs');
      const page = await Page.connect(session.launcher.port);
      session.page = page;
      await page.waitFor(READY, 90000);
      assert.equal(await page.evaluate('launcherApp.currentVersion'), '2');
      assert.equal(readVersion(root), '1.0.0');
      assert.deepEqual(gameTree(root), studio.gameFiles('1.0.0'));
      assert.deepEqual(temporaries(root), []);
      assert.deepEqual(pageErrors(page.console), []);
      page.close();
    });
  } finally {
    for (const pid of processesOf(session.install.exe)) {
      try { process.kill(pid, 'SIGKILL'); } catch (e) { /* gone */ }
    }
    await sleep(200);
    await session.stop();
    await studio.stop();
  }
});

test('a self-update signed by a key the launcher does not trust is refused and nothing is written', async (t) => {
  const studio = await Studio.start({
    game: ['1.0.0'],
    launcher: { 1: { 'kelm-launcher': { copy: LAUNCHER } }, 2: { 'kelm-launcher': { copy: LAUNCHER, append: MARK } } },
  });
  // The installation trusts another studio's key.
  studio.trustKey = crypto.randomBytes(32).toString('base64');
  const session = await studioSession(studio, { launcherVersion: '1' });
  try {
    await session.check(t.name, async () => {
      const { page } = session;
      const root = session.install.root;
      const before = fs.readdirSync(session.install.portal).sort();
      await page.waitFor(`$('#fancy-message').is(':visible') && /не загрузились/.test($('#fancy-message-text').text())`, 60000);
      assert.match(await page.evaluate(`$('#fancy-message-details').text()`), /torrent_signature: .*does not trust:signature:2/);
      assert.equal(readVersion(root, 'Portal/version.txt'), '1');
      assert.ok(!fs.readFileSync(session.install.exe).toString('latin1').endsWith(MARK), 'the executable stayed');
      assert.deepEqual(fs.readdirSync(session.install.portal).filter((n) => !before.includes(n)), []);
      assert.equal(fs.existsSync(path.join(session.install.portal, 'patches')), false);
      assert.deepEqual(temporaries(root), []);
      assert.equal(session.launcher.child.exitCode, null, 'the launcher did not restart');
    });
  } finally {
    await session.stop();
    await studio.stop();
  }
});
