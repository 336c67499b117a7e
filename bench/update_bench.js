'use strict';
// The launcher page's update flow against reference points, on loopback (not part of ctest):
//
// 1. A fresh install of a game of --mb MB through the launcher page (the portal's web seed plus
//    one aria2c peer that has the game) against aria2c alone fetching the same torrent from the
//    same sources, in one run. Goal: at most 1.1x aria2c's time.
// 2. An up-to-date start: launch to Play enabled against launch to the page's main container
//    rendered (the flow's own cost). Goal: at most 1.1x.
//
//   node bench/update_bench.js [--mb 500] [--runs 3]

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Desktop, Launcher, sleep } = require('../tests/e2e/harness');
const { Studio } = require('../tests/e2e/studio_kit');
const { pageInstallation } = require('../tests/e2e/portal_kit');
const { installGame, readVersion } = require('../tests/e2e/update_kit');

const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : def;
};
const MB = arg('mb', 500);
const RUNS = arg('runs', 3);
const READY = `!!clientApp && !$('#play').prop('disabled') && $('#progress-status').text() === 'Клиент обновлен до последней версии.'`;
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

async function freshInstall(studio, desktop) {
  const peer = studio.aria2(path.join(studio.publishDir, 'kelm', 'kelm-1.0.0.torrent'),
                            path.join(studio.releases, 'kelm', '1.0.0'), { seed: true });
  await sleep(3000);  // the peer has checked its data and announced
  const install = pageInstallation(studio, { launcherVersion: '1' });
  try {
    const start = Date.now();
    const launcher = await Launcher.start({ desktop, install });
    const pageMs = await timeUntil(launcher.page, start, READY, 30 * 60 * 1000);
    if (readVersion(install.root) !== '1.0.0') throw new Error('the install did not complete');
    await launcher.stop();

    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-bench-aria2-'));
    const t0 = Date.now();
    const child = studio.aria2(path.join(studio.publishDir, 'kelm', 'kelm-1.0.0.torrent'), dir);
    const code = await new Promise((resolve) => child.once('exit', resolve));
    const ariaMs = Date.now() - t0;
    fs.rmSync(dir, { recursive: true, force: true });
    if (code !== 0) throw new Error(`aria2c ended with ${code}`);
    return { pageMs, ariaMs };
  } finally {
    install.remove();
    peer.kill('SIGTERM');
  }
}

async function upToDateStart(studio, desktop) {
  const install = pageInstallation(studio, { launcherVersion: '1' });
  installGame(install.root, studio, '1.0.0');
  try {
    const start = Date.now();
    const launcher = await Launcher.start({ desktop, install });
    const renderedMs = await timeUntil(launcher.page, start, `$('#main-container').children().length > 0`, 60000);
    const readyMs = await timeUntil(launcher.page, start, READY, 60000);
    await launcher.stop();
    return { renderedMs, readyMs };
  } finally {
    install.remove();
  }
}

async function main() {
  // kelm-demo-versions makes two assets of --asset-size and one of a quarter of it.
  const assetSize = Math.floor((MB * 1024 * 1024) / 2.25);
  console.log(`publishing a ${MB} MB game…`);
  const studio = await Studio.start({ game: ['1.0.0'], assetSize });
  const desktop = await Desktop.start({ tray: true });
  try {
    const installs = [];
    for (let i = 0; i < RUNS; ++i) {
      const r = await freshInstall(studio, desktop);
      installs.push(r);
      console.log(`fresh install ${i + 1}: page ${r.pageMs} ms, aria2c ${r.ariaMs} ms`);
    }
    const starts = [];
    for (let i = 0; i < RUNS; ++i) {
      const r = await upToDateStart(studio, desktop);
      starts.push(r);
      console.log(`up-to-date start ${i + 1}: main container ${r.renderedMs} ms, Play enabled ${r.readyMs} ms`);
    }
    const page = median(installs.map((r) => r.pageMs));
    const aria = median(installs.map((r) => r.ariaMs));
    const rendered = median(starts.map((r) => r.renderedMs));
    const ready = median(starts.map((r) => r.readyMs));
    console.log(`fresh install of ${MB} MB: page ${page} ms / aria2c ${aria} ms = ${(page / aria).toFixed(2)}x (goal <= 1.1x)`);
    console.log(`up-to-date start: Play enabled ${ready} ms / main container ${rendered} ms = ${(ready / rendered).toFixed(2)}x (goal <= 1.1x)`);
  } finally {
    await desktop.stop();
    await studio.stop();
  }
}

main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
