'use strict';
// Ending the session (SIGTERM, SIGINT, SIGHUP) ends the launcher through its normal shutdown: a
// running download keeps what it had in its resume data, and the next start goes on from there.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Session, Launcher, httpServer, freePort, until } = require('./harness');
const kit = require('./torrent_kit');

const RECORD_ALERTS = `window.__alerts = [];
  launcher.torrent.on_alert = function (category, type, message, data) {
    window.__alerts.push({ type: type, data: data });
  }; 1`;

const outcome = (page, expr) => page.evaluate(`${expr}.then(v => ['ok', v === undefined ? 'undefined' : v], e => ['err', e.message])`);

// Files below `dir` whose names mark them as temporary.
function temporaryFiles(dir) {
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (/\.(tmp|~tmp|parts)$/.test(entry.name)) found.push(path.join(entry.path || dir, entry.name));
  }
  return found;
}

// Decodes bencoded `bytes`; byte strings stay buffers.
function bdecode(bytes) {
  let i = 0;
  const next = () => {
    const c = bytes[i];
    if (c === 0x69) { const end = bytes.indexOf(0x65, i); const n = Number(bytes.subarray(i + 1, end).toString()); i = end + 1; return n; }
    if (c === 0x6c || c === 0x64) {
      ++i;
      const items = [];
      while (bytes[i] !== 0x65) items.push(next());
      ++i;
      if (c === 0x6c) return items;
      const dict = {};
      for (let k = 0; k < items.length; k += 2) dict[items[k].toString()] = items[k + 1];
      return dict;
    }
    const colon = bytes.indexOf(0x3a, i);
    const len = Number(bytes.subarray(i, colon).toString());
    i = colon + 1 + len;
    return bytes.subarray(colon + 1, i);
  };
  return next();
}

// What a resume file says is there: complete pieces (one byte per piece, bit 0 set) and the
// 16 KiB blocks of unfinished pieces.
function resumeContents(file) {
  const { pieces, unfinished = [] } = bdecode(fs.readFileSync(file));
  assert.ok(Buffer.isBuffer(pieces), 'resume data without pieces');
  const bits = (buf) => [...buf].reduce((n, b) => { for (; b; b &= b - 1) ++n; return n; }, 0);
  return { pieces: pieces.reduce((n, b) => n + (b & 1), 0),
           blocks: unfinished.reduce((n, u) => n + bits(u.bitmask), 0) };
}

for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  test(`${signal} ends the launcher through its shutdown with status 0`, async (t) => {
    const session = await Session.start({ args: ['--url=launcher://test.html'] });
    try {
      await session.check(t.name, async ({ launcher }) => {
        launcher.child.kill(signal);
        const exit = await Promise.race([launcher.exited, new Promise((r) => setTimeout(() => r(null), 20000))]);
        assert.ok(exit, 'still running 20 s after the signal');
        assert.deepEqual([exit.code, exit.signal], [0, null]);
      });
    } finally {
      await session.stop();
    }
  });
}

