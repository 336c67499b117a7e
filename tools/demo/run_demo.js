'use strict';
// The player's whole journey on loopback, started by scripts/run: publishes the demo game
// (1.0.0 as full data, 1.1.0 and 1.2.0 as patches) and a launcher update that replaces the
// launcher's own executable, starts opentracker and kelm-portal, lays out an installation in
// build/demo/ and starts the launcher on its page. Without a display it runs by itself under Xvfb,
// presses Play, publishes 1.3.0 and presses Play again, and saves a screenshot of each stage in
// build/demo/screens/. With a display the player drives it; Enter in this terminal publishes the
// next version. Everything it started is stopped at the end (or on Ctrl-C).

const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { Desktop, Page, freePort, until, sleep, LAUNCHER, BUILD } = require('../../tests/e2e/harness');
const { Studio } = require('../../tests/e2e/studio_kit');
const { processesOf } = require('../../tests/e2e/update_kit');

const DEMO = path.join(BUILD, 'demo');
const SCREENS = path.join(DEMO, 'screens');
const PAGE_URL = 'launcher://launcher_page/index.html';
const ASSET_SIZE = Number(process.env.KELM_DEMO_ASSET_SIZE || 8 * 1024 * 1024);
// So that the progress can be watched: the demo's downloads are capped (KiB/s), as a player
// may do in the settings window.
const RATE = process.env.KELM_DEMO_RATE || '1200';
const READY = `!!clientApp && !$('#play').prop('disabled') && $('#progress-status').text() === 'Клиент обновлен до последней версии.'`;

const interactive = !!process.env.DISPLAY && !process.env.KELM_DEMO_HEADLESS;
const say = (text) => console.log(`[demo] ${text}`);

