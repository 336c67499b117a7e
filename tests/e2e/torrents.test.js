'use strict';
// launcher.torrent through the page: sessions and their errors, a download from a web seed and
// one from a real swarm (opentracker and an aria2c seeder), all on 127.0.0.1.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Session, httpServer, freePort, until } = require('./harness');
const kit = require('./torrent_kit');

const RECORD_ALERTS = `window.__alerts = [];
  launcher.torrent.on_alert = function (category, type, message, data) {
    window.__alerts.push({ category: category, type: type, message: message, data: data });
  }; 1`;

// Outcome of a promise expression as ['ok', value] or ['err', message].
const outcome = (page, expr) => page.evaluate(`${expr}.then(v => ['ok', v === undefined ? 'undefined' : v], e => ['err', e.message])`);

async function waitFinished(page, timeoutMs) {
  return page.waitFor(`launcher.torrent.get_status().then(s => (s.finished ? s : (s.error ? Promise.reject(new Error(s.error_text)) : false)))`, timeoutMs);
}

test('sessions and their errors', async (t) => {
  const session = await Session.start({ args: ['--url=launcher://test.html'] });
  try {
    await session.check(t.name, async ({ page }) => {
      assert.deepEqual(await outcome(page, 'launcher.torrent.get_status()'), ['ok', {}]);
      for (const call of ['pause(true)', 'set_session_option("download_rate_limit", 1)', 'remove()', 'space_need()', 'session_stop()']) {
        const [kind, message] = await outcome(page, `launcher.torrent.${call}`);
        assert.equal(kind, 'err', call);
        assert.match(message, /:system:21$/, call);
      }
      assert.deepEqual(await outcome(page, 'launcher.torrent.session_start(3, 1)'), ['ok', 'undefined']);
      assert.deepEqual(await outcome(page, 'launcher.torrent.session_start(3, 1)'), ['err', 'session already started']);
      assert.deepEqual(await outcome(page, 'launcher.torrent.space_need()'), ['err', 'invalid torrent handle used']);
      const [kind, message] = await outcome(page, 'launcher.torrent.set_session_option("no_such_setting", 1)');
      assert.equal(kind, 'err');
      assert.match(message, /^'?name/);
      assert.deepEqual(await outcome(page, 'launcher.torrent.set_session_option("download_rate_limit", 1000)'), ['ok', 'undefined']);
      assert.deepEqual(await outcome(page, 'launcher.torrent.session_stop()'), ['ok', 'undefined']);
      assert.match((await outcome(page, 'launcher.torrent.remove()'))[1], /:system:21$/);
      // A new session after a stop.
      assert.deepEqual(await outcome(page, 'launcher.torrent.session_start(3, 1)'), ['ok', 'undefined']);
      assert.deepEqual(await outcome(page, 'launcher.torrent.session_stop()'), ['ok', 'undefined']);
    });
  } finally {
    await session.stop();
  }
});

test('no-torrents refuses every session', async (t) => {
  const session = await Session.start({ args: ['--url=launcher://test.html', '--no-torrents'] });
  try {
    await session.check(t.name, async ({ page }) => {
      assert.deepEqual(await outcome(page, 'launcher.torrent.session_start(3, 1)'), ['err', 'torrents are disabled']);
      assert.deepEqual(await outcome(page, 'launcher.torrent.get_status()'), ['ok', {}]);
      assert.match((await outcome(page, 'launcher.torrent.pause(false)'))[1], /:system:21$/);
    });
  } finally {
    await session.stop();
  }
});

test('a web seed download: one torrent at a time, alerts in order, resume data, add again', async (t) => {
  const served = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-seed-'));
  const payload = path.join(served, 'ember-data.bin');
  const sha1 = kit.makePayload(payload, 24 << 20);
  let server;
  server = await httpServer((req, res) => {
    const file = path.join(served, decodeURIComponent(req.url.split('?')[0]));
    if (!file.startsWith(served) || !fs.existsSync(file)) { res.writeHead(404); res.end(); return; }
    const size = fs.statSync(file).size;
    const range = /bytes=(\d+)-(\d*)/.exec(req.headers.range || '');
    if (range) {
      const start = Number(range[1]);
      const end = range[2] ? Number(range[2]) : size - 1;
      res.writeHead(206, { 'Content-Length': end - start + 1, 'Content-Range': `bytes ${start}-${end}/${size}` });
      fs.createReadStream(file, { start, end }).pipe(res);
    } else {
      res.writeHead(200, { 'Content-Length': size });
      fs.createReadStream(file).pipe(res);
    }
  });
  const torrent = kit.makeTorrent(payload, { urlList: `${server.url}/` });
  fs.writeFileSync(path.join(served, 'ember.torrent'), torrent.bytes);
  const session = await Session.start({ args: ['--url=launcher://test.html'] });
  try {
    await session.check(t.name, async ({ page, install }) => {
      await page.evaluate(RECORD_ALERTS);
      assert.deepEqual(await outcome(page, 'launcher.torrent.session_start(3, 0x7fffffff)'), ['ok', 'undefined']);
      const url = `${server.url}/ember.torrent`;
      // Held while the space it needs is asked: all of it, nothing being on disk yet.
      assert.deepEqual(await outcome(page, 'launcher.torrent.pause(true)'), ['ok', 'undefined']);
      assert.deepEqual(await outcome(page, `launcher.torrent.add_url('${url}', '')`), ['ok', 'undefined']);
      assert.deepEqual(await outcome(page, `launcher.torrent.add_url('${url}', '')`), ['err', 'cannot add more than one torrent']);
      assert.deepEqual(await outcome(page, 'launcher.torrent.space_need()'), ['ok', 24 << 20]);
      assert.deepEqual(await outcome(page, 'launcher.torrent.pause(false)'), ['ok', 'undefined']);
      const status = await waitFinished(page, 120000);
      assert.equal(status.finished, true);
      assert.equal(kit.sha1Of(path.join(install.root, 'ember-data.bin')), sha1);
      assert.deepEqual(await outcome(page, 'launcher.torrent.space_need()'), ['ok', 0]);

      const types = await page.evaluate('window.__alerts.map(a => a.type)');
      const at = (type) => types.indexOf(type);
      assert.ok(at('add_torrent_alert') >= 0, types.join(','));
      assert.ok(at('torrent_finished_alert') > at('add_torrent_alert'), types.join(','));
      assert.ok(types.includes('state_changed_alert'), types.join(','));

      assert.deepEqual(await outcome(page, `launcher.torrent.save_resume_data(3, 'ember.resume')`), ['ok', 'undefined']);
      await page.waitFor(`window.__alerts.some(a => a.type === 'save_resume_data_alert')`);
      assert.ok(fs.existsSync(path.join(install.root, 'ember.resume')));

      assert.deepEqual(await outcome(page, 'launcher.torrent.remove()'), ['ok', 'undefined']);
      await page.waitFor(`launcher.torrent.add_url('${url}', 'ember.resume').then(() => true, () => false)`, 20000);
      assert.equal((await waitFinished(page, 60000)).finished, true);
      assert.deepEqual(await outcome(page, 'launcher.torrent.session_stop()'), ['ok', 'undefined']);
    });
  } finally {
    await session.stop();
    await server.close();
    fs.rmSync(served, { recursive: true, force: true });
  }
});

test('a swarm download from a real seeder through a real tracker', async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-swarm-'));
  const seedDir = path.join(work, 'seed');
  const payload = path.join(seedDir, 'ember-swarm.bin');
  const sha1 = kit.makePayload(payload, 100 << 20);
  let tracker;
  let seeder;
  let server;
  const session = await Session.start({ args: ['--url=launcher://test.html'] });
  try {
    // The info hash covers the info part only, so the tracker can be told it before the
    // torrent names the tracker.
    tracker = await kit.startTracker(path.join(work, 'tracker'), [kit.makeTorrent(payload).infoHash]);
    const torrent = kit.makeTorrent(payload, { announce: tracker.announce });
    const torrentFile = path.join(work, 'ember-swarm.torrent');
    fs.writeFileSync(torrentFile, torrent.bytes);
    seeder = await kit.startSeeder(torrentFile, seedDir);
    server = await httpServer((req, res) => { res.writeHead(200); res.end(torrent.bytes); });

    await session.check(t.name, async ({ page, install }) => {
      await until('the seeder at the tracker', () => kit.seedsOf(tracker, torrent.infoHash).then((n) => n >= 1), 60000, 250);
      await page.evaluate(RECORD_ALERTS);
      assert.deepEqual(await outcome(page, 'launcher.torrent.session_start(3, 0x7fffffff)'), ['ok', 'undefined']);
      const listen = await freePort();
      assert.deepEqual(await outcome(page, `launcher.torrent.listen_on(${listen}, ${listen + 10})`), ['ok', 'undefined']);
      assert.deepEqual(await outcome(page, `launcher.torrent.add_url('${server.url}/ember-swarm.torrent', '')`), ['ok', 'undefined']);
      await waitFinished(page, 240000);
      assert.equal(kit.sha1Of(path.join(install.root, 'ember-swarm.bin')), sha1);
      const types = await page.evaluate('window.__alerts.map(a => a.type)');
      assert.ok(types.includes('tracker_reply_alert'), types.join(','));
      assert.ok(types.indexOf('torrent_finished_alert') > types.indexOf('tracker_reply_alert'), types.join(','));
      assert.deepEqual(await outcome(page, 'launcher.torrent.session_stop()'), ['ok', 'undefined']);
    });
  } finally {
    await session.stop();
    if (seeder) seeder.stop();
    if (tracker) tracker.stop();
    if (server) await server.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
