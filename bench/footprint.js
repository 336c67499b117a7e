'use strict';
// What the launcher costs while it sits beside a game: CPU (percent of one core, the launcher and
// its engine helper processes together; a game client and its watcher's children not counted) and
// PSS, each averaged over a while, in three states:
//
//   shown   the window on screen, the game up to date, nothing to do (news slider running);
//   hidden  the window in the tray;
//   playing the window in the tray and a game client running (started by Play).
//
// The reference, measured in the same run: build/bench/minimal_browser, the least a Qt WebEngine
// program does to show a page, showing a static page (a picture and some text) over loopback
// HTTP, shown and then hidden. Goals: playing at most 0.2 % of a core and 150 MiB PSS, shown at
// most 0.5 %.
//
//   tests/support/netns node bench/footprint.js [--seconds 60] [--runs 3] [--threads]
//
// --seconds: how long each state is averaged over; --threads: where the launcher's CPU went,
// thread by thread (process type / thread name). KELM_BUILD_DIR picks another build folder.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Desktop, Launcher, Page, until, sleep, httpServer, BUILD } = require('../tests/e2e/harness');
const { startPortal, upToDate, pageInstallation } = require('../tests/e2e/portal_kit');

const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : def;
};
const SECONDS = arg('seconds', 60);
const RUNS = arg('runs', 1);
const THREADS = process.argv.includes('--threads');
const SETTLE_MS = 5000;  // after a change of state, before measuring
const GOALS = { shown: { cpu: 0.5 }, hidden: {}, playing: { cpu: 0.2, pss: 150 } };

// A game client that does nothing until it is ended; it tells its process id.
const GAME = `#!/bin/sh
echo $$ > "$(dirname "$0")/game.pid"
exec sleep 86400
`;

const readText = (file) => { try { return fs.readFileSync(file, 'utf8'); } catch (e) { return null; } };

function processes() {
  const all = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = readText(`/proc/${name}/stat`);
    if (!stat) continue;
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    const cmdline = (readText(`/proc/${name}/cmdline`) || '').split('\0');
    all.set(Number(name), { pid: Number(name), ppid, cmdline });
  }
  return all;
}

// The program's processes: `root` and its descendants, but nothing below a client watcher (the
// game's processes are the game's, not the launcher's).
function programProcesses(root) {
  const all = processes();
  const children = new Map();
  for (const p of all.values()) {
    if (!children.has(p.ppid)) children.set(p.ppid, []);
    children.get(p.ppid).push(p);
  }
  const found = [];
  const walk = (pid) => {
    const p = all.get(pid);
    if (!p) return;
    found.push(p);
    if (p.cmdline.includes('--kelm-client-watcher')) return;
    for (const child of children.get(pid) || []) walk(child.pid);
  };
  walk(root);
  return found;
}

// A short name for a process: the engine helper's type, or the program's name.
function kindOf(p) {
  const type = p.cmdline.find((a) => a.startsWith('--type='));
  if (type) return type.slice('--type='.length);
  if (p.cmdline.includes('--kelm-client-watcher')) return 'client-watcher';
  return path.basename(p.cmdline[0] || '?');
}

// Nanoseconds each thread of the program's processes has run, by "kind/thread name".
function threadTimes(root) {
  const times = new Map();
  for (const p of programProcesses(root)) {
    let tids = [];
    try { tids = fs.readdirSync(`/proc/${p.pid}/task`); } catch (e) { continue; }
    for (const tid of tids) {
      const sched = readText(`/proc/${p.pid}/task/${tid}/schedstat`);
      if (!sched) continue;
      const comm = (readText(`/proc/${p.pid}/task/${tid}/comm`) || '?').trim();
      times.set(Number(tid), { ns: Number(sched.split(' ')[0]), name: `${kindOf(p)}/${comm}` });
    }
  }
  return times;
}

// PSS of the program's processes together, and by process kind.
function pssKiB(root) {
  let total = 0;
  const byKind = {};
  for (const p of programProcesses(root)) {
    const m = (readText(`/proc/${p.pid}/smaps_rollup`) || '').match(/^Pss:\s+(\d+)/m);
    if (!m) continue;
    total += Number(m[1]);
    byKind[kindOf(p)] = (byKind[kindOf(p)] || 0) + Number(m[1]);
  }
  return { total, byKind };
}