async function main() {
  const cleanups = [];
  // One stop for everybody who asks (a signal, the end of the journey): each waits for all of it.
  let stopped = null;
  const stopAll = () => stopped || (stopped = stopEverything());
  const stopEverything = async () => {
    // The launcher first (it saves its download's resume data), then game clients a player
    // left running: they outlive the launcher by design.
    const ours = () => [...processesOf(path.join(DEMO, 'Portal', 'kelm-launcher')),
                        ...processesOf(path.join(DEMO, 'Ember Hollow', 'system', 'kelm.exe'))];
    for (const pid of ours()) {
      try { process.kill(pid, 'SIGTERM'); } catch (e) { /* gone */ }
    }
    await until('the launcher and the game ended', () => ours().length === 0, 5000, 100).catch(() => {});
    for (const pid of ours()) {
      try { process.kill(pid, 'SIGKILL'); } catch (e) { /* gone */ }
    }
    for (const c of cleanups.reverse()) await c().catch(() => {});
  };
  // A signal also ends the wait for the launcher (it is stopped first): the exit status says
  // how the demo ended, whoever gets there first.
  process.on('SIGINT', () => { exitCode = 130; stopAll().then(() => process.exit(exitCode)); });
  process.on('SIGTERM', () => { exitCode = 143; stopAll().then(() => process.exit(exitCode)); });

  try {
    say('publishing the demo game 1.0.0, 1.1.0, 1.2.0 and launcher versions 1 and 2 (a minute on two cores)');
    const studio = await Studio.start({
      game: ['1.0.0', '1.1.0', '1.2.0'], assetSize: ASSET_SIZE,
      launcher: { 1: { 'kelm-launcher': { copy: LAUNCHER } },
                  2: { 'kelm-launcher': { copy: LAUNCHER, append: '\nkelm-launcher 2\n' } } },
    });
    cleanups.push(() => studio.stop());
    say(`portal ${studio.url}, tracker ${studio.announce}, publish folder ${studio.publishDir}`);
    fs.writeFileSync(path.join(studio.publishDir, 'news.json'), JSON.stringify({ news: [
      { id: 1, icon: '', title: 'Ember Hollow 1.2 is out', display_date: '12.12.2026', text: '<p>New maps and a new tool.</p>',
        description: 'New maps and a new tool', author: 'Studio', author_link: '', comment_link: '', comment_count: 0 },
    ] }));

    fs.rmSync(DEMO, { recursive: true, force: true });
    fs.mkdirSync(path.join(DEMO, 'Portal'), { recursive: true });
    fs.mkdirSync(SCREENS, { recursive: true });
    const exe = path.join(DEMO, 'Portal', 'kelm-launcher');
    fs.copyFileSync(LAUNCHER, exe);
    fs.chmodSync(exe, 0o755);
    fs.copyFileSync(path.join(studio.releases, 'launcher', '1', 'Portal', 'release.txt'), path.join(DEMO, 'Portal', 'release.txt'));
    fs.writeFileSync(path.join(DEMO, 'Portal', 'version.txt'), '1');
    // The demo studio signs its releases; the installation trusts its key, as a player's does.
    fs.writeFileSync(path.join(DEMO, 'Portal', 'kelm.ini'),
                     `[url]\nstart=${PAGE_URL}\nportal=${studio.url}\n[trust]\nkeys=${studio.trustKey}\n`);
    say(`installation: ${DEMO} (launcher version 1, no game yet)`);

    let desktop = null;
    let env = { ...process.env };
    if (!interactive) {
      desktop = await Desktop.start({ tray: true });
      cleanups.push(() => desktop.stop());
      env = desktop.env({ KELM_DEMO_EXIT_AFTER_MS: '4000' });
    }
    const port = await freePort();
    const log = fs.openSync(path.join(DEMO, 'launcher.log'), 'a');
    const child = spawn(exe, [], { cwd: path.join(DEMO, 'Portal'), stdio: ['ignore', log, log],
                                   env: { ...env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` } });
    const shot = async (name) => {
      if (!desktop) return;
      const file = path.join(SCREENS, `${name}.png`);
      desktop.screenshot(file);
      say(`screenshot ${path.relative(process.cwd(), file)}`);
    };
    let page = await Page.connect(port, 60000);
    say('the launcher checks its own version and updates itself');
    await page.waitFor(`typeof launcher_app_settings !== 'undefined' && !!launcher_app_settings`, 30000);
    await page.evaluate(`(function () {
      var s = JSON.parse(localStorage.getItem('launcher_settings') || '{}');
      s.use_download_rate_limit = true; s.download_rate_limit = '${RATE}';
      localStorage.setItem('launcher_settings', JSON.stringify(s));
      launcher_app_settings.values.use_download_rate_limit = true;
      launcher_app_settings.values.download_rate_limit = '${RATE}';
    })()`);
    await page.waitFor(`$('#progress-status').text() === 'Лаунчер перезапускается...'`, 120000);
    await shot('1-launcher-updated-restarting');
    await until('the launcher restarted', () => child.exitCode !== null &&
      processesOf(exe).some((p) => p !== child.pid), 30000, 200);
    say('the launcher restarted into its new executable; the game installs');
    page = await Page.connect(port, 60000);
    await page.waitFor(`CURRENT_TORRENT && CURRENT_TORRENT.downloading && /Осталось/.test($('#status_right').text()) &&
                        /\\d/.test($('#status_right').text())`, 60000).catch(() => {});
    await sleep(4000);
    await shot('2-game-installing');
    await page.waitFor(READY, 300000);
    await shot('3-ready-to-play');
    say('Ember Hollow 1.2.0 is installed: Play is enabled');

    let next = 3;
    const publishNext = async () => {
      const versions = ['1.0.0', '1.1.0', '1.2.0'];
      for (let v = 3; v <= next; ++v) versions.push(`1.${v}.0`);
      say(`publishing ${versions[versions.length - 1]}`);
      studio.addGameVersions(versions);
      await studio.publish();
      ++next;
      say('published: Play now applies the patch first');
    };

    if (interactive) {
      say('play with the launcher; press Enter here to publish the next version, Ctrl-C to stop');
      const rl = readline.createInterface({ input: process.stdin });
      rl.on('line', () => { publishNext().catch((e) => say(e.message)); });
      await until('the launcher ends', () => processesOf(exe).length === 0, 24 * 3600 * 1000, 1000);
      rl.close();
      return;
    }

    await page.evaluate(`$('#play').trigger('click')`);
    await sleep(2500);
    await shot('4-playing-1.2.0');
    await page.waitFor(`clientApp.runClientsCount === 0 && !$('#play').prop('disabled')`, 30000);
    await publishNext();
    await shot('5-new-version-published');
    await page.evaluate(`$('#play').trigger('click')`);
    await page.waitFor(`/Применение патча|скачивание патча/.test($('#progress-status').text()) || clientApp.runClientsCount > 0`, 120000)
      .catch(() => {});
    await shot('6-updating-before-play');
    await page.waitFor('clientApp.runClientsCount > 0', 180000);
    await sleep(1500);
    await shot('7-playing-1.3.0');
    say('done: the launcher updated itself, installed the game, played it, patched it and played again');
  } finally {
    await stopAll();
  }
}

let exitCode = 0;
main().then(() => process.exit(exitCode), (e) => { console.error(e); process.exit(exitCode || 1); });
