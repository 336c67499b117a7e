'use strict';
// The functions on launcher itself in the real launcher: downloads from a loopback server, the
// game client's start and exit, the machine identifiers and the command line.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { Session, httpServer, freePort, until, sleep } = require('./harness');

const outcome = (page, expr) => page.evaluate(
  `(${expr}).then(v => ['ok', v === undefined ? null : v], e => ['err', e.message])`);
const download = (url, name) => `launcher.file.download_to(${JSON.stringify(url)}, ${JSON.stringify(name)})`;

const PERM = 'Operation not permitted:system:1';
const MB = 1 << 20;
const BIG_MB = 200;
// One pseudo-random megabyte, sent BIG_MB times.
const BLOCK = crypto.createHash('sha512').update('kelm').digest().toString('hex').repeat(MB / 128).slice(0, MB);
const BLOCK_BYTES = Buffer.from(BLOCK, 'latin1');

function bigDigest() {
  const hash = crypto.createHash('sha256');
  for (let i = 0; i < BIG_MB; ++i) hash.update(BLOCK_BYTES);
  return hash.digest('hex');
}

function fileDigest(file) {
  return new Promise((resolve, reject) => {
    const hash = crypto.createHash('sha256');
    fs.createReadStream(file).on('data', (c) => hash.update(c)).on('end', () => resolve(hash.digest('hex'))).on('error', reject);
  });
}