test('SIGTERM during a download saves resume data; the next start goes on from it', async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-sigterm-'));
  const seedDir = path.join(work, 'seed');
  const payload = path.join(seedDir, 'ember-term.bin');
  const pieceLength = 1 << 18;
  const size = 48 << 20;
  const sha1 = kit.makePayload(payload, size);
  let tracker;
  let seeder;
  let server;
  const session = await Session.start({ args: ['--url=launcher://test.html'] });
  try {
    tracker = await kit.startTracker(path.join(work, 'tracker'), [kit.makeTorrent(payload).infoHash]);
    const torrent = kit.makeTorrent(payload, { announce: tracker.announce, pieceLength });
    const torrentFile = path.join(work, 'ember-term.torrent');
    fs.writeFileSync(torrentFile, torrent.bytes);
    // Slow enough that the download is still running when the signal comes.
    seeder = await kit.startSeeder(torrentFile, seedDir, ['--max-overall-upload-limit=3M']);
    server = await httpServer((req, res) => { res.writeHead(200); res.end(torrent.bytes); });
    const url = `${server.url}/ember-term.torrent`;
    const resumeName = 'launcher\\\\data\\\\ember-term.ftrm';
    const resumeFile = path.join(session.install.root, 'launcher', 'data', 'ember-term.ftrm');
    fs.mkdirSync(path.dirname(resumeFile), { recursive: true });
    const start = async (page) => {
      await page.evaluate(RECORD_ALERTS);
      assert.deepEqual(await outcome(page, 'launcher.torrent.session_start(3, 65)'), ['ok', 'undefined']);
      const listen = await freePort();
      assert.deepEqual(await outcome(page, `launcher.torrent.listen_on(${listen}, ${listen + 10})`), ['ok', 'undefined']);
      assert.deepEqual(await outcome(page, `launcher.torrent.add_url('${url}', '${resumeName}')`), ['ok', 'undefined']);
    };

    let doneBefore = 0;
    await session.check(`${t.name} (first start)`, async ({ page, launcher }) => {
      await until('the seeder at the tracker', () => kit.seedsOf(tracker, torrent.infoHash).then((n) => n >= 1), 60000, 250);
      await start(page);
      const status = await page.waitFor(`launcher.torrent.get_status().then(s => s.dl_done >= ${size / 4} && s)`, 120000);
      assert.ok(!status.finished, 'the download finished before the signal');
      doneBefore = status.dl_done;
      assert.ok(!fs.existsSync(resumeFile), 'the page saved no resume data; the shutdown must');
      const signalled = Date.now();
      launcher.child.kill('SIGTERM');
      const exit = await Promise.race([launcher.exited, new Promise((r) => setTimeout(() => r(null), 20000))]);
      assert.ok(exit, 'still running 20 s after SIGTERM');
      assert.deepEqual([exit.code, exit.signal], [0, null]);
      t.diagnostic(`ended ${Date.now() - signalled} ms after SIGTERM, ${doneBefore} of ${size} bytes done`);
    });
    session.launcher.page.close();

    assert.ok(fs.existsSync(resumeFile), 'no resume data after SIGTERM');
    const had = resumeContents(resumeFile);
    const hadBytes = had.pieces * pieceLength + had.blocks * 16384;
    assert.ok(hadBytes >= doneBefore, `resume data has ${JSON.stringify(had)}, ${doneBefore} bytes were done`);
    assert.ok(had.pieces > 0 && had.pieces * pieceLength < size, JSON.stringify(had));
    assert.deepEqual(temporaryFiles(session.install.root), []);

    // Taken from the resume data, what is there is not checked again.
    session.launcher = await Launcher.start({ desktop: session.desktop, install: session.install,
                                              args: ['--url=launcher://test.html'] });
    session.page = session.launcher.page;
    await session.check(`${t.name} (next start)`, async ({ page }) => {
      await page.waitFor(`document.readyState === 'complete'`, 30000);
      await start(page);
      const status = await page.waitFor(`launcher.torrent.get_status().then(s => s.state === 'downloading' && s)`, 30000);
      assert.ok(status.dl_done >= had.pieces * pieceLength, `${status.dl_done} bytes, resume data ${JSON.stringify(had)}`);
      const alerts = await page.evaluate('window.__alerts');
      assert.ok(!alerts.some((a) => a.type === 'fastresume_rejected_alert'), JSON.stringify(alerts));
      assert.ok(!alerts.some((a) => a.type === 'state_changed_alert' && [a.data.state, a.data.prev_state].includes('checking_files')),
                JSON.stringify(alerts));
      await page.waitFor(`launcher.torrent.get_status().then(s => s.finished)`, 180000);
      assert.equal(kit.sha1Of(path.join(session.install.root, 'ember-term.bin')), sha1);
    });
  } finally {
    await session.stop();
    if (seeder) seeder.stop();
    if (tracker) tracker.stop();
    if (server) await server.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
