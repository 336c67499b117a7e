'use strict';
// The launcher tells the desktop around it, over a session bus of the test's own: downloads,
// patches and file checks show their progress on the task-bar entry through the LauncherEntry
// signal, as a dock written for the test reads it, cleared when done.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { until } = require('./harness');
const { Studio } = require('./studio_kit');
const { pageErrors } = require('./portal_kit');
const { studioSession, readVersion, READY } = require('./update_kit');

const APP_URI = 'application://games.kelm.launcher.desktop';

// The progress values the dock saw, split into runs that each end where the bar was hidden.
function progressRuns(entries) {
  const runs = [[]];
  for (const { properties } of entries) {
    if (properties['progress-visible']) runs[runs.length - 1].push(properties.progress);
    else runs.push([]);
  }
  return runs.filter((r) => r.length);
}

test('an update shows its progress on the task bar and clears it when done', async (t) => {
  const studio = await Studio.start({ game: ['1.0.0', '1.1.0'], assetSize: 2048 * 1024 });
  await studio.stopPortal();
  const session = await studioSession(studio, { game: '1.0.0', desktop: { bus: true } });
  const entries = [];
  session.desktop.bus.service('desktop_services.py', (line) => {
    const record = JSON.parse(line);
    if (record.launcher_entry) entries.push(record.launcher_entry);
  });
  try {
    await session.check(t.name, async () => {
      const { page, desktop } = session;
      await until('the dock', () => desktop.bus.hasOwner('org.freedesktop.Notifications'), 10000, 100);
      await page.waitFor(`$('#fancy-message').is(':visible') && /Сервер временно недоступен/.test($('#fancy-message-text').text())`, 30000);

      await studio.startPortal();
      await page.evaluate('clientApp.checkVersion()');
      await page.waitFor(READY, 90000);
      assert.equal(readVersion(session.install.root), '1.1.0');

      // The dock saw the download and the patch rise, each to its end, and the bar go away.
      const ours = entries.filter((e) => e.app_uri === APP_URI);
      assert.equal(ours.length, entries.length, 'every update names the desktop entry');
      const runs = progressRuns(ours);
      for (const run of runs) {
        assert.ok(run.every((p, i) => p >= 0 && p < 1 && (i === 0 || p >= run[i - 1])), `rising: ${run}`);
      }
      assert.ok(runs.some((run) => run.length > 1 && run[run.length - 1] > run[0]), JSON.stringify(runs));
      assert.equal(ours[ours.length - 1].properties['progress-visible'], false, 'cleared at the end');
      assert.deepEqual(pageErrors(page.console), []);
    });
  } finally {
    await session.stop();
    await studio.stop();
  }
});