function statusKb(pid, key) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${key}:`));
  return Number(line.split(/\s+/)[1]);
}

// A client that records its arguments and working directory, then lives for a while.
const CLIENT = `#!/bin/sh
out="$(dirname "$0")/args-$1.txt"
{ pwd -P; for a in "$@"; do printf '%s\\n' "$a"; done; } > "$out.tmp" && mv "$out.tmp" "$out"
sleep 2
`;

// A client that leaves a process behind and ends at once; what it leaves waits for
// "<tag>.release" beside the client (or for the folder to go).
const LEAVING_CLIENT = `#!/bin/sh
dir="$(dirname "$0")"
sh -c 'while [ ! -e "$0.release" ] && [ -d "$1" ]; do sleep 0.05; done' "$dir/$1" "$dir" &
echo $$ > "$dir/$1.first"
`;

const gone = (pid) => { try { process.kill(pid, 0); return false; } catch (e) { return e.code === 'ESRCH'; } };

function serve(req, res) {
  if (req.url === '/small') {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    res.end('payload');
  } else if (req.url === '/slow') {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': '1000000' });
    res.write('first bytes of many');  // and then nothing, until the client gives up
  } else if (req.url === '/cut') {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': '1000' });
    res.write('only the start', () => res.socket.destroy());
  } else if (req.url === '/big') {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(BIG_MB * MB) });
    let sent = 0;
    const more = () => {
      while (sent < BIG_MB) {
        ++sent;
        if (!res.write(BLOCK_BYTES)) return res.once('drain', more);
      }
      res.end();
    };
    more();
  } else {
    res.writeHead(404, { 'Content-Type': 'text/html' });
    res.end('<html>not found page</html>');
  }
}

describe('browser-level functions', () => {
  let session;
  let server;
  let root;
  let outside;
  const extraArgs = ['--quick-run', '/fast', 'plain word'];

  before(async () => {
    server = await httpServer(serve);
    session = await Session.start({ args: ['--url=launcher://test.html', ...extraArgs] });
    root = session.install.root;
    outside = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-outside-'));
    fs.symlinkSync(outside, path.join(root, 'out'));
    fs.mkdirSync(path.join(root, 'Game Dir'));
    fs.writeFileSync(path.join(root, 'Game Dir', 'client one.sh'), CLIENT, { mode: 0o755 });
    fs.writeFileSync(path.join(root, 'Game Dir', 'game.exe'), Buffer.from('MZ\x90\x00\x03\x00', 'latin1'));
    fs.writeFileSync(path.join(outside, 'prog.sh'), `#!/bin/sh\ntouch "${outside}/ran"\n`, { mode: 0o755 });
    await session.page.evaluate(`window.__exits = 0; launcher.on_exit_client = () => { ++window.__exits; }; 1`);
  });
  after(async () => {
    if (session) await session.stop();
    if (server) await server.close();
    if (outside) fs.rmSync(outside, { recursive: true, force: true });
  });

  test('a download lands in the file only when complete', async (t) => {
    await session.check(t.name, async ({ page }) => {
      assert.deepEqual(await outcome(page, download(`${server.url}/small`, 'sub/../got.bin')), ['ok', null]);
      assert.equal(fs.readFileSync(path.join(root, 'got.bin'), 'utf8'), 'payload');

      // With the digest the studio published, only those contents are taken (in either case).
      const digest = crypto.createHash('sha256').update('payload').digest('hex');
      const checked = (sha256) => `launcher.file.download_to(${JSON.stringify(`${server.url}/small`)}, 'got.bin', ${JSON.stringify(sha256)})`;
      fs.writeFileSync(path.join(root, 'got.bin'), 'old');
      assert.deepEqual(await outcome(page, checked(digest.toUpperCase())), ['ok', null]);
      assert.equal(fs.readFileSync(path.join(root, 'got.bin'), 'utf8'), 'payload');
      fs.writeFileSync(path.join(root, 'got.bin'), 'old');
      assert.deepEqual(await outcome(page, checked(digest.replace(/^./, (c) => (c === '0' ? '1' : '0')))),
                       ['err', 'n/a:signature:5']);
      assert.equal(fs.readFileSync(path.join(root, 'got.bin'), 'utf8'), 'old');

      fs.writeFileSync(path.join(root, 'keep.bin'), 'old');
      assert.deepEqual(await outcome(page, download(`${server.url}/missing`, 'keep.bin')), ['err', 'n/a:net:404']);
      assert.equal(fs.readFileSync(path.join(root, 'keep.bin'), 'utf8'), 'old');

      // A 200 whose body breaks off is no download either.
      const cut = await outcome(page, download(`${server.url}/cut`, 'keep.bin'));
      assert.equal(cut[0], 'err');
      assert.match(cut[1], /^n\/a:net:-\d+$/);
      assert.equal(fs.readFileSync(path.join(root, 'keep.bin'), 'utf8'), 'old');

      const closed = await freePort();
      assert.deepEqual(await outcome(page, download(`http://127.0.0.1:${closed}/x`, 'keep.bin')),
                       ['err', 'n/a:net:-102']);
      assert.deepEqual(await outcome(page, download('file:///etc/hostname', 'host.txt')), ['err', 'n/a:net:-301']);
      assert.deepEqual(await outcome(page, download(`${server.url}/small`, 'nodir/x.bin')),
                       ['err', 'file.open: No such file or directory:system:2']);
      assert.equal(fs.readFileSync(path.join(root, 'keep.bin'), 'utf8'), 'old');
      assert.equal(fs.existsSync(path.join(root, 'host.txt')), false);
      assert.deepEqual(fs.readdirSync(root).filter((n) => n.includes('.part')), []);
    });
  });

  test('a second download cancels the first; each settles once', async (t) => {
    await session.check(t.name, async ({ page }) => {
      fs.writeFileSync(path.join(root, 'first.bin'), 'old first');
      const warnings = () => page.console.filter((l) => l.includes('WARNING: canceling URL request')).length;
      const before = warnings();
      const got = await page.evaluate(`(async () => {
        const settled = [];
        const first = launcher.file.download_to('${server.url}/slow', 'first.bin')
          .then(() => settled.push('first ok'), (e) => settled.push('first ' + e.message));
        await new Promise((r) => setTimeout(r, 500));
        const second = launcher.file.download_to('${server.url}/small', 'second.bin')
          .then(() => settled.push('second ok'), (e) => settled.push('second ' + e.message));
        await Promise.all([first, second]);
        await new Promise((r) => setTimeout(r, 300));
        return settled;
      })()`);
      assert.deepEqual(got, ['first n/a:net:-3', 'second ok']);
      assert.equal(warnings() - before, 1);
      assert.ok(!page.console.some((l) => l.includes('unknown id')), page.console.join('\n'));
      assert.equal(fs.readFileSync(path.join(root, 'first.bin'), 'utf8'), 'old first');
      assert.equal(fs.readFileSync(path.join(root, 'second.bin'), 'utf8'), 'payload');
    });
  });

  test(`a ${BIG_MB} MB download streams to the file`, async (t) => {
    await session.check(t.name, async ({ page }) => {
      const pid = session.launcher.child.pid;
      const rssBefore = statusKb(pid, 'VmRSS');
      fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');  // restart the peak from here
      assert.deepEqual(await outcome(page, download(`${server.url}/big`, 'big.bin')), ['ok', null]);
      const peakGrowthMb = (statusKb(pid, 'VmHWM') - rssBefore) / 1024;
      t.diagnostic(`launcher peak RSS grew by ${peakGrowthMb.toFixed(1)} MB during the download`);
      const file = path.join(root, 'big.bin');
      assert.equal(fs.statSync(file).size, BIG_MB * MB);
      assert.equal(await fileDigest(file), bigDigest());
      // Held in memory, the file alone would add 200 MB.
      assert.ok(peakGrowthMb < BIG_MB / 4, `peak RSS grew by ${peakGrowthMb} MB`);
      fs.rmSync(file);
    });
  });

  test('clients start without a shell and each exit raises on_exit_client once', async (t) => {
    await session.check(t.name, async ({ page }) => {
      await page.evaluate(`launcher.run_client('Game Dir/client one.sh', 'one "two words" 1.5 $(touch x) ;')`);
      await page.evaluate(`launcher.run_client('Game Dir\\\\client one.sh', 'second "x y" 1')`);
      const args = (tag) => fs.readFileSync(path.join(root, 'Game Dir', `args-${tag}.txt`), 'utf8').split('\n').slice(0, -1);
      await until('both clients', () => fs.existsSync(path.join(root, 'Game Dir', 'args-one.txt')) &&
                                        fs.existsSync(path.join(root, 'Game Dir', 'args-second.txt')));
      assert.deepEqual(args('one'), [fs.realpathSync(root), 'one', 'two words', '1.5', '$(touch', 'x)', ';']);
      assert.deepEqual(args('second'), [fs.realpathSync(root), 'second', 'x y', '1']);
      assert.equal(await page.evaluate('window.__exits'), 0);
      await page.waitFor('window.__exits === 2', 10000);
      await sleep(500);
      assert.equal(await page.evaluate('window.__exits'), 2);
      assert.equal(fs.existsSync(path.join(root, 'x')), false);
    });
  });

  test('clients that cannot start say so in the console', async (t) => {
    await session.check(t.name, async ({ page }) => {
      const errors = () => page.console.filter((l) => l.startsWith('error:'));
      const seen = errors().length;
      await page.evaluate(`launcher.run_client('Game Dir/game.exe', '')`);
      await until('the runner hint', () => errors().slice(seen).some((l) => l.includes('is not a Linux program') && l.includes('runner')));
      for (const name of ['out/prog.sh', `../${path.basename(outside)}/prog.sh`, `${outside}/prog.sh`]) {
        const before = errors().length;
        await page.evaluate(`launcher.run_client(${JSON.stringify(name)}, '')`);
        await until(`refusal of ${name}`, () => errors().slice(before).some((l) => l.includes(`run_client: ${PERM}`)));
      }
      await page.evaluate(`launcher.run_client('Game Dir/missing', '')`);
      await until('the missing client', () => errors().some((l) => l.includes('run_client: No such file or directory:system:2')));
      await sleep(300);
      assert.equal(fs.existsSync(path.join(outside, 'ran')), false);
      assert.equal(await page.evaluate('window.__exits'), 2);
    });
  });

  test('a client runs until the last process it started ends, each client on its own', async (t) => {
    await session.check(t.name, async ({ page }) => {
      const dir = path.join(root, 'Game Dir');
      fs.writeFileSync(path.join(dir, 'leaving.sh'), LEAVING_CLIENT, { mode: 0o755 });
      await page.evaluate(`window.__ended = 0; launcher.on_exit_client = () => { ++window.__ended; }; 1`);
      try {
        for (const tag of ['one', 'two']) await page.evaluate(`launcher.run_client('Game Dir/leaving.sh', '${tag}')`);
        const first = (tag) => Number(fs.readFileSync(path.join(dir, `${tag}.first`), 'utf8'));
        await until('both first processes gone', () => ['one', 'two'].every((tag) =>
          fs.existsSync(path.join(dir, `${tag}.first`)) && gone(first(tag))));
        await sleep(500);
        assert.equal(await page.evaluate('window.__ended'), 0, 'what the clients left keeps them running');
        fs.writeFileSync(path.join(dir, 'two.release'), '');
        await page.waitFor('window.__ended === 1', 10000);
        await sleep(500);
        assert.equal(await page.evaluate('window.__ended'), 1, 'the other client still runs');
        fs.writeFileSync(path.join(dir, 'one.release'), '');
        await page.waitFor('window.__ended === 2', 10000);
      } finally {
        for (const tag of ['one', 'two']) fs.writeFileSync(path.join(dir, `${tag}.release`), '');
        await page.evaluate(`launcher.on_exit_client = () => { ++window.__exits; }; 1`);
      }
    });
  });

  test('downloads to names outside the root are refused', async (t) => {
    await session.check(t.name, async ({ page }) => {
      for (const name of ['../x.bin', `../${path.basename(outside)}/x.bin`, 'out/x.bin', `${outside}/x.bin`]) {
        assert.deepEqual(await outcome(page, download(`${server.url}/small`, name)), ['err', `file.open: ${PERM}`], name);
      }
      assert.deepEqual(fs.readdirSync(outside).sort(), ['prog.sh']);
      assert.equal(fs.existsSync(path.join(path.dirname(root), 'x.bin')), false);
    });
  });

  test('fingerprint, os_id and the command line', async (t) => {
    await session.check(t.name, async ({ page }) => {
      const fp = await page.evaluate('launcher.fingerprint()');
      const order = ['svsn', 'sdt0', 'sdt1', 'svsz', 'guid', 'cpns', 'cpid'];
      assert.deepEqual(Object.keys(fp), order.filter((k) => k in fp));
      for (const value of Object.values(fp)) assert.ok(Number.isInteger(value) && value >= 0 && value < 2 ** 32);
      const machineId = fs.readFileSync('/etc/machine-id', 'utf8').trim();
      assert.equal(fp.guid, zlib.crc32(Buffer.from(`${machineId}\0`, 'utf16le')));
      assert.equal(await page.evaluate('launcher.os_id()'), String(fp.svsn));

      const args = await page.evaluate('launcher.cli.getArguments()');
      assert.equal(fs.realpathSync(args[0]), fs.realpathSync(session.install.exe));
      assert.deepEqual(args.slice(1), ['--url=launcher://test.html', ...extraArgs]);
    });
  });
});

