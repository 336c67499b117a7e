'use strict';
// The launcher tells the desktop around it, over a session bus of the test's own: pop-ups reach
// the desktop's notification server (one written for the test) while the window is out of sight,
// unless the player turned that off in the settings; downloads, patches and file checks show
// their progress on the task-bar entry through the LauncherEntry signal, cleared when done.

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

test('notifications while hidden, none when turned off or in view; progress on the task bar', async (t) => {
  const studio = await Studio.start({ game: ['1.0.0', '1.1.0'], assetSize: 2048 * 1024 });
  // The first version check fails with the window in view: a pop-up, but no notification.
  await studio.stopPortal();
  const session = await studioSession(studio, { game: '1.0.0', desktop: { bus: true } });
  const notes = [];
  const entries = [];
  session.desktop.bus.service('desktop_services.py', (line) => {
    const record = JSON.parse(line);
    if (record.notify) notes.push(record.notify);
    if (record.launcher_entry) entries.push(record.launcher_entry);
  });
  try {
    await session.check(t.name, async () => {
      const { page, desktop } = session;
      await until('the notification server', () => desktop.bus.hasOwner('org.freedesktop.Notifications'), 10000, 100);
      await page.waitFor(`$('#fancy-message').is(':visible') && /Сервер временно недоступен/.test($('#fancy-message-text').text())`, 30000);
      const id = await session.windowId();
      const hidden = () => until('hidden in the tray', () => !desktop.geometry(id).mapped, 10000);

      // Hidden in the tray, the update the page then finds runs to its end: the player is told.
      await studio.startPortal();
      await page.evaluate('launcherApp.minimizeToTray(); clientApp.checkVersion()');
      await hidden();
      await page.waitFor(READY, 90000);
      assert.equal(readVersion(session.install.root), '1.1.0');
      const told = await until('the notification', () => notes.find((n) => /Загрузка файлов клиента успешно завершена/.test(n.body)), 10000);
      assert.equal(notes.length, 1, JSON.stringify(notes));
      assert.equal(told.summary, 'Ура!');
      assert.equal(told.app_name, 'KELM: Portal');
      assert.equal(told.app_icon, 'games.kelm.launcher');
      assert.equal(told.hints['desktop-entry'], 'games.kelm.launcher');
      assert.deepEqual(pageErrors(page.console), []);

      // The dock saw the download and the patch rise, each to its end, and the bar go away.
      const ours = entries.filter((e) => e.app_uri === APP_URI);
      assert.equal(ours.length, entries.length, 'every update names the desktop entry');
      const runs = progressRuns(ours);
      assert.ok(runs.length >= 1, JSON.stringify(ours));
      for (const run of runs) {
        assert.ok(run.every((p, i) => p >= 0 && p < 1 && (i === 0 || p >= run[i - 1])), `rising: ${run}`);
      }
      assert.ok(runs.some((run) => run.length > 1 && run[run.length - 1] > run[0]), JSON.stringify(runs));
      assert.equal(ours[ours.length - 1].properties['progress-visible'], false, 'cleared at the end');

      // At the next start, a file check that finishes while hidden is told; with the setting
      // off, the next is not.
      assert.equal((await session.quit()).code, 0);
      await session.startLauncher([], { ready: true });
      const again = session.page;
      const shownAgain = await session.windowId();
      const repairHidden = async () => {
        await until('shown', () => desktop.geometry(shownAgain).mapped, 10000);
        await again.evaluate(`$('#repair-client').trigger('click'); launcherApp.minimizeToTray()`);
        await until('hidden in the tray', () => !desktop.geometry(shownAgain).mapped, 10000);
        await again.waitFor(`/Проверка файлов успешно завершена/.test($('#fancy-message-text').text()) && ${READY}`, 60000);
      };
      await repairHidden();
      await until('the file check told', () => notes.length === 2, 10000);
      assert.match(notes[1].body, /^Проверка файлов успешно завершена\.$/);

      await session.trayChoice(3);  // opens the window and its settings
      await again.waitFor(`$('#settings-wrap').is(':visible') && $('#settings_notifications').prop('checked') === true`);
      await again.evaluate(`$('#settings_notifications').trigger('click'); $('#save-settings').trigger('click')`);
      assert.equal(JSON.parse(await again.evaluate(`localStorage.getItem('launcher_settings')`)).notifications, false);
      await repairHidden();
      // The pop-up is up; a notification would have been sent with it.
      await new Promise((resolve) => setTimeout(resolve, 1000));
      assert.equal(notes.length, 2, JSON.stringify(notes.slice(2)));
      assert.equal(entries[entries.length - 1].properties['progress-visible'], false);
      assert.deepEqual(pageErrors(again.console), []);
    });
  } finally {
    await session.stop();
    await studio.stop();
  }
});
