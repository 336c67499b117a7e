'use strict';
// The launcher page in an ordinary browser (the minimal Qt WebEngine program, without the
// launcher's native object), its files served over loopback HTTP: the mock launcher takes over.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Desktop, Page, freePort, BUILD } = require('./harness');
const { startPortal, upToDate, pageErrors } = require('./portal_kit');

test('without the native object the page opens on the mock launcher, without script errors', async (t) => {
  const portal = await startPortal(upToDate());
  const desktop = await Desktop.start();
  const port = await freePort();
  const browser = spawn(path.join(BUILD, 'bench', 'minimal_browser'), ['about:blank'], {
    env: desktop.env({ QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }), stdio: 'ignore',
  });
  let page = null;
  try {
    page = await Page.connect(port);
    await page.send('Page.addScriptToEvaluateOnNewDocument', {
      source: `window.KELM_PORTAL_URL = ${JSON.stringify(portal.url)};`,
    });
    await page.send('Page.navigate', { url: `${portal.url}/launcher_page/index.html` });
    await page.waitFor(`document.readyState === 'complete' && typeof launcherApp !== 'undefined' && $('#play').length === 1`, 30000);
    try {
      assert.equal(await page.evaluate('launcher.is_mock'), true);
      // Each application checks its version (the mock reads nothing) and the news arrive.
      await page.waitFor(`$('#slider .slides > li').length === 5`, 15000);
      assert.equal(await page.evaluate(`new Promise(function (resolve) { launcher.os_id().then(resolve); })`), 12345678);
      assert.equal(await page.evaluate(`(function () { try { launcher.moveBy(1, 1); } catch (e) { return e.message; } })()`),
                   'moveBy is not implemented');
      await page.evaluate(`$('#minimize-btn').trigger('click'); $('#settings_btn').trigger('click'); $('#settings').trigger('click')`);
      assert.equal(await page.evaluate(`$('#settings-wrap').is(':visible')`), true);
      assert.ok(page.console.some((l) => /mock launcher: minimize\(\)/.test(l)), 'calls are logged');
      assert.ok(page.console.some((l) => /mock launcher: wnd\.set_notify_icon_menu/.test(l)));
      assert.deepEqual(pageErrors(page.console), []);
    } catch (error) {
      console.error(page.console.join('\n'));
      throw error;
    }
  } finally {
    if (page) page.close();
    browser.kill('SIGTERM');
    await new Promise((resolve) => (browser.exitCode !== null ? resolve() : browser.once('exit', resolve)));
    await desktop.stop();
    await portal.close();
  }
});
