'use strict';
// The launcher page's torrent gives way to a running game, in a loopback swarm (opentracker and
// aria2c peers): while the game client runs, the download is held to the cap of the settings and
// seeding stops; when its last process ends both come back.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { httpServer, freePort, until, sleep } = require('./harness');
const { PageSession, startPortal, upToDate, pageErrors } = require('./portal_kit');
const kit = require('./torrent_kit');

const KIB = 1024;
const CAP = 512 * KIB;  // the settings' default cap while playing
const PACE = 4096;  // KiB/s: the player's own download limit, the pace without a game
const LEECHER_RATE = '2M';

// The game client: it leaves a process behind and ends at once, as many games do. What it left
// ends when "<root>/game.release" appears (or the root goes).
const GAME = `#!/bin/sh
root="$(cd "$(dirname "$0")/../.." && pwd)"
rm -f "$root/game.release"
sh -c 'while [ ! -e "$0/game.release" ] && [ -d "$0" ]; do sleep 0.05; done' "$root" &
echo $$ > "$root/game.first"
`;

const gone = (pid) => { try { process.kill(pid, 0); return false; } catch (e) { return e.code === 'ESRCH'; } };

// Bytes per second that `bytes()` grows by over `ms`, measured from `from` (a time stamp) on.
async function rateAfter(from, bytes, ms = 2000) {
  await sleep(Math.max(0, from - Date.now()));
  const [t0, b0] = [Date.now(), await bytes()];
  await sleep(ms);
  const [t1, b1] = [Date.now(), await bytes()];
  return ((b1 - b0) * 1000) / (t1 - t0);
}

// What an aria2c peer with RPC at `port` has of its downloads.
async function completedOf(port) {
  const res = await fetch(`http://127.0.0.1:${port}/jsonrpc`, {
    method: 'POST',
    body: JSON.stringify({ jsonrpc: '2.0', id: 'k', method: 'aria2.tellActive', params: [['completedLength']] }),
  });
  const { result } = await res.json();
  return result.reduce((sum, d) => sum + Number(d.completedLength), 0);
}

test('a running game caps the download and pauses seeding until its last process ends', async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-yield-'));
  const payload = path.join(work, 'seed', 'ember-yield.bin');
  const sha1 = kit.makePayload(payload, 96 << 20);
  const portal = await startPortal(upToDate());
  let tracker;
  let seeder;
  let leecher;
  let server;
  let session;
  try {
    tracker = await kit.startTracker(path.join(work, 'tracker'), [kit.makeTorrent(payload).infoHash]);
    const torrent = kit.makeTorrent(payload, { announce: tracker.announce });
    const torrentFile = path.join(work, 'ember-yield.torrent');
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
    await session.check(t.name, async () => {
      const listen = await freePort();
      await page.evaluate(`$('#settings').trigger('click');
        $('#settings_seed').trigger('click');
        $('#settings_use_download_rate_limit').trigger('click');
        $('#settings_download_rate_limit').val('${PACE}').trigger('input');
        $('#settings_use_tcp_port').trigger('click');
        $('#settings_tcp_port').val('${listen}').trigger('input');
        $('#save-settings').trigger('click')`);
      assert.equal(await page.evaluate(`launcher_app_settings.get('game_yield')`), true, 'on by default');
      await until('the seeder at the tracker', () => kit.seedsOf(tracker, torrent.infoHash).then((n) => n >= 1), 60000, 250);

      await page.evaluate(`CURRENT_TORRENT = new Torrent({ url: '${server.url}/ember-yield.torrent', seed: true,
        progress: function () {} }); CURRENT_TORRENT.download(); 1`);
      const done = async () => (await page.evaluate('launcher.torrent.get_status()')).dl_done || 0;
      await until('the download under way', async () => (await done()) > 2 << 20, 60000, 200);
      const free = await rateAfter(Date.now(), done);
      assert.ok(free > 4 * CAP, `the download runs at its own pace first: ${free} B/s`);

      // The game starts; the client's first process ends at once, what it left runs on.
      const play = async () => {
        await page.waitFor(`!$('#play').prop('disabled') && clientApp.runClientsCount === 0`, 20000);
        const at = Date.now();
        await page.evaluate(`$('#play').trigger('click')`);
        await page.waitFor('clientApp.runClientsCount === 1', 10000);
        return at;
      };
      const release = async () => {
        fs.writeFileSync(path.join(root, 'game.release'), '');
        await page.waitFor('clientApp.runClientsCount === 0', 10000);
        return Date.now();
      };
      const played = await play();
      // The engine's limiter hands out quota some seconds ahead, so the pace is taken over ten.
      const capped = await rateAfter(played + 2000, done, 10000);
      assert.ok(capped <= CAP * 1.25, `held to the cap from two seconds after the start: ${capped} B/s`);
      assert.ok(capped > 0, 'the download goes on meanwhile');
      const first = Number(fs.readFileSync(path.join(root, 'game.first'), 'utf8'));
      assert.ok(gone(first), 'the client\'s first process has ended meanwhile');
      assert.equal(await page.evaluate('clientApp.runClientsCount'), 1, 'the game still counts as running');
      const ended = await release();
      const after = await rateAfter(ended + 2000, done, 4000);
      assert.ok(after > 4 * CAP, `its own pace again after the game: ${after} B/s`);

      await page.waitFor('CURRENT_TORRENT.seeding && !CURRENT_TORRENT.downloading', 120000);
      assert.equal(kit.sha1Of(path.join(root, 'ember-yield.bin')), sha1);
      // The launcher is now the only seed, and a peer downloads from it.
      seeder.stop();
      seeder = null;
      const rpc = await freePort();
      leecher = await kit.startSeeder(torrentFile, path.join(work, 'leech'), [
        `--max-overall-download-limit=${LEECHER_RATE}`, '--enable-rpc', `--rpc-listen-port=${rpc}`,
        '--rpc-listen-all=false']);
      const leeched = () => completedOf(rpc).catch(() => 0);
      // The peer's own limiter is coarse: seeding is seen as its data growing, within a bound.
      const grows = async (what, by, ms) => {
        const from = await leeched();
        await until(what, async () => (await leeched()) >= from + by, ms, 100);
      };
      await grows('the peer gets data from the launcher', 1 << 20, 60000);
      await grows('seeding right before the game', 256 * KIB, 10000);

      const playedAgain = await play();
      const paused = await rateAfter(playedAgain + 2000, leeched);
      assert.ok(paused < 32 * KIB, `no seeding two seconds after the start: ${paused} B/s`);
      const endedAgain = await release();
      await grows('seeding again after the game', 1 << 20, 30000);
      const back = Date.now() - endedAgain;
      const kib = (r) => Math.round(r / KIB);
      t.diagnostic(`KiB/s download ${kib(free)} -> ${kib(capped)} playing -> ${kib(after)}; ` +
                   `seeding -> ${kib(paused)} playing; 1 MiB seeded within ${back} ms after the game`);
      assert.deepEqual(pageErrors(page.console), []);
    });
  } finally {
    if (session) {
      if (session.install) fs.writeFileSync(path.join(session.install.root, 'game.release'), '');
      await session.stop();
    }
    if (leecher) leecher.stop();
    if (seeder) seeder.stop();
    if (tracker) tracker.stop();
    if (server) await server.close();
    await portal.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
