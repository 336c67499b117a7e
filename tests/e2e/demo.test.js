'use strict';
// The README's first command, tools/demo/run_demo.js, both ways: without a display it plays the
// whole journey by itself and saves its screenshots; with one it waits for the player, Enter in
// its terminal publishes the next version and Ctrl-C stops everything it started.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Desktop, until, BUILD } = require('./harness');
const { processesOf } = require('./update_kit');

const DEMO_SCRIPT = path.resolve(__dirname, '..', '..', 'tools', 'demo', 'run_demo.js');
const DEMO = path.join(BUILD, 'demo');
const LAUNCHER_COPY = path.join(DEMO, 'Portal', 'kelm-launcher');
const CLIENT = path.join(DEMO, 'Ember Hollow', 'system', 'kelm.exe');

// The demo with small assets and no rate cap, its output collected line by line.
function startDemo(env) {
  const child = spawn(process.execPath, [DEMO_SCRIPT], {
    env: { ...env, KELM_DEMO_ASSET_SIZE: String(256 * 1024), KELM_DEMO_RATE: '100000',
           ...(process.getuid() === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {}) },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const demo = { child, output: '', exited: null };
  child.stdout.on('data', (d) => { demo.output += d; });
  child.stderr.on('data', (d) => { demo.output += d; });
  demo.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  return demo;
}

function studioFolder(output) {
  const m = /publish folder (\S+)/.exec(output);
  return m ? path.dirname(m[1]) : null;
}

// Processes whose command line names `dir` (the studio's tracker and portal take their folders
// as arguments).
function processesNaming(dir) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').includes(dir)) out.push(Number(name));
    } catch (e) { /* gone */ }
  }
  return out;
}

async function finished(demo, ms) {
  const timer = setTimeout(() => demo.child.kill('SIGKILL'), ms);
  const code = await demo.exited;
  clearTimeout(timer);
  return code;
}

test('without a display the demo plays the whole journey by itself and saves each stage', { timeout: 420000 }, async () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.KELM_DEMO_HEADLESS;
  const demo = startDemo(env);
  const code = await finished(demo, 400000);
  assert.equal(code, 0, demo.output);
  assert.match(demo.output, /done: the launcher updated itself, installed the game, played it, patched it and played again/);
  const screens = fs.readdirSync(path.join(DEMO, 'screens')).sort();
  assert.deepEqual(screens, ['1-launcher-updated-restarting.png', '2-game-installing.png', '3-ready-to-play.png',
                             '4-playing-1.2.0.png', '5-new-version-published.png', '6-updating-before-play.png',
                             '7-playing-1.3.0.png']);
  assert.equal(fs.readFileSync(path.join(DEMO, 'Ember Hollow', 'version.txt'), 'utf8').trim(), '1.3.0');
  assert.deepEqual(processesOf(LAUNCHER_COPY), [], 'the launcher stopped');
  assert.deepEqual(processesOf(CLIENT), [], 'the game stopped');
  const studio = studioFolder(demo.output);
  assert.ok(studio && !fs.existsSync(studio), 'the studio folder removed');
});

test('with a display the player drives: Enter publishes the next version, Ctrl-C stops everything', { timeout: 420000 }, async () => {
  const desktop = await Desktop.start({ tray: true });
  let demo = null;
  try {
    const env = desktop.env();
    delete env.KELM_DEMO_HEADLESS;
    demo = startDemo(env);
    await until('the prompt', () => /press Enter here to publish the next version/.test(demo.output), 300000, 500)
      .catch((e) => { throw new Error(`${e.message}\n${demo.output}`); });
    const studio = studioFolder(demo.output);
    assert.deepEqual(processesOf(LAUNCHER_COPY).length, 1, 'the launcher runs for the player');

    demo.child.stdin.write('\n');
    await until('published', () => /published: Play now applies the patch first/.test(demo.output), 120000, 200);
    assert.ok(fs.existsSync(path.join(studio, 'publish', 'kelm', 'kelm-1.3.0.torrent')), demo.output);

    demo.child.kill('SIGINT');
    assert.equal(await finished(demo, 30000), 130, demo.output);
    assert.deepEqual(processesOf(LAUNCHER_COPY), [], 'the launcher stopped');
    assert.deepEqual(processesOf(CLIENT), [], 'the game stopped');
    assert.deepEqual(processesNaming(studio), [], 'tracker and portal stopped');
    assert.ok(!fs.existsSync(studio), 'the studio folder removed');
  } finally {
    if (demo && demo.child.exitCode === null) demo.child.kill('SIGKILL');
    await desktop.stop();
  }
});
