'use strict';
// The kelm-launcher command: the player's own installation on the first start, the version rule
// for later starts, arguments passed on unchanged in the same process, concurrent first starts,
// and the removal command. A stand-in program plays the packaged launcher.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = process.env.KELM_BUILD_DIR || path.join(ROOT, 'build');
const PACKAGED_VERSION = fs.readFileSync(path.join(BUILD, 'packaging', 'version.txt'), 'utf8').trim();
const INI = '[url]\nstart=launcher://launcher_page/index.html\nportal=https://portal.kelm.games\n[misc]\nroot=..\n';

// Records its process id and arguments, one per line, into $RECORD.
const program = (tag) => `#!/bin/sh\nprintf '%s\\n' ${tag} "$$" "$@" > "$RECORD"\n`;

class Fixture {
  // `trustKeys`: the studio's keys as a release build configures them.
  constructor({ trustKeys = null } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-wrapper-'));
    this.packaged = path.join(this.dir, 'lib');
    this.home = path.join(this.dir, 'home');
    fs.mkdirSync(this.packaged);
    fs.mkdirSync(this.home);
    fs.writeFileSync(path.join(this.packaged, 'kelm-launcher'), program('packaged'), { mode: 0o755 });
    fs.writeFileSync(path.join(this.packaged, 'version.txt'), `${PACKAGED_VERSION}\n`);
    fs.copyFileSync(path.join(ROOT, 'packaging', 'kelm-launcher-remove-user'),
                    path.join(this.packaged, 'kelm-launcher-remove-user'));
    const wrapper = fs.readFileSync(path.join(BUILD, 'packaging', 'kelm-launcher'), 'utf8')
      .replace(/^packaged=.*$/m, `packaged=${this.packaged}`)
      .replace(/^trust_keys=.*$/m, (line) => (trustKeys === null ? line : `trust_keys='${trustKeys}'`));
    this.wrapper = path.join(this.dir, 'kelm-launcher');
    fs.writeFileSync(this.wrapper, wrapper, { mode: 0o755 });
    this.root = path.join(this.home, '.local', 'share', 'kelm');
    this.portal = path.join(this.root, 'Portal');
    this.record = path.join(this.dir, 'record');
  }

  env(extra = {}) {
    const env = { PATH: process.env.PATH, HOME: this.home, RECORD: this.record, ...extra };
    return env;
  }

