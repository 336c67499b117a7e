'use strict';
// The settings window and store of the launcher page, typed into from the keyboard; stored values
// that are broken or partial; closing for real with a confirmation, stopping a download first.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { until } = require('./harness');
const { PageSession, startPortal, upToDate, pageErrors } = require('./portal_kit');

async function typeText(page, text) {
  for (const ch of text) {
    await page.send('Input.dispatchKeyEvent', { type: 'keyDown', text: ch, key: ch, unmodifiedText: ch });
    await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: ch });
  }
}

async function pressKey(page, key, code = key, keyCode = 0) {
  await page.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key, code, windowsVirtualKeyCode: keyCode });
  await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key, code, windowsVirtualKeyCode: keyCode });
}

test('settings window, store and closing for real', async (t) => {
  const portal = await startPortal(upToDate());
  const session = await PageSession.start({ portal });
  const ev = (expr) => session.page.evaluate(expr);
  const buttons = () => ev(`[$('#save-settings').prop('disabled'), $('#reset-settings').prop('disabled')]`);
  const retype = async (id, value) => {
    await ev(`$('#${id}').trigger('focus').select()`);
    await pressKey(session.page, 'Backspace', 'Backspace', 8);
    await typeText(session.page, value);
  };
  try {
    await t.test('digits only, dirty state, reset and Escape', () => session.check('dirty', async () => {
      await ev(`$('#settings_btn').trigger('click')`);
      await ev(`$('#settings').trigger('click')`);
      assert.equal(await ev(`$('#settings-wrap').is(':visible')`), true);
      assert.deepEqual(await buttons(), [true, true], 'clean at first');
      assert.deepEqual(await ev(`$('.settings-data').map(function () {
        return this.id + '=' + (this.type === 'checkbox' ? this.checked : this.value) + (this.disabled ? ' off' : ''); }).get()`),
      ['settings_run_and_go_tray=true', 'settings_notifications=true', 'settings_use_download_rate_limit=false', 'settings_download_rate_limit=100 off',
       'settings_use_upload_rate_limit=false', 'settings_upload_rate_limit=50 off',
       'settings_game_yield=true', 'settings_game_download_rate_limit=512', 'settings_seed=false',
       'settings_use_tcp_port=false', 'settings_tcp_port=56300 off', 'settings_connections_limit=200']);

      await retype('settings_connections_limit', '12a4');
      assert.equal(await ev(`$('#settings_connections_limit').val()`), '124');
      assert.deepEqual(await buttons(), [false, false], 'dirty');
      await retype('settings_connections_limit', '200');
      assert.deepEqual(await buttons(), [true, true], 'back to the saved value: clean again');

      await ev(`$('#settings_use_download_rate_limit').trigger('click')`);
      assert.equal(await ev(`$('#settings_download_rate_limit').prop('disabled')`), false, 'the line\'s field follows its box');
      assert.deepEqual(await buttons(), [false, false]);
      await ev(`$('#reset-settings').trigger('click')`);
      assert.equal(await ev(`$('#settings_use_download_rate_limit').prop('checked')`), false);
      assert.equal(await ev(`$('#settings_download_rate_limit').prop('disabled')`), true);
      assert.deepEqual(await buttons(), [true, true]);

      await ev(`$('#settings_seed').trigger('focus')`);
      await pressKey(session.page, 'Escape', 'Escape', 27);
      assert.equal(await ev(`$('#settings-wrap').is(':visible')`), false, 'Escape closes the window');
      assert.equal(await ev(`localStorage.getItem('launcher_settings')`), null, 'nothing stored');
    }));

    await t.test('a port of 80, too many connections or no speed while playing store nothing; good values are stored', () =>
      session.check('validate', async () => {
        await session.trayChoice(3);  // the tray's settings entry
        assert.equal(await ev(`$('#settings-wrap').is(':visible')`), true);
        await ev(`$('#settings_use_tcp_port').trigger('click')`);
        await retype('settings_tcp_port', '80');
        await ev(`$('#save-settings').trigger('click')`);
        assert.equal(await ev(`$('#fancy-message-text').text()`), 'Неверный номер порта.');
        assert.match(await ev(`$('#fancy-message-details').text()`), /Действующие номера портов: 1024-65535\./);
        assert.equal(await ev(`document.activeElement.id`), 'settings_tcp_port');
        assert.equal(await ev(`localStorage.getItem('launcher_settings')`), null);
        assert.equal(await ev(`launcher_app_settings.get('tcp_port')`), '56300');

        await retype('settings_tcp_port', '60000');
        await retype('settings_connections_limit', '2000');
        await ev(`$('#save-settings').trigger('click')`);
        assert.equal(await ev(`$('#fancy-message-text').text()`), 'Неверное значение количества соединений.');
        assert.equal(await ev(`localStorage.getItem('launcher_settings')`), null);

        await retype('settings_connections_limit', '300');
        for (const limit of ['0', '1048577']) {
          await retype('settings_game_download_rate_limit', limit);
          await ev(`$('#save-settings').trigger('click')`);
          assert.equal(await ev(`$('#fancy-message-text').text()`), 'Неверное значение ограничения скорости во время игры.', limit);
          assert.match(await ev(`$('#fancy-message-details').text()`), /Допустимое значение от 1 до 1048576 КБайт\/сек\./);
          assert.equal(await ev(`document.activeElement.id`), 'settings_game_download_rate_limit');
          assert.equal(await ev(`localStorage.getItem('launcher_settings')`), null);
        }
        await retype('settings_game_download_rate_limit', '256');

        // The save hook hands the settings to the torrent of the moment and starts seeding.
        await ev(`window.__hook = []; CURRENT_TORRENT = { seeding: false,
          applySettings: function (s) { __hook.push('apply ' + s.get('tcp_port')); },
          isDownloading: function () { return false; }, download: function () { __hook.push('seed'); },
          stop: function () { __hook.push('stop'); } }`);
        await retype('settings_connections_limit', '300');
        await ev(`$('#settings_seed').trigger('click')`);
        await ev(`$('#save-settings').trigger('click')`);
        assert.equal(await ev(`$('#settings-wrap').is(':visible')`), false, 'saving closes the window');
        const stored = JSON.parse(await ev(`localStorage.getItem('launcher_settings')`));
        assert.equal(stored.tcp_port, '60000');
        assert.equal(stored.use_tcp_port, true);
        assert.equal(stored.connections_limit, '300');
        assert.equal(stored.seed, true);
        assert.equal(stored.game_yield, true);
        assert.equal(stored.game_download_rate_limit, '256');
        assert.equal(stored.close_tray, true);
        assert.deepEqual(await ev('__hook'), ['apply 60000', 'seed']);
        assert.deepEqual(await buttons(), [true, true]);
        await ev('CURRENT_TORRENT = null');
      }));

    await t.test('broken or partial stored settings give the defaults for what is missing', () =>
      session.check('stored', async () => {
        for (const [stored, want] of [
          ['{broken', { tcp_port: '56300', close_tray: true, seed: false }],
          ['[1,2]', { tcp_port: '56300', close_tray: true, seed: false }],
          ['{"tcp_port": "60001", "seed": true}', { tcp_port: '60001', close_tray: true, seed: true }],
        ]) {
          await ev(`window.__old = true; localStorage.setItem('launcher_settings', ${JSON.stringify(stored)}); location.reload()`);
          await session.page.waitFor(`!window.__old && document.readyState === 'complete' && !!window.launcher_app_settings &&
                                      !!window.clientApp && !$('#play').prop('disabled')`, 20000);
          assert.deepEqual(await ev(`({tcp_port: launcher_app_settings.get('tcp_port'),
            close_tray: launcher_app_settings.get('close_tray'), seed: launcher_app_settings.get('seed')})`), want, stored);
          assert.equal(await ev(`$('#settings_tcp_port').val()`), want.tcp_port);
        }
        assert.deepEqual(pageErrors(session.page.console), []);
      }));

    await t.test('the pause entry shows only while the torrent of the moment downloads', () =>
      session.check('pause-entry', async () => {
        const shown = `$('#pause-drop').css('display') !== 'none'`;
        assert.equal(await ev(shown), false, 'hidden at first');
        await ev(`CURRENT_TORRENT = { downloading: true }`);
        await session.page.waitFor(shown, 2000);
        await ev(`CURRENT_TORRENT.downloading = false`);
        await session.page.waitFor(`!(${shown})`, 2000);
        await ev(`CURRENT_TORRENT = null`);
      }));

    await t.test('the settings window shows every line without a scrollbar in both languages', () =>
      session.check('fits', async () => {
        for (const lang of ['ru', 'en']) {
          await ev(`window.__old = true; localStorage.setItem('LAUNCHER_LANG', '${lang}'); location.reload()`);
          await session.page.waitFor(`!window.__old && document.readyState === 'complete' && !!window.clientApp`, 20000);
          await ev(`$('#settings').trigger('click')`);
          const box = await ev(`(function () {
            var body = $('.settings-body')[0], win = $('.settings-window')[0].getBoundingClientRect();
            var wrapped = $('.settings-line label').filter(function () {
              return this.getBoundingClientRect().height > 1.5 * parseFloat(getComputedStyle(this).lineHeight);
            }).length;
            return { scroll: body.scrollHeight, client: body.clientHeight, top: win.top, bottom: win.bottom, wrapped: wrapped };
          })()`);
          assert.ok(box.scroll <= box.client, `${lang}: the body's ${box.scroll} px fit its ${box.client} px`);
          assert.ok(box.top >= 0 && box.bottom <= 600, `${lang}: the window within the page (${box.top}..${box.bottom})`);
          if (lang === 'ru') assert.ok(box.wrapped >= 1, 'the long Russian label wraps (the case that scrolled)');
          await ev(`$('#close-settings').trigger('click')`);
        }
        await ev(`window.__old = true; localStorage.setItem('LAUNCHER_LANG', 'ru'); location.reload()`);
        await session.page.waitFor(`!window.__old && document.readyState === 'complete' && !!window.clientApp`, 20000);
      }));

    await t.test('closing for real asks first, stops the download, then quits with 0', () =>
      session.check('confirm', async () => {
        await ev(`window.__old = true; localStorage.setItem('launcher_settings', JSON.stringify({close_confirm: true, close_tray: false}));
          location.reload()`);
        await session.page.waitFor(`!window.__old && document.readyState === 'complete' && !!window.clientApp && !$('#play').prop('disabled')`, 20000);
        await ev(`$('#close-btn').trigger('click')`);
        assert.equal(await ev(`$('#closing-overlay').is(':visible')`), true);
        assert.equal(await ev(`$('#confirm-text').text()`), 'Вы уверены, что хотите выйти?');
        await ev(`$('#confirm-no').trigger('click')`);
        assert.equal(await ev(`$('#closing-overlay').is(':visible')`), false);

        await ev(`window.__stopped = null; CURRENT_TORRENT = { isDownloading: function () { return true; },
          stop: function (done) { __stopped = done; } }`);
        await session.trayChoice(5);
        assert.equal(await ev(`$('#confirm-text').html()`), 'Скачивание файлов еще не завершилось.<br>Вы уверены, что хотите выйти?');
        await ev(`$('#confirm-yes').trigger('click')`);
        assert.equal(await ev(`$('#confirm-text').text()`), 'Выполняется выход...');
        assert.equal(await ev(`$('#confirm-buttons').is(':visible')`), false);
        assert.equal(await ev(`$('#progress-status').text()`), 'Выполняется выход...');
        assert.equal(await ev(`typeof __stopped`), 'function', 'the download is stopped first');
        assert.equal(session.launcher.child.exitCode, null);
        await ev('setTimeout(__stopped, 0)');  // the launcher may end before an answer leaves it
        const exit = await until('the launcher ends', () => session.launcher.child.exitCode !== null &&
                                 { code: session.launcher.child.exitCode }, 20000);
        assert.equal(exit.code, 0);
      }));
  } finally {
    await session.stop();
    await portal.close();
  }
});
