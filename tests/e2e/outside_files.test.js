'use strict';
// Everything the launcher keeps lives in its installation: a start, a download and a stop
// write nothing into the player's home (data, cache, configuration) or the temporary folder,
// and the browser engine's own files (its profile's preferences among them) are under
// Portal/data.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Studio } = require('./studio_kit');
const { studioSession, READY } = require('./update_kit');

// The graphics driver's shader cache: one for every OpenGL program of the user, kept by Mesa
// below the cache folder, and no file of the launcher's.
const DRIVER_CACHE = /^\.cache(\/mesa_shader_cache(\/.*)?)?$/;

// Every entry below `dir` (folders too), by its path relative to `dir`.
function entries(dir, { skip = /^$/ } = {}) {
  return fs.readdirSync(dir, { recursive: true }).map(String).filter((e) => !skip.test(e)).sort();
}

test('a start, a download and a stop write nothing outside the installation', async (t) => {
  const studio = await Studio.start({ game: ['1.0.0'] });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-e2e-home-'));
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-e2e-tmp-'));
  // The places a desktop program writes to, as a player's session has them.
  const env = {
    HOME: home, TMPDIR: tmp,
    XDG_DATA_HOME: path.join(home, '.local', 'share'), XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_CONFIG_HOME: path.join(home, '.config'), XDG_STATE_HOME: path.join(home, '.local', 'state'),
  };
  const session = await studioSession(studio, { env });
  try {
    await session.check(t.name, async () => {
      await session.page.waitFor(READY, 90000);
      // Local storage reaches the disk a moment after it is set.
      await new Promise((resolve) => setTimeout(resolve, 2500));
      assert.equal((await session.quit()).code, 0);
      assert.deepEqual({ home: entries(home, { skip: DRIVER_CACHE }), tmp: entries(tmp) }, { home: [], tmp: [] });
      const data = entries(path.join(session.install.portal, 'data'));
      assert.ok(data.includes('user_prefs.json'), `the profile's own files are in Portal/data: ${data}`);
    });
  } finally {
    await session.stop();
    await studio.stop();
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
