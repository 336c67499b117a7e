'use strict';
// Kills the launcher (SIGKILL) at random moments of an update (downloads, opening a pre-loaded
// encrypted patch, patching, version writing, repairs) and checks that every next start recovers:
// the published files of the latest version, its version file, no temporary files, nothing
// changed outside the game root. The latest version was published ahead of its release and is
// released now: every install holds its encrypted patch as a pre-load left it, which the launcher
// opens with the portal's key after the plain update before it.
//
//   node tests/e2e/kill_points.js [POINTS]      (the test suite runs a smaller number)

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { sleep } = require('./harness');
const { Studio, tree } = require('./studio_kit');
const { installGame, gameTree, readVersion, temporaries, studioSession, READY } = require('./update_kit');

const VERSIONS = ['1.0.0', '1.1.0', '1.2.0'];
const LATEST = VERSIONS[VERSIONS.length - 1];
const PHASES = ['download', 'decrypt', 'patch', 'version', 'any'];
const PER_CHAIN = 5;
const RELEASE_PACK_SIZE = 16 * 1024 * 1024;

// What the page is doing: one of PHASES' names, 'ready', or 'other'.
const PHASE_PROBE = `(function () {
  var text = $('#progress-status').text();
  if (/Запись файла с версией/.test(text)) return 'version';
  if (/Открытие версии/.test(text)) return 'decrypt';
  if (/Применение патча|Запуск применения патча/.test(text)) return 'patch';
  if (CURRENT_TORRENT && CURRENT_TORRENT.downloading) return 'download';
  if (clientApp && !$('#play').prop('disabled')) return 'ready';
  return 'other';
})()`;

function snapshotOutside(root) {
  const parent = path.dirname(root);
  return fs.readdirSync(parent).filter((n) => /^\.~\d+-\d+\.part$|^Ember Hollow$|^Portal$|\.ftrm/.test(n)).sort();
}

// The latest version's encrypted patch, as published and as a pre-load puts it beside the game.
const PRELOADED = `Ember Hollow/patches/${VERSIONS[VERSIONS.length - 2]}-${LATEST}.zip.kenc`;

function resetInstall(root, studio) {
  fs.rmSync(path.join(root, 'Ember Hollow'), { recursive: true, force: true });
  for (const f of fs.readdirSync(path.join(root, 'Portal', 'data'))) {
    if (f.endsWith('.ftrm')) fs.rmSync(path.join(root, 'Portal', 'data', f));
  }
  installGame(root, studio, VERSIONS[0]);
  placePreloaded(root, studio);
}

function placePreloaded(root, studio) {
  const pair = `${VERSIONS[VERSIONS.length - 2]}-${LATEST}`;
  fs.mkdirSync(path.dirname(path.join(root, PRELOADED)), { recursive: true });
  fs.copyFileSync(path.join(studio.publishDir, 'kelm', 'patches', pair, PRELOADED), path.join(root, PRELOADED));
}

// Waits for `phase` (or any moment for 'any'), then a random delay, then SIGKILL. Returns the
// phase the page was last seen in.
async function killDuring(session, phase, rng) {
  const page = session.page;
  const deadline = Date.now() + 20000;
  let seen = 'other';
  if (phase === 'any') {
    await sleep(Math.floor(rng() * 3000));
    seen = await page.evaluate(PHASE_PROBE).catch(() => 'other');
  } else {
    for (;;) {
      seen = await page.evaluate(PHASE_PROBE).catch(() => 'other');
      if (seen === phase || seen === 'ready' || Date.now() > deadline) break;
      await sleep(phase === 'version' || phase === 'decrypt' ? 5 : 40);
    }
    const spans = { download: 400, patch: 150, decrypt: 200, version: 15 };
    if (seen === phase) await sleep(Math.floor(rng() * spans[phase]));
  }
  page.close();
  session.launcher.child.kill('SIGKILL');
  await session.launcher.exited;
  return seen;
}