// Averages CPU and PSS of `root`'s program over `seconds`. Threads are read every second: one
// that starts meanwhile counts from its start, one that ends loses at most its last second.
async function measure(root, seconds) {
  const byName = new Map();
  let last = threadTimes(root);
  let lastPss = pssKiB(root);
  const pss = [lastPss.total];
  const start = process.hrtime.bigint();
  for (let s = 1; s <= seconds; ++s) {
    await sleep(Math.max(0, s * 1000 - Number((process.hrtime.bigint() - start) / 1000000n)));
    const now = threadTimes(root);
    for (const [tid, t] of now) {
      const before = last.get(tid);
      const delta = before ? t.ns - before.ns : t.ns;
      if (delta > 0) byName.set(t.name, (byName.get(t.name) || 0) + delta);
    }
    last = now;
    if (s % 5 === 0) {
      lastPss = pssKiB(root);
      pss.push(lastPss.total);
    }
  }
  const elapsedNs = Number(process.hrtime.bigint() - start);
  let busy = 0;
  for (const ns of byName.values()) busy += ns;
  const threads = [...byName].sort((a, b) => b[1] - a[1])
    .map(([name, ns]) => ({ name, percent: (ns / elapsedNs) * 100 }));
  return { cpu: (busy / elapsedNs) * 100, pss: pss.reduce((a, b) => a + b, 0) / pss.length / 1024, threads,
           pssByKind: lastPss.byKind };
}

// The page's state over a fresh DevTools connection, closed again so that it costs nothing while
// measuring.
async function withPage(launcher, body) {
  const page = await Page.connect(launcher.port);
  try {
    return await body(page);
  } finally {
    page.close();
  }
}

async function measureLauncher(portal, desktop) {
  const install = pageInstallation(portal, { launcherVersion: '1', clientVersion: '1.0.0' });
  const system = path.join(install.root, 'Ember Hollow', 'system');
  fs.mkdirSync(system, { recursive: true });
  fs.writeFileSync(path.join(system, 'kelm.exe'), GAME, { mode: 0o755 });
  const launcher = await Launcher.start({ desktop, install });
  const result = {};
  try {
    await launcher.page.waitFor(`!!clientApp && !$('#play').prop('disabled') && launcherApp.newsLoaded`, 30000);
    launcher.page.close();
    await sleep(SETTLE_MS);
    result.shown = await measure(launcher.child.pid, SECONDS);

    await withPage(launcher, (page) => page.evaluate('launcherApp.minimizeToTray()'));
    const window = desktop.x(['search', '--name', '^KELM: Portal$']).split('\n')[0];
    await until('the window hidden', () => !desktop.geometry(window).mapped, 10000);
    await sleep(SETTLE_MS);
    result.hidden = await measure(launcher.child.pid, SECONDS);

    // Play from the tray menu, as a player would with the window hidden.
    await withPage(launcher, async (page) => {
      await page.evaluate('launcher.wnd.on_notify_icon_menu(0)');
      await page.waitFor('clientApp.runClientsCount === 1 && !clientApp._playTimer', 20000);
    });
    await sleep(SETTLE_MS);
    result.playing = await measure(launcher.child.pid, SECONDS);

    // The game's end is seen while the window is hidden.
    const game = Number(fs.readFileSync(path.join(system, 'game.pid'), 'utf8'));
    process.kill(game, 'SIGTERM');
    await withPage(launcher, (page) => page.waitFor(`clientApp.runClientsCount === 0 && !$('#play').prop('disabled')`, 10000));
  } finally {
    await launcher.stop();
    const pidFile = path.join(system, 'game.pid');
    if (fs.existsSync(pidFile)) try { process.kill(Number(fs.readFileSync(pidFile, 'utf8')), 'SIGKILL'); } catch (e) { /* gone */ }
    install.remove();
  }
  return result;
}

