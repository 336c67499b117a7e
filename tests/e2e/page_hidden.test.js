'use strict';
// What a player relies on goes on while the launcher's window is out of sight, where the page
// wakes for nothing of its own: in a loopback swarm (opentracker and an aria2c seeder), a download
// runs on and yields to a game started from the tray menu, seeding pauses for the game and comes
// back after it, the game's end is seen, and the page shows where things stand as it comes back.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { httpServer, freePort, until } = require('./harness');
const { PageSession, startPortal, upToDate, pageErrors } = require('./portal_kit');
const kit = require('./torrent_kit');

const KIB = 1024;
const PACE = 1024;  // KiB/s: the player's own download limit, slow enough to be caught running
const CAP = 512;  // KiB/s: the settings' default cap while a game runs

// A game client that ends when "<root>/game.release" appears (or the root goes); the test takes
// the file away again once the game has ended, as a slow start could otherwise miss it.
const GAME = `#!/bin/sh
root="$(cd "$(dirname "$0")/../.." && pwd)"
while [ ! -e "$root/game.release" ] && [ -d "$root" ]; do sleep 0.05; done
`;

test('out of sight, the download, the game, seeding and the page go on as in view', async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-hidden-'));
  const payload = path.join(work, 'seed', 'ember-hidden.bin');
  const sha1 = kit.makePayload(payload, 20 << 20);
  const portal = await startPortal(upToDate());
  let tracker;
  let seeder;
  let server;
  let session;
  try {
    tracker = await kit.startTracker(path.join(work, 'tracker'), [kit.makeTorrent(payload).infoHash]);
    const torrent = kit.makeTorrent(payload, { announce: tracker.announce });
    const torrentFile = path.join(work, 'ember-hidden.torrent');
    fs.writeFileSync(torrentFile, torrent.bytes);
    seeder = await kit.startSeeder(torrentFile, path.dirname(payload));
    server = await httpServer((req, res) => { res.writeHead(200); res.end(torrent.bytes); });
    session = await PageSession.start({
      portal, versions: { clientVersion: '1.0.0' },
      prepare: (install) => {
        fs.mkdirSync(path.join(install.root, 'Ember Hollow', 'system'), { recursive: true });
        fs.writeFileSync(path.join(install.root, 'Ember Hollow', 'system', 'kelm.exe'), GAME, { mode: 0o755 });
      },
    });
    const root = session.install.root;
    const { page } = session;
    const ev = (expression) => page.evaluate(expression);
    const status = () => ev('launcher.torrent.get_status()');
    const done = async () => (await status()).dl_done || 0;
    const grows = async (what) => {
      const from = await done();
      await until(what, async () => (await done()) > from + 256 * KIB, 60000, 200);
    };
    const outOfSight = async () => {
      await page.waitFor('document.hidden', 10000);
      assert.equal(session.desktop.geometry(await session.windowId()).mapped, false, 'the window is off the screen');
    };
    const play = async () => {
      await ev('launcher.wnd.on_notify_icon_menu(0)');  // the tray menu's first entry
      await page.waitFor('clientApp.runClientsCount === 1', 20000);
    };
    const endGame = async () => {
      fs.writeFileSync(path.join(root, 'game.release'), '');
      await page.waitFor(`clientApp.runClientsCount === 0 && !$('#play').prop('disabled')`, 20000);
      fs.rmSync(path.join(root, 'game.release'));
    };

    await session.check(t.name, async () => {
      const listen = await freePort();
      await ev(`$('#settings').trigger('click');
        $('#settings_seed').trigger('click');
        $('#settings_use_download_rate_limit').trigger('click');
        $('#settings_download_rate_limit').val('${PACE}').trigger('input');
        $('#settings_use_tcp_port').trigger('click');
        $('#settings_tcp_port').val('${listen}').trigger('input');
        $('#save-settings').trigger('click')`);
      // The limits the page hands the engine, in order.
      await ev(`window.__limits = [];
        (function (set) {
          launcher.torrent.set_session_option = function (name, value) {
            if (name === 'download_rate_limit') __limits.push(value);
            return set.apply(this, arguments);
          };
        })(launcher.torrent.set_session_option); 1`);
      await until('the seeder at the tracker', () => kit.seedsOf(tracker, torrent.infoHash).then((n) => n >= 1), 60000, 250);
      await ev(`CURRENT_TORRENT = new Torrent({ url: '${server.url}/ember-hidden.torrent', seed: true,
        progress: function (status) { clientApp.torrentProgress(status); } }); CURRENT_TORRENT.download(); 1`);
      await grows('the download under way');
      await page.waitFor(`$('#pause-drop').css('display') !== 'none'`, 5000);

      // The window's close button hides it in the tray (the default settings).
      await ev(`$('#close-btn').trigger('click')`);
      await outOfSight();
      await grows('the download going on out of sight');

      await play();
      assert.equal(await ev('__limits[__limits.length - 1]'), CAP * KIB, 'held to the cap while the game runs');
      await grows('the capped download going on');
      await endGame();
      assert.equal(await ev('__limits[__limits.length - 1]'), PACE * KIB, 'its own pace again after the game');
      assert.equal(await ev('document.hidden'), true, 'all of it out of sight');

      await page.waitFor('CURRENT_TORRENT.seeding && !CURRENT_TORRENT.downloading', 120000);
      assert.equal(kit.sha1Of(path.join(root, 'ember-hidden.bin')), sha1);
      // The session pauses and resumes as a whole: the engine's alerts tell.
      const alerts = (type) => ev(`launcher_app_logs.filter(function (l) { return l.indexOf('${type}') >= 0; }).length`);
      const paused = await alerts('torrent_paused_alert');
      const resumed = await alerts('torrent_resumed_alert');
      await play();
      await until('seeding paused for the game', async () => (await alerts('torrent_paused_alert')) > paused, 10000, 100);
      await endGame();
      await until('seeding back after the game', async () => (await alerts('torrent_resumed_alert')) > resumed, 10000, 100);
      assert.equal(await ev('document.hidden'), true, 'all of it out of sight');

      // Back in view, the page says where things stand: no download, so no pause entry.
      await ev('launcher.wnd.on_notify_icon_menu(2)');  // "Открыть"
      await page.waitFor('!document.hidden', 10000);
      assert.deepEqual(await ev(`({ pause: $('#pause-drop').css('display'), status: $('#progress-status').text(),
                                    play: $('#play').prop('disabled') })`),
                       { pause: 'none', status: 'Клиент обновлен до последней версии.', play: false });

      // Minimised counts as out of sight too, and the game's end is seen there as well.
      await ev('launcher.minimize()');
      await page.waitFor('document.hidden', 10000);
      await play();
      await endGame();
      await ev('launcher.wnd.on_notify_icon_menu(2)');
      await page.waitFor('!document.hidden', 10000);
      assert.deepEqual(pageErrors(page.console), []);
    });
  } finally {
    if (session) {
      if (session.install) fs.writeFileSync(path.join(session.install.root, 'game.release'), '');
      await session.stop();
    }
    if (seeder) seeder.stop();
    if (tracker) tracker.stop();
    if (server) await server.close();
    await portal.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