async function runKills({ points = 20, seed = 1, assetSize = 768 * 1024, log = () => {} } = {}) {
  let state = seed >>> 0;
  const rng = () => { state = (state * 1664525 + 1013904223) >>> 0; return state / 2 ** 32; };
  const studio = await Studio.start({ game: VERSIONS.slice(0, -1), assetSize });
  studio.addGameVersions(VERSIONS);
  // A pack only the latest version brings: its patch takes long enough to open for kills to land
  // inside the decryption, not only before or after it.
  fs.writeFileSync(path.join(studio.releases, 'kelm', LATEST, 'Ember Hollow', 'assets', 'release_pack.bin'),
                   crypto.randomBytes(RELEASE_PACK_SIZE));
  await studio.publish({ releaseAt: Math.floor(Date.now() / 1000) - 1 });
  const publishedBefore = tree(studio.publishDir);
  const session = await studioSession(studio, { game: VERSIONS[0], prepare: (install) => placePreloaded(install.root, studio) });
  const result = { points: 0, recoveries: 0, failures: [], phases: {} };
  try {
    const root = session.install.root;
    const outside = snapshotOutside(root);
    let killed = 0;
    while (killed < points) {
      for (let k = 0; k < PER_CHAIN && killed < points; ++k, ++killed) {
        if (killed > 0) await session.startLauncher([], { ready: false });
        const phase = PHASES[killed % PHASES.length];
        const seen = await killDuring(session, phase, rng);
        result.phases[seen] = (result.phases[seen] || 0) + 1;
        result.points++;
        const halfOpen = temporaries(root).filter((f) => f.endsWith('.decrypting')).length;
        log(`kill ${killed + 1}: aimed at ${phase}, page was in ${seen}${halfOpen ? ', a file half decrypted' : ''}`);
        // An update that got to its end leaves nothing to interrupt: start the next point over.
        // The page settling anywhere short of the latest version is a failed recovery, which a
        // fresh install would hide.
        if (seen === 'ready') {
          if (readVersion(root) !== LATEST) {
            result.failures.push({ after: killed + 1, problems: [`the page settled at version ${readVersion(root)}`] });
            log(`kill ${killed + 1}: the page settled at version ${readVersion(root)}`);
          }
          resetInstall(root, studio);
        }
      }
      // The next start recovers by itself.
      await session.startLauncher([], { ready: false });
      try {
        await session.page.waitFor(READY, 120000);
        const problems = [];
        if (readVersion(root) !== LATEST) problems.push(`version ${readVersion(root)}`);
        const got = gameTree(root);
        const want = studio.gameFiles(LATEST);
        // Exactly the latest files: a file only older versions had is a leftover of a patch
        // whose removals never ran.
        for (const k of new Set([...Object.keys(got), ...Object.keys(want)])) {
          if (got[k] !== want[k]) problems.push(`${k}: ${got[k] || 'missing'} instead of ${want[k] || 'nothing'}`);
        }
        const temps = temporaries(root);
        if (temps.length) problems.push(`temporary files: ${temps.join(', ')}`);
        if (JSON.stringify(snapshotOutside(root)) !== JSON.stringify(outside)) problems.push('files outside the game root');
        if (JSON.stringify(tree(studio.publishDir)) !== JSON.stringify(publishedBefore)) problems.push('the publish folder changed');
        if (problems.length) result.failures.push({ after: killed, problems });
        else result.recoveries++;
        log(`recovery after ${killed} kills: ${problems.length ? problems.join('; ') : 'ok'}`);
      } catch (e) {
        result.failures.push({ after: killed, problems: [e.message] });
        log(`recovery after ${killed} kills failed: ${e.message}`);
        session.diagnose(`kill-recovery-${killed}`);
      }
      session.page.close();
      await session.launcher.stop();
      resetInstall(root, studio);
    }
  } finally {
    await session.stop();
    await studio.stop();
  }
  return result;
}

module.exports = { runKills };

if (require.main === module) {
  const points = Number(process.argv[2] || 200);
  const started = Date.now();
  runKills({ points, seed: Number(process.env.KELM_KILL_SEED || Date.now() % 100000), log: (l) => console.log(l) })
    .then((r) => {
      console.log(JSON.stringify({ ...r, seconds: Math.round((Date.now() - started) / 1000) }, null, 1));
      process.exit(r.failures.length ? 1 : 0);
    }, (e) => { console.error(e); process.exit(2); });
}