// A static page: the launcher's slide picture and some text.
async function staticSite() {
  const picture = fs.readFileSync(path.join(__dirname, '..', 'resources', 'launcher_page', 'images', 'slides', 'img_01.jpg'));
  const html = `<!DOCTYPE html><html><head><meta charset="utf-8"><title>static</title>
<style>body { margin: 0; background: #14161b; color: #ece7df; font: 14px sans-serif; }
img { display: block; width: 900px; height: 460px; object-fit: cover; } p { margin: 16px; }</style></head>
<body><img src="/picture.jpg" alt=""><p>Ember Hollow 1.0.0 is up to date.</p><p>News, settings and Play.</p></body></html>`;
  return httpServer((req, res) => {
    if (req.url === '/picture.jpg') {
      res.writeHead(200, { 'Content-Type': 'image/jpeg' });
      res.end(picture);
    } else {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(html);
    }
  });
}

async function measureReference(site, desktop) {
  const child = spawn(path.join(BUILD, 'bench', 'minimal_browser'), [`${site.url}/`],
                      { env: desktop.env(), stdio: ['pipe', 'ignore', 'ignore'] });
  const result = {};
  try {
    await until('the reference window', () => desktop.x(['search', '--onlyvisible', '--pid', String(child.pid)]), 30000, 100);
    await sleep(SETTLE_MS);
    result.shown = await measure(child.pid, SECONDS);
    child.stdin.write('hide\n');
    await sleep(SETTLE_MS);
    result.hidden = await measure(child.pid, SECONDS);
    result.playing = result.hidden;  // nothing of the reference knows of games
  } finally {
    child.kill('SIGTERM');
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
  }
  return result;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : 'n/a');

function printTable(title, launcher, reference) {
  console.log(title);
  console.log(`${'state'.padEnd(9)} ${'CPU %'.padStart(7)} ${'ref %'.padStart(7)} ${'ratio'.padStart(6)}` +
              ` ${'PSS MiB'.padStart(8)} ${'ref MiB'.padStart(8)} ${'ratio'.padStart(6)}  goal`);
  for (const state of ['shown', 'hidden', 'playing']) {
    const l = launcher[state];
    const r = reference[state];
    const goal = GOALS[state];
    const goals = [];
    if (goal.cpu !== undefined) goals.push(`CPU <= ${goal.cpu} % ${l.cpu <= goal.cpu ? 'met' : 'NOT met'}`);
    if (goal.pss !== undefined) goals.push(`PSS <= ${goal.pss} MiB ${l.pss <= goal.pss ? 'met' : 'NOT met'}`);
    console.log(`${state.padEnd(9)} ${l.cpu.toFixed(3).padStart(7)} ${r.cpu.toFixed(3).padStart(7)} ${ratio(l.cpu, r.cpu).padStart(6)}` +
                ` ${l.pss.toFixed(0).padStart(8)} ${r.pss.toFixed(0).padStart(8)} ${ratio(l.pss, r.pss).padStart(6)}  ${goals.join(', ')}`);
  }
}

async function main() {
  const portal = await startPortal(upToDate());
  const site = await staticSite();
  const desktop = await Desktop.start({ tray: true });
  const runs = [];
  try {
    for (let run = 1; run <= RUNS; ++run) {
      const launcher = await measureLauncher(portal, desktop);
      const reference = await measureReference(site, desktop);
      runs.push({ launcher, reference });
      printTable(`run ${run}/${RUNS}, ${SECONDS} s per state:`, launcher, reference);
      if (THREADS) {
        for (const state of ['shown', 'hidden', 'playing']) {
          console.log(`  launcher ${state}, busiest threads (% of a core):`);
          for (const t of launcher[state].threads.slice(0, 12)) console.log(`    ${t.percent.toFixed(3).padStart(7)}  ${t.name}`);
          const kinds = Object.entries(launcher[state].pssByKind).map(([k, kib]) => `${k} ${(kib / 1024).toFixed(0)}`);
          console.log(`  launcher ${state}, PSS by process (MiB, at the end): ${kinds.join(', ')}`);
        }
      }
    }
  } finally {
    await desktop.stop();
    await site.close();
    await portal.close();
  }
  if (RUNS > 1) {
    const pick = (side, state, key) => median(runs.map((r) => r[side][state][key]));
    const summary = (side) => Object.fromEntries(['shown', 'hidden', 'playing'].map((state) =>
      [state, { cpu: pick(side, state, 'cpu'), pss: pick(side, state, 'pss') }]));
    printTable(`medians of ${RUNS} runs:`, summary('launcher'), summary('reference'));
  }
}

main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
