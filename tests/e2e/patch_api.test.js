'use strict';
// launcher.patch through the page: a publisher's patch (kelm-mkpatch) applied with progress
// reports, the patch functions' errors, and names that try to leave the game root.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Session, BUILD } = require('./harness');
const { storedZip } = require('./zip_kit');

const MKPATCH = path.join(BUILD, 'tools', 'kelm-mkpatch');

const RECORD = `window.__reports = []; window.on_patchProgress = function (s) { window.__reports.push(s); }; 1`;
const outcome = (page, expr) => page.evaluate(`${expr}.then(v => ['ok', v === undefined ? 'undefined' : v], e => ['err', e.message])`);

function writeTree(root, files) {
  for (const [name, data] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), data);
  }
}

function readTree(root) {
  const out = {};
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, e.name);
      if (e.isDirectory()) walk(full);
      else out[path.relative(root, full)] = fs.readFileSync(full).toString('base64');
    }
  };
  walk(root);
  return out;
}

test('a publisher patch applies through the page with its progress reports', async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-patch-'));
  const big = Buffer.alloc(300000, 7);
  const changed = Buffer.from(big);
  changed.write('a change in the middle', 150000);
  const oldFiles = {
    'Ember Hollow/system/client.bin': big,
    'Ember Hollow/data/gone.txt': 'deleted by the patch',
    'Ember Hollow/version.txt': '1.0',
  };
  const newFiles = {
    'Ember Hollow/system/client.bin': changed,
    'Ember Hollow/data/new.txt': 'added by the patch',
    'Ember Hollow/version.txt': '1.1',
  };
  writeTree(path.join(work, 'old'), oldFiles);
  writeTree(path.join(work, 'new'), newFiles);
  execFileSync(MKPATCH, [path.join(work, 'old'), path.join(work, 'new'), path.join(work, 'patch.zip')]);

  const session = await Session.start({ args: ['--url=launcher://test_patch.html'] });
  try {
    await session.check(t.name, async ({ page, install }) => {
      writeTree(install.root, oldFiles);
      fs.mkdirSync(path.join(install.root, 'testing'));
      fs.copyFileSync(path.join(work, 'patch.zip'), path.join(install.root, 'testing', 'patch.zip'));
      await page.evaluate(RECORD);
      assert.deepEqual(await outcome(page, `launcher.patch.apply('testing/patch.zip')`), ['ok', 'undefined']);
      const num = await page.evaluate(`launcher.patch.open('testing/patch.zip').then(n => { launcher.patch.close(); return n; })`);
      // Names are asked for without waiting, so the last item's report may follow the final one.
      await page.waitFor(`window.__reports.length === ${num + 1}`);
      const reports = await page.evaluate('window.__reports');
      const items = reports.filter((r) => !r.finished);
      assert.equal(items.length, num);
      assert.ok(items.every((r) => r.error_text === undefined), JSON.stringify(reports));
      assert.deepEqual(items.map((r) => r.progress).sort((a, b) => a - b),
                       Array.from({ length: num }, (_, i) => i / num));
      assert.deepEqual(reports.filter((r) => r.finished), [{ finished: true, progress: 1 }]);
      const game = readTree(path.join(install.root, 'Ember Hollow'));
      assert.deepEqual(game, readTree(path.join(work, 'new', 'Ember Hollow')));
    });
  } finally {
    await session.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('the patch functions and their errors', async (t) => {
  const session = await Session.start({ args: ['--url=launcher://test_patch.html'] });
  try {
    await session.check(t.name, async ({ page, install }) => {
      fs.writeFileSync(path.join(install.root, 'two.zip'),
                       storedZip([{ name: 'a.raw', data: 'A' }, { name: 'sub\\b.raw', data: 'B' }]));
      // An archive with no entries at all: only its end record.
      const empty = Buffer.alloc(22);
      empty.writeUInt32LE(0x06054b50, 0);
      fs.writeFileSync(path.join(install.root, 'empty.zip'), empty);

      assert.deepEqual(await outcome(page, 'launcher.patch.process(0)'), ['err', 'patch not opened']);
      const [kind, message] = await outcome(page, `launcher.patch.open('missing.zip')`);
      assert.equal(kind, 'err');
      assert.match(message, /^zip\.open.*:system:2$/);
      assert.deepEqual(await outcome(page, 'launcher.patch.process(0)'), ['err', 'patch not opened']);
      assert.deepEqual(await outcome(page, 'launcher.patch.close()'), ['ok', 'undefined']);

      assert.deepEqual(await outcome(page, 'launcher.patch.space_need()'), ['err', 'patch not opened']);
      assert.deepEqual(await outcome(page, `launcher.patch.open('two.zip')`), ['ok', 2]);
      assert.deepEqual(await outcome(page, `launcher.patch.open('two.zip')`), ['err', 'patch already opened']);
      // Two new one-byte files: a block each on the game root's disk.
      const block = fs.statfsSync(install.root).bsize;
      assert.deepEqual(await outcome(page, 'launcher.patch.space_need()'), ['ok', 2 * block]);
      assert.deepEqual(await outcome(page, 'launcher.patch.name(1)'), ['ok', 'sub\\b.raw']);
      assert.deepEqual(await outcome(page, 'launcher.patch.name(-1)'), ['err', 'file index']);
      assert.deepEqual(await outcome(page, 'launcher.patch.name(2)'), ['err', 'file index']);
      assert.deepEqual(await outcome(page, 'launcher.patch.process(1)'), ['ok', 'undefined']);
      // A stored item's file is its name without the ".raw".
      assert.equal(fs.readFileSync(path.join(install.root, 'sub', 'b'), 'utf8'), 'B');

      // apply('') only closes; no report.
      await page.evaluate(RECORD);
      assert.deepEqual(await outcome(page, `launcher.patch.apply('')`), ['ok', 'undefined']);
      assert.deepEqual(await outcome(page, `launcher.patch.open('two.zip')`), ['ok', 2]);
      assert.deepEqual(await outcome(page, `launcher.applyPatch('empty.zip')`), ['ok', 'undefined']);
      assert.deepEqual(await page.evaluate('window.__reports'), [{ finished: true, progress: 1 }]);
    });
  } finally {
    await session.stop();
  }
});

test('item names that leave the game root change nothing outside it', async (t) => {
  const session = await Session.start({ args: ['--url=launcher://test_patch.html'] });
  try {
    await session.check(t.name, async ({ page, install }) => {
      const outside = path.join(path.dirname(install.root), `${path.basename(install.root)}-outside`);
      fs.mkdirSync(outside);
      fs.writeFileSync(path.join(outside, 'keep.txt'), 'keep');
      fs.symlinkSync(outside, path.join(install.root, 'link'));
      const escapes = [
        `../${path.basename(outside)}/keep.txt.delete`,
        `../${path.basename(outside)}/planted.raw`,
        'link/planted.raw',
        'link/keep.txt.delete',
        `${outside}/planted.raw`,
        'fine.raw',
      ];
      fs.writeFileSync(path.join(install.root, 'evil.zip'),
                       storedZip(escapes.map((name) => ({ name, data: 'planted' }))));
      await page.evaluate(RECORD);
      await outcome(page, `launcher.patch.apply('evil.zip')`);
      await page.waitFor(`window.__reports.length === ${escapes.length + 1}`);
      const reports = await page.evaluate('window.__reports.filter(r => !r.finished)');
      const failed = reports.filter((r) => r.error_text !== undefined).map((r) => r.file_name).sort();
      assert.deepEqual(failed, escapes.filter((n) => n !== 'fine.raw').sort());
      assert.deepEqual(fs.readdirSync(outside), ['keep.txt']);
      assert.equal(fs.readFileSync(path.join(outside, 'keep.txt'), 'utf8'), 'keep');
      assert.equal(fs.readFileSync(path.join(install.root, 'fine'), 'utf8'), 'planted');
      fs.rmSync(outside, { recursive: true, force: true });
    });
  } finally {
    await session.stop();
  }
});

// An encrypted pre-load file as kelm-publish writes it (core/encrypted_file.h), sealed here with
// node's own AES-256-GCM.
function encrypted(plain, key, { chunk = 4096, prefix = Buffer.from('prefix-1') } = {}) {
  const header = Buffer.alloc(32);
  header.write('KELMENC\x1a', 0, 'latin1');
  header.writeUInt32LE(1, 8);
  header.writeUInt32LE(chunk, 12);
  header.writeBigUInt64LE(BigInt(plain.length), 16);
  prefix.copy(header, 24);
  const count = Math.max(1, Math.ceil(plain.length / chunk));
  const parts = [header];
  for (let i = 0; i < count; ++i) {
    const nonce = Buffer.concat([prefix, Buffer.from([i >>> 24, (i >>> 16) & 255, (i >>> 8) & 255, i & 255])]);
    const aad = Buffer.alloc(9);
    aad.writeBigUInt64LE(BigInt(i), 0);
    aad[8] = i === count - 1 ? 1 : 0;
    const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
    cipher.setAAD(Buffer.concat([header, aad]));
    parts.push(cipher.update(plain.subarray(i * chunk, (i + 1) * chunk)), cipher.final(), cipher.getAuthTag());
  }
  return Buffer.concat(parts);
}

test('a pre-loaded file opens with its key into its target, and with anything else leaves nothing', async (t) => {
  const key = crypto.randomBytes(32);
  const plain = crypto.randomBytes(10000);
  const sealed = encrypted(plain, key);
  const tampered = Buffer.from(sealed);
  tampered[32 + 4096 + 16 + 10] ^= 1;  // in the second chunk
  const session = await Session.start({ args: ['--url=launcher://test_patch.html'] });
  try {
    await session.check(t.name, async ({ page, install }) => {
      const put = (name, data) => writeTree(install.root, { [name]: data });
      put('Game/patches/good.zip.kenc', sealed);
      put('Game/patches/bad.zip.kenc', tampered);
      put('Game/patches/short.zip.kenc', sealed.subarray(0, sealed.length - 1));
      put('Game/patches/old.zip', 'the old archive');
      const cases = [
        { name: 'the right key, as hex', source: 'good', target: 'Game/patches/good.zip', key: key.toString('hex'), ok: true },
        { name: 'the right key, as base64, over an old file', source: 'good', target: 'Game/patches/old.zip',
          key: key.toString('base64'), ok: true },
        { name: 'another key', source: 'good', target: 'Game/patches/other.zip', key: crypto.randomBytes(32).toString('hex'),
          error: /^decrypt\.bad_chunk$/ },
        { name: 'a changed byte', source: 'bad', target: 'Game/patches/bad.zip', key: key.toString('hex'), error: /^decrypt\.bad_chunk$/ },
        { name: 'a file cut short', source: 'short', target: 'Game/patches/short.zip', key: key.toString('hex'),
          error: /^decrypt\.wrong_size$/ },
        { name: 'no key', source: 'good', target: 'Game/patches/nokey.zip', key: '', error: /^decrypt\.key$/ },
        { name: 'a target outside the game root', source: 'good', target: '../outside.zip', key: key.toString('hex'),
          error: /^decrypt\.folder/ },
      ];
      for (const c of cases) {
        const before = readTree(install.root);
        const [kind, value] = await outcome(page,
          `launcher.patch.decrypt('Game/patches/${c.source}.zip.kenc', '${c.target}', '${c.key}')`);
        if (c.ok) {
          assert.deepEqual([kind, value], ['ok', 'undefined'], c.name);
          assert.ok(fs.readFileSync(path.join(install.root, c.target)).equals(plain), c.name);
        } else {
          assert.equal(kind, 'err', c.name);
          assert.match(value, c.error, c.name);
          assert.deepEqual(readTree(install.root), before, `${c.name}: nothing written`);
        }
      }
      assert.ok(!fs.existsSync(path.join(path.dirname(install.root), 'outside.zip')));
    });
  } finally {
    await session.stop();
  }
});
