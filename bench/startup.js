'use strict';
// Start-up benchmark: the launcher against a minimal Qt WebEngine program showing the same page,
// in turns, on the same private desktop. Measures the time from start to the first window on
// screen (the launcher's splash), to the page painted on screen, and the peak PSS of the program
// with its engine helper processes. Prints medians and the launcher/reference ratios.
//   node bench/startup.js [runs]      (build first; KELM_BUILD_DIR picks another build folder)

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Desktop, Installation, httpServer, until, sleep, BUILD } = require('../tests/e2e/harness');

const RUNS = Number(process.argv[2]) || 5;
const COLOUR = [30, 144, 255];
const PAGE = `<html><head><title>bench</title></head><body style="margin:0;background:rgb(${COLOUR})">` +
             '<h1 style="color:white;font-family:sans-serif;margin:40px">KELM</h1></body></html>';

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
    const id = await until('a window', () => {
      const ids = desktop.x(['search', '--onlyvisible', '--pid', String(child.pid)]);
      return ids && ids.split('\n').find((w) => desktop.geometry(w).width >= 900);
    }, 30000, 10);
    const g = desktop.geometry(id);
    // The first frame on screen: anything but the empty (black) screen in the window's middle.
    await until('a painted window', () => desktop.pixel(g.x + 450, g.y + 300).some((v) => v > 0), 30000, 10);
    const windowMs = Date.now() - started;
    await until('the page on screen', () => {
      const p = desktop.pixel(g.x + 450, g.y + 300);
      return p.every((v, i) => Math.abs(v - COLOUR[i]) <= 8);
    }, 30000, 10);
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
  const server = await httpServer((req, res) => { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end(PAGE); });
  const desktop = await Desktop.start();
  const install = new Installation();
  const minimal = path.join(BUILD, 'bench', 'minimal_browser');
  const results = { launcher: [], minimal: [] };
  try {
    for (let run = 0; run < RUNS; ++run) {
      results.launcher.push(await measure(desktop, install.exe, [`--url=${server.url}/`], install.portal));
      results.minimal.push(await measure(desktop, minimal, [`${server.url}/`], install.portal));
      console.error(`run ${run + 1}/${RUNS}:`, JSON.stringify(results.launcher.at(-1)), JSON.stringify(results.minimal.at(-1)));
    }
  } finally {
    install.remove();
    await desktop.stop();
    await server.close();
  }
  const rows = [['window on screen (ms)', 'windowMs'], ['page on screen (ms)', 'pageMs'], ['peak PSS (MiB)', 'peakMiB']];
  console.log(`${RUNS} runs each, medians:`);
  console.log('metric'.padEnd(24), 'launcher'.padStart(10), 'minimal'.padStart(10), 'ratio'.padStart(8));
  for (const [label, key] of rows) {
    const a = median(results.launcher.map((r) => r[key]));
    const b = median(results.minimal.map((r) => r[key]));
    console.log(label.padEnd(24), a.toFixed(0).padStart(10), b.toFixed(0).padStart(10), (a / b).toFixed(2).padStart(8));
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
