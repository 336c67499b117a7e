'use strict';
// launcher.file in the real launcher: small text files, removal and searches below the game
// root, and names that try to leave it.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Session } = require('./harness');

// The outcome of a page promise as ['ok', value] or ['err', message].
const outcome = (page, expr) => page.evaluate(
  `(${expr}).then(v => ['ok', v === undefined ? null : v], e => ['err', e.message])`);
const call = (fn, ...args) => `launcher.file.${fn}(${args.map((a) => JSON.stringify(a)).join(', ')})`;

const A63 = 'a'.repeat(63);
const A64 = 'a'.repeat(64);
const CYR22 = 'Ж'.repeat(22);  // 44 bytes
const CYR32 = 'Ж'.repeat(32);  // 64 bytes

function snapshot(dir) {
  const out = {};
  for (const name of fs.readdirSync(dir)) {
    const p = path.join(dir, name);
    out[name] = fs.lstatSync(p).isFile() ? fs.readFileSync(p, 'latin1') : 'dir';
  }
  return out;
}

describe('file functions', () => {
  let session;
  let root;
  let outside;

  before(async () => {
    session = await Session.start({ args: ['--url=launcher://test.html'] });
    root = session.install.root;
    outside = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-outside-'));
    fs.writeFileSync(path.join(outside, 'victim'), 'untouched');
    fs.symlinkSync(outside, path.join(root, 'out'));
    fs.symlinkSync(path.join(outside, 'victim'), path.join(root, 'leak.txt'));

    const files = {
      'a63.txt': A63,
      'a64.txt': A64,
      'empty.txt': '',
      'cyr.txt': CYR22,
      'list/a.txt': '', 'list/b.txt': '', 'list/c.log': '', 'list/sub/deep.txt': '',
    };
    for (const [name, text] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
      fs.writeFileSync(path.join(root, name), text);
    }
    fs.writeFileSync(path.join(root, 'bom.txt'), Buffer.from([0xEF, 0xBB, 0xBF, 0x68, 0x69]));
    fs.writeFileSync(path.join(root, 'bad.txt'), Buffer.from([0x61, 0xFF, 0x62, 0x00]));
  });
  after(async () => {
    if (session) await session.stop();
    if (outside) fs.rmSync(outside, { recursive: true, force: true });
  });

  test('read: limits, encodings and missing names', async (t) => {
    await session.check(t.name, async ({ page }) => {
      const cases = [
        ['a63.txt', ['ok', A63]],
        ['a64.txt', /^file_read: .*:system:111$/],
        ['empty.txt', ['ok', '']],
        ['cyr.txt', ['ok', CYR22]],
        ['bom.txt', ['ok', '\uFEFFhi']],
        ['bad.txt', ['ok', 'a\uFFFDb']],  // malformed byte replaced, the final NUL dropped
        ['missing.txt', /^file_read: No such file or directory:system:2$/],
        ['nodir/x.txt', /^file_read: No such file or directory:system:2$/],
        ['a63.txt/x', /^file_read: Not a directory:system:20$/],
        ['list', /^file_read: Is a directory:system:21$/],
        ['list\\a.txt', ['ok', '']],  // either separator
      ];
      for (const [name, want] of cases) {
        const got = await outcome(page, call('read', name));
        if (want instanceof RegExp) {
          assert.equal(got[0], 'err', name);
          assert.match(got[1], want, name);
        } else {
          assert.deepEqual(got, want, name);
        }
      }
    });
  });

  test('write: limits, directories, and the old file kept on failure', async (t) => {
    await session.check(t.name, async ({ page }) => {
      fs.writeFileSync(path.join(root, 'keep.txt'), 'old');
      const cases = [
        ['w63.txt', A63, null, A63],
        ['w64.txt', A64, /^file_write: .*:system:111$/, undefined],
        ['wcyr22.txt', CYR22, null, CYR22],
        ['wcyr32.txt', CYR32, /^file_write: .*:system:111$/, undefined],
        ['keep.txt', A64, /^file_write: .*:system:111$/, 'old'],
        ['empty_w.txt', '', null, ''],
        ['new/dir/v.txt', '1.2.3', null, '1.2.3'],
        ['a63.txt/sub/x.txt', 'x', /^dir\.create: Not a directory:system:20$/, undefined],
        ['list', 'x', /^file_write: Is a directory:system:21$/, 'dir'],
      ];
      for (const [name, text, error, content] of cases) {
        const got = await outcome(page, call('write', name, text));
        if (error) {
          assert.equal(got[0], 'err', name);
          assert.match(got[1], error, name);
        } else {
          assert.deepEqual(got, ['ok', null], name);
        }
        const p = path.join(root, name);
        const now = !fs.existsSync(p) ? undefined : fs.statSync(p).isDirectory() ? 'dir' : fs.readFileSync(p, 'utf8');
        assert.equal(now, content, name);
      }
      // Writes replace the file whole; no temporary files stay behind.
      assert.deepEqual(await outcome(page, call('write', 'keep.txt', 'new')), ['ok', null]);
      assert.equal(fs.readFileSync(path.join(root, 'keep.txt'), 'utf8'), 'new');
      assert.deepEqual(fs.readdirSync(root).filter((n) => n.endsWith('.part')), []);
    });
  });

  test('the older callback functions of the prelude', async (t) => {
    await session.check(t.name, async ({ page }) => {
      const seen = await page.evaluate(`new Promise((resolve) => {
        const seen = [];
        window.on_writeFile = (name, code) => {
          seen.push(['w', name, code]);
          if (seen.length === 2) launcher.readFile('cb.txt');
        };
        window.on_readFile = (name, text) => { seen.push(['r', name, text]); resolve(seen); };
        launcher.writeFile('cb.txt', 'hello');
        launcher.writeFile('cb_too_long.txt', ${JSON.stringify(A64)});
      })`);
      assert.deepEqual(seen, [['w', 'cb.txt', 0], ['w', 'cb_too_long.txt', 1287], ['r', 'cb.txt', 'hello']]);
    });
  });

  test('remove and find', async (t) => {
    await session.check(t.name, async ({ page }) => {
      fs.writeFileSync(path.join(root, 'gone.txt'), 'x');
      assert.deepEqual(await outcome(page, call('remove', 'gone.txt')), ['ok', null]);
      assert.equal(fs.existsSync(path.join(root, 'gone.txt')), false);
      assert.deepEqual(await outcome(page, call('remove', 'gone.txt')),
                       ['err', 'No such file or directory:system:2']);
      assert.deepEqual(await outcome(page, call('remove', 'list/sub')), ['err', 'Is a directory:system:21']);
      assert.ok(fs.existsSync(path.join(root, 'list/sub/deep.txt')));

      const find = async (mask) => {
        const got = await outcome(page, call('find', mask));
        return got[0] === 'ok' ? ['ok', got[1].slice().sort()] : got;
      };
      assert.deepEqual(await find('list/*.txt'), ['ok', ['a.txt', 'b.txt']]);
      assert.deepEqual(await find('list/*'), ['ok', ['a.txt', 'b.txt', 'c.log', 'sub']]);
      assert.deepEqual(await find('list/?.log'), ['ok', ['c.log']]);
      assert.deepEqual(await find('list\\sub\\*'), ['ok', ['deep.txt']]);
      assert.deepEqual(await find('list/*.none'), ['ok', []]);
      assert.deepEqual(await find('nodir/*'), ['err', 'No such file or directory:system:2']);
    });
  });

  test('free_space: the disk of the name or of its nearest folder', async (t) => {
    await session.check(t.name, async ({ page }) => {
      const [kind, rootFree] = await outcome(page, call('free_space', ''));
      assert.equal(kind, 'ok');
      assert.ok(rootFree > 0);
      const small = path.join(root, 'small');
      fs.mkdirSync(small);
      try {
        execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', small], { stdio: 'ignore' });
      } catch (e) {
        t.diagnostic('no tmpfs: mounting needs root; the exact numbers are not checked');
        return;
      }
      try {
        fs.writeFileSync(path.join(small, 'taken.bin'), Buffer.alloc(5000));
        const cases = [['small', 1048576 - 8192], ['small/taken.bin', 1048576 - 8192],
                       ['small/missing/deeper/new.bin', 1048576 - 8192], ['small/../small/x', 1048576 - 8192]];
        for (const [name, want] of cases) {
          assert.deepEqual(await outcome(page, call('free_space', name)), ['ok', want], name);
        }
      } finally {
        execFileSync('umount', ['-l', small], { stdio: 'ignore' });
      }
    });
  });

  test('names that leave the root are refused and nothing outside changes', async (t) => {
    await session.check(t.name, async ({ page }) => {
      const before = snapshot(outside);
      const victim = path.join(outside, 'victim');
      const viaParent = `../${path.basename(outside)}/victim`;
      const escapes = [viaParent, victim, 'out/victim', 'leak.txt', 'list/../../x', '/etc/passwd'];
      const perm = 'Operation not permitted:system:1';
      for (const name of escapes) {
        assert.deepEqual(await outcome(page, call('read', name)), ['err', `file_read: ${perm}`], name);
        if (name === '/etc/passwd') continue;  // never aim a writer at a real system file
        assert.deepEqual(await outcome(page, call('write', name, 'pwned')), ['err', `file_write: ${perm}`], name);
        assert.deepEqual(await outcome(page, call('remove', name)), ['err', perm], name);
      }
      for (const mask of ['../*', `${outside}/*`, 'out/*', '../../*']) {
        assert.deepEqual(await outcome(page, call('find', mask)), ['err', perm], mask);
      }
      for (const name of [viaParent, victim, 'out/victim', 'out/missing/x', 'list/../../x']) {
        assert.deepEqual(await outcome(page, call('free_space', name)), ['err', `free_space: ${perm}`], name);
      }
      assert.deepEqual(snapshot(outside), before);
      assert.ok(fs.lstatSync(path.join(root, 'leak.txt')).isSymbolicLink());
    });
  });
});