describe('a Windows client through the configured runner', () => {
  let session;
  let runnerDir;

  before(async () => {
    runnerDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm runner '));
    const runner = path.join(runnerDir, 'fake runner.sh');
    fs.writeFileSync(runner, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a"; done > runner-args.tmp && mv runner-args.tmp runner-args.txt\n`,
                     { mode: 0o755 });
    const value = `"${runner}" --runner-flag`.replace(/"/g, '\\"');
    session = await Session.start({ args: ['--url=launcher://test.html'],
                                    install: { ini: `[misc]\nrunner="${value}"\n` } });
    fs.mkdirSync(path.join(session.install.root, 'Game Dir'));
    fs.writeFileSync(path.join(session.install.root, 'Game Dir', 'game.exe'), Buffer.from('MZ\x90\x00', 'latin1'));
  });
  after(async () => {
    if (session) await session.stop();
    if (runnerDir) fs.rmSync(runnerDir, { recursive: true, force: true });
  });

  test('the runner gets the client and its arguments', async (t) => {
    await session.check(t.name, async ({ page }) => {
      const root = session.install.root;
      await page.evaluate(`window.__exits = 0; launcher.on_exit_client = () => { ++window.__exits; }; 1`);
      await page.evaluate(`launcher.run_client('Game Dir/game.exe', '-a "b c"')`);
      const file = path.join(root, 'runner-args.txt');
      await until('the runner', () => fs.existsSync(file));
      const args = fs.readFileSync(file, 'utf8').split('\n').slice(0, -1);
      assert.equal(args.length, 4, args.join('|'));
      assert.equal(args[0], '--runner-flag');
      assert.equal(path.resolve(args[1]), path.join(root, 'Game Dir', 'game.exe'));
      assert.deepEqual(args.slice(2), ['-a', 'b c']);
      await page.waitFor('window.__exits === 1');
    });
  });
});
