'use strict';
// The launcher page on a big game of many files, against reference tools in the same run, on
// loopback (not part of ctest). The game is made by the demo version maker: --files files in
// nested folders (mostly 4-64 KiB, every hundredth large, --mb MB in all), and a second version
// that changes a few bytes in 5 % of them.
//
// 1. A fresh install of the second version through the page (the portal's web seed plus one
//    aria2c peer that has it) against aria2c alone fetching the same torrent from the same
//    sources. Goal: at most 1.0x.
// 2. "Проверить файлы" on the complete install against sha1sum over the same files in two
//    processes (xargs -P2), both with the files in the page cache; and the page's answer time to
//    a script call meanwhile (responsive: no long stalls). Goal: at most 1.0x.
// 3. The update from the first version: its patch archive applied by the page's own item loop
//    against the same archive applied by the native patcher in one call. Goal: at most 1.2x.
// Each figure at --files and at a tenth of it (and a tenth of the bytes), to show the growth.
//
//   tests/support/netns node bench/big_game.js [--files 20000] [--mb 2048] [--runs 1] [--patch-only]

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const { Desktop, Launcher, sleep } = require('../tests/e2e/harness');
const { Studio } = require('../tests/e2e/studio_kit');
const { pageInstallation } = require('../tests/e2e/portal_kit');
const { installGame, readVersion } = require('../tests/e2e/update_kit');

const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : def;
};
const FILES = arg('files', 20000);
const MB = arg('mb', 2048);
const RUNS = arg('runs', 1);
const BUILD = process.env.KELM_BUILD_DIR || path.join(__dirname, '..', 'build');
const PATCH_TOOL = path.join(BUILD, 'bench', 'kelm-patch-bench');
const READY = `!!clientApp && !$('#play').prop('disabled') && $('#progress-status').text() === 'Клиент обновлен до последней версии.'`;
const CHECKED = `document.body.innerText.indexOf('Проверка файлов успешно завершена.') >= 0`;
// The page waits this long after "Проверить файлы" before the check begins.
const REPAIR_DELAY_MS = 3000;
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Milliseconds from `start` until the page's expression holds, polled every 10 ms.
async function timeUntil(page, start, expression, limitMs) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    if (await page.evaluate(expression).catch(() => false)) return Date.now() - start;
    await sleep(10);
  }
  throw new Error(`timed out waiting for ${expression}`);
}

function run(command, args, options = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'inherit'], ...options });
    child.once('error', reject);
    child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`${command} ended with ${code}`))));
  });
}

function gameTop(root) { return path.join(root, 'Ember Hollow'); }

// Every file below `dir`, read once so that both sides of a comparison find them in the cache.
function warm(dir) { execFileSync('sh', ['-c', 'find . -type f -print0 | xargs -0 cat > /dev/null'], { cwd: dir }); }

async function sha1sumAll(dir) {
  const start = Date.now();
  await run('sh', ['-c', 'find . -type f -print0 | xargs -0 -P2 -n 500 sha1sum > /dev/null'], { cwd: dir });
  return Date.now() - start;
}

function patchArchive(studio) {
  const found = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const full = path.join(d, e.name);
      if (e.isDirectory()) walk(full);
      else if (e.name.endsWith('.zip')) found.push(full);
    }
  };
  walk(path.join(studio.publishDir, 'kelm'));
  if (found.length !== 1) throw new Error(`expected one patch archive, found ${found.length}`);
  return found[0];
}

