'use strict';
// Disk space and the launcher page, against the real studio on loopback: the game folder is a
// small tmpfs mounted for the test, so "free" and "full" are exact. Mounting needs root; where it
// is not allowed the tests skip.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { until } = require('./harness');
const { Studio } = require('./studio_kit');
const { pageErrors } = require('./portal_kit');
const { gameTree, readVersion, temporaries, studioSession, recordPopups, popupShown, READY } = require('./update_kit');

const BLOCK = 4096;
const GAME = 'Ember Hollow';

// Mounts a tmpfs of `bytes` on `dir`; false where this process may not mount.
function mountSmall(dir, bytes) {
  fs.mkdirSync(dir, { recursive: true });
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${bytes}`, 'tmpfs', dir], { stdio: 'ignore' });
    return true;
  } catch (e) {
    return false;
  }
}

function resize(dir, bytes) {
  execFileSync('mount', ['-o', `remount,size=${bytes}`, dir], { stdio: 'ignore' });
}

// Lazily, so that a launcher still holding files there cannot keep the folder from going.
function unmount(dir) {
  try { execFileSync('umount', ['-l', dir], { stdio: 'ignore' }); } catch (e) { /* not mounted */ }
}

const available = (dir) => { const s = fs.statfsSync(dir); return s.bavail * s.bsize; };

// Takes every free byte of the file system holding `dir`, as another program filling the disk.
function fillUp(file) {
  const fd = fs.openSync(file, 'w');
  const chunk = Buffer.alloc(64 * 1024, 1);
  try {
    for (;;) fs.writeSync(fd, chunk);
  } catch (e) {
    if (e.code !== 'ENOSPC') throw e;
    // The last partial chunk: what still fits, byte by byte in blocks.
    try { for (;;) fs.writeSync(fd, chunk, 0, BLOCK); } catch (e2) { if (e2.code !== 'ENOSPC') throw e2; }
  } finally {
    fs.closeSync(fd);
  }
}

// The page's own size text for `bytes`, as the player reads it.
const spaceText = (page, bytes) => page.evaluate(`formatSpace(${bytes})`);

// What the files of a release take on a disk of 4 KiB blocks.
function releaseBlocks(studio, version) {
  let sum = 0;
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const full = path.join(d, e.name);
      if (e.isDirectory()) walk(full);
      else sum += Math.ceil(fs.statSync(full).size / BLOCK) * BLOCK;
    }
  };
  walk(path.join(studio.releases, 'kelm', version, GAME));
  return sum;
}

// A page session whose game folder is a tmpfs of `bytes`, holding the installed `game` (when
// given); `shrink(gameDir)` may then take space away before the launcher starts. `mounted` is
// false where this process may not mount.
async function smallDiskSession(studio, { game = null, bytes, shrink = () => {} }) {
  const disk = { gameDir: null, mounted: false };
  disk.session = await studioSession(studio, {
    game,
    prepare: (install) => {
      disk.gameDir = path.join(install.root, GAME);
      const copy = `${disk.gameDir}.installed`;
      if (game) fs.renameSync(disk.gameDir, copy);
      disk.mounted = mountSmall(disk.gameDir, bytes);
      if (game && disk.mounted) {
        fs.cpSync(copy, disk.gameDir, { recursive: true });
        shrink(disk.gameDir);
      }
      if (game) fs.rmSync(copy, { recursive: true, force: true });
    },
  });
  return disk;
}

const popupText = (page) => page.evaluate(`$('#fancy-message').is(':visible') ? $('#fancy-message-text').text() : ''`);
const payloadRequests = (studio) => studio.requestLines(/"GET \/files\/kelm\/\d[^ ]*\/Ember/);

test('a download larger than the free space is refused up front with both numbers; a file check works once there is room', async (t) => {
  const studio = await Studio.start({ game: ['1.0.0'], assetSize: 1024 * 1024 });
  const { session, gameDir, mounted } = await smallDiskSession(studio, { bytes: 1024 * 1024 });
  try {
    if (!mounted) {
      t.skip('cannot mount a tmpfs here (needs root)');
      return;
    }
    await session.check(t.name, async () => {
      const { page } = session;
      const root = session.install.root;
      const need = releaseBlocks(studio, '1.0.0');
      assert.ok(need > 1024 * 1024, `the release takes ${need} bytes`);
      await until('the refusal', async () => (await popupText(page)).startsWith('Недостаточно места'), 60000);
      const want = `Недостаточно места на диске: нужно ${await spaceText(page, need)}, свободно ${await spaceText(page, 1024 * 1024)}. ` +
                   'Освободите место и запустите проверку файлов.';
      assert.equal(await popupText(page), want);
      assert.equal(await page.evaluate(`$('#progress-status').text()`), 'Недостаточно места на диске.');
      // Nothing started: no payload asked for, nothing written, the whole space still free.
      assert.deepEqual(payloadRequests(studio), []);
      assert.deepEqual(gameTree(root), {});
      assert.equal(available(gameDir), 1024 * 1024);
      assert.equal(readVersion(root), null);

      resize(gameDir, 64 * 1024 * 1024);
      await recordPopups(page);
      await page.evaluate(`$('#repair-client').trigger('click')`);
      await popupShown(page, 'Проверка файлов успешно завершена.');
      await page.waitFor(READY, 30000);
      assert.deepEqual(gameTree(root), studio.gameFiles('1.0.0'));
      assert.equal(readVersion(root), '1.0.0');
      assert.deepEqual(temporaries(root), []);
      assert.deepEqual(pageErrors(page.console), []);
    });
  } finally {
    if (gameDir) unmount(gameDir);
    await session.stop();
    await studio.stop();
  }
});

test('a disk filled by another program during an update leaves every file old or new; the update finishes once space is freed', async (t) => {
  const studio = await Studio.start({ game: ['1.0.0'], assetSize: 4 * 1024 * 1024 });
  const { session, gameDir, mounted } = await smallDiskSession(studio, { game: '1.0.0', bytes: 64 * 1024 * 1024 });
  try {
    if (!mounted) {
      t.skip('cannot mount a tmpfs here (needs root)');
      return;
    }
    await session.check(t.name, async () => {
      let page = session.page;
      const root = session.install.root;
      await page.waitFor(READY, 60000);
      // A slow download, so that the disk fills while it runs.
      await page.evaluate(`$('#settings').trigger('click');
        $('#settings_use_download_rate_limit').trigger('click');
        $('#settings_download_rate_limit').val('300').trigger('input');
        $('#save-settings').trigger('click')`);
      studio.addGameVersions(['1.0.0', '1.1.0']);
      await studio.publish();
      await page.evaluate(`$('#play').trigger('click')`);
      // Filled as soon as the patch's download runs: its bytes may arrive in bursts.
      await until('the patch downloading', async () => {
        const status = await page.evaluate('CURRENT_TORRENT && CURRENT_TORRENT.downloading ? launcher.torrent.get_status() : {}');
        return status.state === 'downloading' && !status.paused;
      }, 60000, 20);
      const filler = path.join(gameDir, 'other program.bin');
      fillUp(filler);
      assert.equal(available(gameDir), 0);

      await until('the full disk reported', async () => (await popupText(page)).startsWith('Диск заполнен'), 60000);
      assert.equal(await popupText(page), `Диск заполнен: файлам не хватило места (свободно ${await spaceText(page, 0)}). ` +
                                          'Освободите место и запустите проверку файлов.');
      // The installed version stays whole.
      assert.equal(readVersion(root), '1.0.0');
      assert.deepEqual(gameTree(root), { ...studio.gameFiles('1.0.0'), [`${GAME}/other program.bin`]: gameTree(root)[`${GAME}/other program.bin`] });
      assert.deepEqual(temporaries(root), []);

      // Space back: the next start goes on with the same update and plays.
      fs.rmSync(filler);
      await session.launcher.stop();
      await session.startLauncher([], { ready: false });
      page = session.page;
      await page.waitFor(READY, 90000);
      assert.equal(readVersion(root), '1.1.0');
      assert.deepEqual(gameTree(root), studio.gameFiles('1.1.0'));
      assert.deepEqual(temporaries(root), []);
      assert.deepEqual(pageErrors(page.console), []);
    });
  } finally {
    if (gameDir) unmount(gameDir);
    await session.stop();
    await studio.stop();
  }
});

test('a patch that needs more room than is left after its download is refused before any item, and a file check finishes it later', async (t) => {
  const studio = await Studio.start({ game: ['1.0.0', '1.1.0'], assetSize: 4 * 1024 * 1024 });
  const { session, gameDir, mounted } = await smallDiskSession(studio, {
    game: '1.0.0', bytes: 64 * 1024 * 1024,
    // Room for the patch archive (about 1 MiB), not for the 4 MiB file it rewrites beside the
    // old one.
    shrink: (dir) => resize(dir, 64 * 1024 * 1024 - available(dir) + 3 * 1024 * 1024),
  });
  try {
    if (!mounted) {
      t.skip('cannot mount a tmpfs here (needs root)');
      return;
    }
    await session.check(t.name, async () => {
      const { page } = session;
      const root = session.install.root;
      await until('the refusal', async () => (await popupText(page)).startsWith('Недостаточно места'), 60000);
      const patchName = await page.evaluate('clientApp.currentUpdate.patch_name');
      assert.ok(fs.existsSync(path.join(root, patchName)), 'the patch itself was downloaded');
      const need = await page.evaluate(`launcher.patch.open(${JSON.stringify(patchName)}).then(function () {
        return launcher.patch.space_need(); }).then(function (n) { launcher.patch.close(); return n; })`);
      assert.ok(need > fs.statSync(path.join(root, GAME, 'assets', 'world.bin')).size, `the peak ${need} holds the rewritten file twice`);
      const free = available(gameDir);
      assert.ok(need > free);
      assert.equal(await popupText(page), `Недостаточно места на диске: нужно ${await spaceText(page, need)}, свободно ${await spaceText(page, free)}. ` +
                                          'Освободите место и запустите проверку файлов.');
      // No item was applied.
      assert.equal(readVersion(root), '1.0.0');
      assert.deepEqual(gameTree(root), studio.gameFiles('1.0.0'));

      resize(gameDir, 64 * 1024 * 1024);
      await recordPopups(page);
      await page.evaluate(`$('#repair-client').trigger('click')`);
      await popupShown(page, 'Проверка файлов успешно завершена.');
      await page.waitFor(READY, 60000);
      assert.equal(readVersion(root), '1.1.0');
      assert.deepEqual(gameTree(root), studio.gameFiles('1.1.0'));
      assert.deepEqual(temporaries(root), []);
      assert.deepEqual(pageErrors(page.console), []);
    });
  } finally {
    if (gameDir) unmount(gameDir);
    await session.stop();
    await studio.stop();
  }
});