  // Runs the command; { code, pid, ran: [tag, pid, ...args] }.
  run(args = [], extra = {}) {
    return new Promise((resolve) => {
      const child = spawn(this.wrapper, args, { env: this.env(extra), stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      child.stderr.on('data', (c) => { stderr += c; });
      child.on('exit', (code) => {
        const ran = fs.existsSync(this.record) ? fs.readFileSync(this.record, 'utf8').split('\n').slice(0, -1) : null;
        resolve({ code, pid: child.pid, ran, stderr });
      });
    });
  }

  removeUser(args = []) {
    return spawnSync(path.join(this.packaged, 'kelm-launcher-remove-user'), args, { env: this.env(), encoding: 'utf8' });
  }

  remove() {
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

async function withFixture(body, options = {}) {
  const f = new Fixture(options);
  try {
    await body(f);
  } finally {
    f.remove();
  }
}

test('the first start lays out the installation and runs it in the same process with the same arguments', async () => {
  await withFixture(async (f) => {
    const args = ['--url=launcher://test page.html', '', 'quick-run', `a'b"c`, '--', '-x', 'é'];
    const result = await f.run(args);
    assert.equal(result.code, 0, result.stderr);
    assert.deepEqual(result.ran, ['packaged', String(result.pid), ...args]);
    assert.deepEqual(fs.readdirSync(f.portal).sort(), ['kelm-launcher', 'kelm-launcher-remove-user', 'kelm.ini', 'version.txt']);
    assert.equal(fs.readFileSync(path.join(f.portal, 'kelm.ini'), 'utf8'), INI);
    assert.equal(fs.readFileSync(path.join(f.portal, 'version.txt'), 'utf8'), `${PACKAGED_VERSION}\n`);
    assert.equal(fs.statSync(path.join(f.portal, 'kelm-launcher')).mode & 0o777, 0o755);
  });
});

test('a release build lays the studio\'s keys into the new kelm.ini', async () => {
  const keys = 'MCowBQYDK2VwAyEA+key/one=, second+key/two=';
  await withFixture(async (f) => {
    const result = await f.run();
    assert.equal(result.code, 0, result.stderr);
    assert.equal(fs.readFileSync(path.join(f.portal, 'kelm.ini'), 'utf8'), `${INI}[trust]\nkeys=${keys}\n`);
  }, { trustKeys: keys });
});

test('XDG_DATA_HOME chooses the place; a relative one is ignored', async () => {
  for (const [value, where] of [['/ABS', 'abs'], ['relative/dir', 'home'], ['', 'home']]) {
    await withFixture(async (f) => {
      const xdg = value === '/ABS' ? path.join(f.dir, 'xdg') : value;
      const result = await f.run([], { XDG_DATA_HOME: xdg });
      assert.equal(result.code, 0, result.stderr);
      const expected = where === 'abs' ? path.join(f.dir, 'xdg', 'kelm', 'Portal') : f.portal;
      assert.ok(fs.existsSync(path.join(expected, 'kelm-launcher')), `${value}: nothing at ${expected}`);
    });
  }
});

test('a packaged launcher newer than the player\'s copy replaces it; an equal or newer copy stays', async () => {
  // [the copy's version.txt (null: none), whether the packaged launcher takes over]
  const cases = [['0.9', true], ['0.10.0\n', true], ['', true], ['\n', true], [null, true],
                 [PACKAGED_VERSION, false], [`${PACKAGED_VERSION}\n`, false], [`${PACKAGED_VERSION}.1`, false], ['99', false]];
  for (const [version, replaced] of cases) {
    await withFixture(async (f) => {
      fs.mkdirSync(f.portal, { recursive: true });
      fs.writeFileSync(path.join(f.portal, 'kelm-launcher'), program('own'), { mode: 0o755 });
      fs.writeFileSync(path.join(f.portal, 'kelm.ini'), '[url]\nstart=http://127.0.0.1:1/\n');
      if (version !== null) fs.writeFileSync(path.join(f.portal, 'version.txt'), version);
      const result = await f.run(['--enable-menu']);
      assert.equal(result.code, 0, result.stderr);
      assert.deepEqual(result.ran, [replaced ? 'packaged' : 'own', String(result.pid), '--enable-menu'], JSON.stringify(version));
      const now = fs.readFileSync(path.join(f.portal, 'version.txt'), 'utf8');
      assert.equal(now, replaced ? `${PACKAGED_VERSION}\n` : version, JSON.stringify(version));
      // The player's settings are theirs.
      assert.equal(fs.readFileSync(path.join(f.portal, 'kelm.ini'), 'utf8'), '[url]\nstart=http://127.0.0.1:1/\n');
    });
  }
});

test('a copy without its program is laid out again whatever its version says', async () => {
  await withFixture(async (f) => {
    fs.mkdirSync(f.portal, { recursive: true });
    fs.writeFileSync(path.join(f.portal, 'version.txt'), '99\n');
    const result = await f.run();
    assert.deepEqual(result.ran.slice(0, 1), ['packaged']);
    assert.equal(fs.readFileSync(path.join(f.portal, 'kelm.ini'), 'utf8'), INI);
  });
});

test('first starts at the same time all run one complete installation', async () => {
  await withFixture(async (f) => {
    const records = Array.from({ length: 8 }, (_, i) => path.join(f.dir, `record${i}`));
    const results = await Promise.all(records.map((record) => f.run([], { RECORD: record })));
    for (const [i, result] of results.entries()) {
      assert.equal(result.code, 0, result.stderr);
      assert.equal(fs.readFileSync(records[i], 'utf8').split('\n')[0], 'packaged');
    }
    assert.deepEqual(fs.readdirSync(f.portal).sort(), ['kelm-launcher', 'kelm-launcher-remove-user', 'kelm.ini', 'version.txt']);
    assert.equal(fs.readFileSync(path.join(f.portal, 'kelm.ini'), 'utf8'), INI);
  });
});

test('the removal command keeps game data unless asked, and leaves a running launcher alone', async () => {
  await withFixture(async (f) => {
    assert.equal((await f.run()).code, 0);
    const game = path.join(f.root, 'Ember Hollow', 'version.txt');
    fs.mkdirSync(path.dirname(game), { recursive: true });
    fs.writeFileSync(game, '7\n');

    assert.equal(f.removeUser(['--with-game']).status, 2);
    assert.ok(fs.existsSync(f.portal));

    // A launcher running from the installation: its program file is a copy of sleep.
    const exe = path.join(f.portal, 'kelm-launcher');
    fs.copyFileSync('/bin/sleep', exe);
    const running = spawn(exe, ['30'], { stdio: 'ignore' });
    try {
      await new Promise((r) => setTimeout(r, 200));
      const refused = f.removeUser(['--with-game-data']);
      assert.equal(refused.status, 1, refused.stdout + refused.stderr);
      assert.match(refused.stderr, /running/);
      assert.ok(fs.existsSync(exe));
      // Its program file replaced meanwhile, as a package upgrade does, it still runs.
      fs.copyFileSync('/bin/sleep', `${exe}.new`);
      fs.renameSync(`${exe}.new`, exe);
      assert.equal(f.removeUser().status, 1);
      assert.ok(fs.existsSync(exe));
    } finally {
      running.kill('SIGKILL');
      await new Promise((r) => running.once('exit', r));
    }

    const kept = f.removeUser();
    assert.equal(kept.status, 0, kept.stderr);
    assert.ok(!fs.existsSync(f.portal));
    assert.equal(fs.readFileSync(game, 'utf8'), '7\n');

    const all = f.removeUser(['--with-game-data']);
    assert.equal(all.status, 0, all.stderr);
    assert.ok(!fs.existsSync(f.root));
    assert.equal(f.removeUser().status, 0);
  });
});
