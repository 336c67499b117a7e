'use strict';
// The launcher page for keyboard and screen-reader users: axe-core finds no serious or critical
// problem in either language, with the settings window or a pop-up open; every control is
// reached with Tab and works with Enter or Space; Escape closes what is open.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { PageSession, startPortal, upToDate } = require('./portal_kit');

const AXE = fs.readFileSync(path.resolve(__dirname, '..', '..', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

async function axeProblems(page) {
  if (!(await page.evaluate('typeof axe'))) await page.evaluate(AXE);
  if ((await page.evaluate('typeof axe')) === 'undefined') await page.evaluate(AXE);
  const found = await page.evaluate(`axe.run(document, { resultTypes: ['violations'] }).then(function (r) {
    return r.violations.filter(function (v) { return v.impact === 'serious' || v.impact === 'critical'; })
      .map(function (v) { return v.id + ': ' + v.nodes.map(function (n) { return n.target.join(' '); }).join(', '); });
  })`);
  return found;
}

async function press(page, key, code, keyCode, modifiers = 0) {
  await page.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key, code, windowsVirtualKeyCode: keyCode, modifiers });
  if (key === 'Enter') await page.send('Input.dispatchKeyEvent', { type: 'char', text: '\r', key, code, windowsVirtualKeyCode: keyCode });
  await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key, code, windowsVirtualKeyCode: keyCode, modifiers });
}
const tab = (page, back = false) => press(page, 'Tab', 'Tab', 9, back ? 8 : 0);
const focused = (page) => page.evaluate(`document.activeElement.id || document.activeElement.className`);

test('the launcher page works from the keyboard and passes axe in both languages', async (t) => {
  const portal = await startPortal(upToDate());
  const session = await PageSession.start({ portal });
  const ev = (expr) => session.page.evaluate(expr);
  try {
    await t.test('Tab reaches every control in order; Enter and Space work; focus is visible', () =>
      session.check('keyboard', async () => {
        await session.page.waitFor(`$('#slider .slides > li').length === 5`);
        await ev('document.activeElement.blur(); window.focus()');
        const order = [];
        for (let i = 0; i < 30; ++i) {
          await tab(session.page);
          const id = await focused(session.page);
          if (order.includes(id) && id === order[0]) break;
          order.push(id);
        }
        for (const want of ['menu-game', 'menu-news', 'lang-curr', 'links_btn', 'minimize-btn', 'close-btn',
                            'settings_btn', 'play']) {
          assert.ok(order.includes(want), `${want} in the Tab order: ${order.join(' ')}`);
        }
        assert.equal(order.filter((id) => id === 'slide-link').length, 1, 'only the slide on screen takes focus');
        assert.ok(order.indexOf('menu-news') < order.indexOf('settings_btn') &&
                  order.indexOf('settings_btn') < order.indexOf('play'), order.join(' '));
        assert.notEqual(await ev(`(function () { $('#play').trigger('focus');
          return getComputedStyle(document.activeElement).outlineStyle; })()`), 'none', 'visible focus');

        await ev(`$('#menu-news').trigger('focus')`);
        await press(session.page, 'Enter', 'Enter', 13);
        assert.equal(await ev(`$('#news').is(':visible')`), true, 'Enter opens the news');
        await ev(`$('#menu-game').trigger('focus')`);
        await press(session.page, ' ', 'Space', 32);
        assert.equal(await ev(`$('#news').is(':visible')`), false, 'Space goes back');

        await ev(`$('#settings_btn').trigger('focus')`);
        await press(session.page, 'Enter', 'Enter', 13);
        await session.page.waitFor(`$('#settings_menu').hasClass('active') && document.activeElement.id === 'settings'`, 3000);
        await press(session.page, 'Enter', 'Enter', 13);
        await session.page.waitFor(`$('#settings-wrap').is(':visible') && $(document.activeElement).hasClass('settings-data')`, 3000);
        for (let i = 0; i < 20; ++i) await tab(session.page);
        assert.equal(await ev(`$(document.activeElement).closest('#settings-wrap').length`), 1, 'Tab stays in the settings window');
        await press(session.page, 'Escape', 'Escape', 27);
        assert.equal(await ev(`$('#settings-wrap').is(':visible')`), false);

        await ev(`launcherApp.reportFailure('Проверка')`);
        await press(session.page, 'Escape', 'Escape', 27);
        await session.page.waitFor(`!$('#fancy-message').is(':visible')`, 3000);
        assert.equal(await ev(`$('#progress-status').closest('[aria-live]').length + $('#progress-status-text[aria-live]').length`), 2,
                     'progress texts are announced');
      }));

    await t.test('axe: Russian page, settings window, pop-up', () => session.check('axe-ru', async () => {
      assert.deepEqual(await axeProblems(session.page), [], 'page');
      await ev(`$('#menu-news').trigger('click')`);
      assert.deepEqual(await axeProblems(session.page), [], 'news');
      await ev(`$('#menu-game').trigger('click'); launcher_app_settings.openSettings()`);
      assert.deepEqual(await axeProblems(session.page), [], 'settings window');
      await ev(`launcher_app_settings.closeSettings(); launcherApp.reportFailure('Сбой', 'E1', 'Подробности')`);
      assert.deepEqual(await axeProblems(session.page), [], 'failure pop-up');
      await ev(`launcherApp.reportSuccess('Успех', 'Совет')`);
      assert.deepEqual(await axeProblems(session.page), [], 'success pop-up');
    }));

    await t.test('axe: English page, settings window, pop-up', () => session.check('axe-en', async () => {
      await ev(`window.__old = true; setLang('en'); location.reload()`);
      await session.page.waitFor(`!window.__old && document.readyState === 'complete' && !!window.clientApp && $('#slider .slides > li').length === 5`, 20000);
      assert.equal(await ev('document.documentElement.lang'), 'en');
      assert.deepEqual(await axeProblems(session.page), [], 'page');
      await ev(`launcher_app_settings.openSettings()`);
      assert.deepEqual(await axeProblems(session.page), [], 'settings window');
      await ev(`launcher_app_settings.closeSettings(); launcherApp.reportDone('Done', 'tip')`);
      assert.deepEqual(await axeProblems(session.page), [], 'pop-up');
    }));
  } finally {
    await session.stop();
    await portal.close();
  }
});