// Fresh install and file check in one launcher run; aria2c and sha1sum beside it.
async function installAndCheck(studio, desktop, version) {
  const torrent = path.join(studio.publishDir, 'kelm', `kelm-${version}.torrent`);
  const peer = studio.aria2(torrent, path.join(studio.releases, 'kelm', version), { seed: true });
  await sleep(5000);  // the peer has checked its data and announced
  const install = pageInstallation(studio, { launcherVersion: '1' });
  let launcher;
  try {
    const start = Date.now();
    launcher = await Launcher.start({ desktop, install });
    const page = launcher.page;
    const installMs = await timeUntil(page, start, READY, 60 * 60 * 1000);
    if (readVersion(install.root) !== version) throw new Error('the install did not complete');

    warm(gameTop(install.root));
    const sha1Ms = await sha1sumAll(gameTop(install.root));
    // The page's answer time to a script call while it checks, sampled every 100 ms.
    const answers = [];
    let checking = true;
    const sampler = (async () => {
      while (checking) {
        const t = Date.now();
        await page.evaluate('1');
        answers.push(Date.now() - t);
        await sleep(100);
      }
    })();
    const clicked = Date.now();
    await page.evaluate(`$('#repair-client').trigger('click'); 1`);
    const checkMs = (await timeUntil(page, clicked, CHECKED, 60 * 60 * 1000)) - REPAIR_DELAY_MS;
    checking = false;
    await sampler;
    await launcher.stop();
    launcher = null;

    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-bench-aria2-'));
    try {
      const t0 = Date.now();
      const child = studio.aria2(torrent, dir);
      const code = await new Promise((resolve) => child.once('exit', resolve));
      if (code !== 0) throw new Error(`aria2c ended with ${code}`);
      return { installMs, ariaMs: Date.now() - t0, checkMs, sha1Ms,
               answerMaxMs: Math.max(...answers), answerMedianMs: median(answers) };
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  } finally {
    if (launcher) await launcher.stop();
    install.remove();
    peer.kill('SIGTERM');
  }
}

// The update from `from` to the next version by the page, then the same archive by the native
// patcher in one call on a copy of `from`.
async function update(studio, desktop, from) {
  const install = pageInstallation(studio, { launcherVersion: '1' });
  installGame(install.root, studio, from);
  // Each side starts with nothing of the other's left to write back to the disk.
  execFileSync('sync');
  let launcher;
  try {
    launcher = await Launcher.start({ desktop, install });
    const page = launcher.page;
    // The run's start and end as the page sees them, marked by a wrapper put in place while the
    // patch still downloads (a look at the page's log every few milliseconds would itself slow
    // the page's loop down).
    await timeUntil(page, Date.now(), `typeof Patch === 'function' && (function () {
      if (Patch.prototype.apply.__timed) return true;
      var apply = Patch.prototype.apply;
      Patch.prototype.apply = function () {
        var finish = this.onFinish;
        var progress = this.onProgress;
        window.__patchBegan = performance.now();
        // What of the run's time the page spends drawing the progress.
        window.__inProgress = 0;
        this.onProgress = function () {
          var t = performance.now();
          try { return progress.apply(this, arguments); } finally { __inProgress += performance.now() - t; }
        };
        this.onFinish = function () {
          window.__patchEnded = performance.now();
          return finish.apply(this, arguments);
        };
        return apply.apply(this, arguments);
      };
      Patch.prototype.apply.__timed = true;
      return true;
    })()`, 60000);
    const t0 = Date.now();
    await timeUntil(page, t0, '!!window.__patchEnded', 60 * 60 * 1000);
    const pageMs = Math.round(await page.evaluate('__patchEnded - __patchBegan'));
    const progressMs = Math.round(await page.evaluate('__inProgress'));
    await timeUntil(page, t0, READY, 60 * 60 * 1000);
    await launcher.stop();
    launcher = null;
  
    const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-bench-patch-'));
    try {
      installGame(copy, studio, from);
      warm(gameTop(copy));
      const published = patchArchive(studio);
      const items = execFileSync(PATCH_TOOL, ['names', published], { maxBuffer: 64 << 20 }).toString().split('\n').filter(Boolean).length;
      execFileSync('sync');
      // The page applies an archive it has just downloaded, not yet written back to the disk,
      // and every item's new file is flushed to it: the native patcher gets an archive just
      // written too.
      const archive = path.join(copy, 'patch.zip');
      fs.copyFileSync(published, archive);
      const t1 = Date.now();
      await run(PATCH_TOOL, ['apply', copy, archive]);
      return { pageMs, progressMs, nativeMs: Date.now() - t1, items };
    } finally {
      fs.rmSync(copy, { recursive: true, force: true });
    }
  } finally {
    if (launcher) await launcher.stop();
    install.remove();
  }
}

const PATCH_ONLY = process.argv.includes('--patch-only');

async function measure(files, mb) {
  console.log(`publishing a game of ${files} files, ${mb} MB, in two versions…`);
  const t = Date.now();
  const studio = await Studio.start({
    game: ['1.0.0', '1.1.0'], pieceSize: 1 << 20,
    demoArgs: ['--many-files', String(files), '--many-bytes', String(mb * 1024 * 1024)],
  });
  console.log(`  published in ${((Date.now() - t) / 1000).toFixed(0)} s`);
  const desktop = await Desktop.start({ tray: true });
  try {
    const firsts = [];
    const updates = [];
    for (let i = 0; i < RUNS; ++i) {
      const r = PATCH_ONLY ? { installMs: 1, ariaMs: 1, checkMs: 1, sha1Ms: 1, answerMaxMs: 0 }
        : await installAndCheck(studio, desktop, '1.1.0');
      firsts.push(r);
      if (!PATCH_ONLY) console.log(`  install ${r.installMs} ms (aria2c ${r.ariaMs}), check ${r.checkMs} ms (sha1sum -P2 ${r.sha1Ms}), ` +
                  `page answers meanwhile: median ${r.answerMedianMs} ms, max ${r.answerMaxMs} ms`);
      const u = await update(studio, desktop, '1.0.0');
      updates.push(u);
      console.log(`  patch of ${u.items} items: page ${u.pageMs} ms (${u.progressMs} ms of it drawing progress), native ${u.nativeMs} ms`);
    }
    const m = (list, key) => median(list.map((r) => r[key]));
    return {
      files, mb,
      install: m(firsts, 'installMs') / m(firsts, 'ariaMs'), installMs: m(firsts, 'installMs'),
      check: m(firsts, 'checkMs') / m(firsts, 'sha1Ms'), checkMs: m(firsts, 'checkMs'),
      patch: m(updates, 'pageMs') / m(updates, 'nativeMs'), patchMs: m(updates, 'pageMs'),
      answerMaxMs: Math.max(...firsts.map((r) => r.answerMaxMs)), items: updates[0].items,
    };
  } finally {
    await desktop.stop();
    await studio.stop();
  }
}

async function main() {
  const small = await measure(Math.round(FILES / 10), Math.round(MB / 10));
  const big = await measure(FILES, MB);
  for (const r of [small, big]) {
    console.log(`${r.files} files, ${r.mb} MB: install ${r.install.toFixed(2)}x aria2c (goal <= 1.0), ` +
                `check ${r.check.toFixed(2)}x sha1sum -P2 (goal <= 1.0; page answered within ${r.answerMaxMs} ms), ` +
                `patch of ${r.items} items ${r.patch.toFixed(2)}x the native patcher (goal <= 1.2)`);
  }
  const grow = (key) => (big[key] / small[key]).toFixed(1);
  console.log(`growth from ${small.files} to ${big.files} files (x${(big.files / small.files).toFixed(0)}): ` +
              `install time x${grow('installMs')}, check time x${grow('checkMs')}, patch time x${grow('patchMs')}`);
}

main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
