'use strict';
// Start-up benchmark: the launcher on its own page against a minimal Qt WebEngine program showing
// the same page files (served over loopback HTTP, where the page runs on its mock launcher), in
// turns, on the same private desktop; a loopback stand-in portal answers both. Measures the time
// from start to the first window on screen (the launcher's splash), to the page's main container
// rendered on screen (its header), and the peak PSS of the program with its engine helper
// processes. Prints medians and the launcher/reference ratios.
//   node bench/startup.js [runs]      (build first; KELM_BUILD_DIR picks another build folder)

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Desktop, until, sleep, BUILD } = require('../tests/e2e/harness');
const { startPortal, upToDate, pageInstallation } = require('../tests/e2e/portal_kit');

const RUNS = Number(process.argv[2]) || 5;
// The header's panel colour at an empty spot of the header: the main container is rendered.
const COLOUR = [0x1d, 0x20, 0x27];
const PROBE = { x: 500, y: 28 };

function descendants(root) {
  const children = new Map();
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(pid));
    } catch (e) { /* gone */ }
  }
  const all = [root];
  for (let i = 0; i < all.length; ++i) all.push(...(children.get(all[i]) || []));
  return all;
}

function pssKiB(root) {
  let total = 0;
  for (const pid of descendants(root)) {
    try {
      const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m);
      if (m) total += Number(m[1]);
    } catch (e) { /* gone */ }
  }
  return total;
}

async function measure(desktop, program, args, cwd) {
  const started = Date.now();
  const child = spawn(program, args, { cwd, env: desktop.env(), stdio: 'ignore' });
  let peak = 0;
  const sampler = setInterval(() => { peak = Math.max(peak, pssKiB(child.pid)); }, 100);
  try {
    // Windows come and go (the splash, a frameless window made anew), so each probe looks them up.
    const onWindow = (probe) => () => {
      const ids = desktop.x(['search', '--onlyvisible', '--pid', String(child.pid)]);
      return ids && ids.split('\n').some((w) => {
        const g = desktop.geometry(w);
        if (!(g.width >= 900)) return false;
        const p = desktop.pixel(g.x + probe.x, g.y + probe.y);
        return p && probe.test(p);
      });
    };
    // The first frame on screen: anything but the empty (black) screen in the window's middle.
    await until('a painted window', onWindow({ x: 450, y: 300, test: (p) => p.some((v) => v > 0) }), 30000, 10);
    const windowMs = Date.now() - started;
    await until('the page on screen', onWindow({ ...PROBE, test: (p) => p.every((v, i) => Math.abs(v - COLOUR[i]) <= 3) }),
                30000, 10);
    const pageMs = Date.now() - started;
    await sleep(2000);  // let the engine settle; the sampler keeps the peak
    return { windowMs, pageMs, peakMiB: peak / 1024 };
  } finally {
    clearInterval(sampler);
    child.kill('SIGTERM');
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    await sleep(300);
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const portal = await startPortal(upToDate());
  const desktop = await Desktop.start({ tray: true });
  const install = pageInstallation(portal, { launcherVersion: '1', clientVersion: '1' });
  const minimal = path.join(BUILD, 'bench', 'minimal_browser');
  const results = { launcher: [], minimal: [] };
  try {
    for (let run = 0; run < RUNS; ++run) {
      results.launcher.push(await measure(desktop, install.exe, [], install.portal));
      results.minimal.push(await measure(desktop, minimal, [`${portal.url}/launcher_page/index.html`], install.portal));
      console.error(`run ${run + 1}/${RUNS}:`, JSON.stringify(results.launcher.at(-1)), JSON.stringify(results.minimal.at(-1)));
    }
  } finally {
    install.remove();
    await desktop.stop();
    await portal.close();
  }
  const rows = [['window on screen (ms)', 'windowMs'], ['page rendered (ms)', 'pageMs'], ['peak PSS (MiB)', 'peakMiB']];
  console.log(`${RUNS} runs each, medians:`);
  console.log('metric'.padEnd(24), 'launcher'.padStart(10), 'minimal'.padStart(10), 'ratio'.padStart(8));
  for (const [label, key] of rows) {
    const a = median(results.launcher.map((r) => r[key]));
    const b = median(results.minimal.map((r) => r[key]));
    console.log(label.padEnd(24), a.toFixed(0).padStart(10), b.toFixed(0).padStart(10), (a / b).toFixed(2).padStart(8));
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
