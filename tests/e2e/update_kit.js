'use strict';
// Helpers of the update tests: installations laid out from published releases, what an
// installation holds, and the processes it runs.

const fs = require('node:fs');
const path = require('node:path');
const { tree } = require('./studio_kit');
const { PageSession } = require('./portal_kit');

// An installed game version: its release files and its version file.
function installGame(root, studio, version) {
  fs.cpSync(path.join(studio.releases, 'kelm', version, 'Ember Hollow'), path.join(root, 'Ember Hollow'),
            { recursive: true });
  fs.writeFileSync(path.join(root, 'Ember Hollow', 'version.txt'), version);
}

// The game's files below the root as the published release lists them: the version file and
// the downloaded patch archives are the launcher's own.
function gameTree(root) {
  return tree(root, { skip: (r) => r === 'Portal' || r === 'Ember Hollow/version.txt' || r === 'Ember Hollow/patches' ||
                              !r.startsWith('Ember Hollow') });
}

function readVersion(root, file = 'Ember Hollow/version.txt') {
  try { return fs.readFileSync(path.join(root, file), 'utf8'); } catch (e) { return null; }
}

// Half-written files anywhere below `dir`: a writer's temporary names, partial resume files.
function temporaries(dir) {
  const found = [];
  const walk = (d) => {
    if (!fs.existsSync(d)) return;
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const full = path.join(d, e.name);
      if (e.isDirectory()) walk(full);
      else if (/^\.~\d+-\d+\.part$/.test(e.name) || e.name.endsWith('.tmp') || e.name.endsWith('.decrypting')) found.push(full);
    }
  };
  walk(dir);
  return found;
}

// Processes whose parent is `ppid`, with their command line and current directory.
function childrenOf(ppid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (parent !== ppid) continue;
      out.push({ pid: Number(name), cmdline: fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean),
                 cwd: fs.readlinkSync(`/proc/${name}/cwd`) });
    } catch (e) { /* gone meanwhile */ }
  }
  return out;
}

// Processes running the program file `exe` (after a replacement the kernel shows the new file).
function processesOf(exe) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/exe`) === exe) out.push(Number(name));
    } catch (e) { /* not ours or gone */ }
  }
  return out;
}

// A page session on a studio's portal, started with the given installation preparation.
async function studioSession(studio, { launcherVersion = '1', clientVersion = null, game = null, args = [], env = {},
                                      prepare = null, ready = false, desktop = {} } = {}) {
  return PageSession.start({
    portal: studio, versions: { launcherVersion, clientVersion }, args, ready, desktop,
    env: { KELM_DEMO_EXIT_AFTER_MS: '1500', ...env },
    prepare: (install) => {
      if (game) installGame(install.root, studio, game);
      if (prepare) prepare(install);
    },
  });
}

// The texts of every pop-up from now on: one may replace another within milliseconds (a file
// check's success, then the finished update's).
const recordPopups = (page) => page.evaluate(`(function () {
  window.__popups = [];
  var shown = showPopup;
  showPopup = function (title, text) { __popups.push(String(text)); return shown.apply(this, arguments); };
})()`);
const popupShown = (page, text, timeoutMs = 90000) =>
  page.waitFor(`window.__popups.indexOf(${JSON.stringify(text)}) >= 0`, timeoutMs);

const READY = `!!clientApp && !$('#play').prop('disabled') && $('#progress-status').text() === 'Клиент обновлен до последней версии.'`;

module.exports = { installGame, gameTree, readVersion, temporaries, childrenOf, processesOf, studioSession, recordPopups, popupShown, READY };
