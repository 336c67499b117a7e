'use strict';
// The launcher's window on a real desktop.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { withLauncher, until } = require('./harness');

function windowsNamed(display, name) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${name}$`],
                        { env: { ...process.env, DISPLAY: display } }).toString().trim().split('\n');
  } catch (e) {
    return [];
  }
}

test('one window shows the page and carries its title', async (t) => {
  await withLauncher(t, { args: ['--url=launcher://error.html'] }, async ({ page, desktop }) => {
    await page.waitFor(`document.readyState === 'complete'`);
    const ids = await until('the window', () => {
      const found = windowsNamed(desktop.display, 'KELM Launcher');
      return found.length > 0 && found;
    });
    assert.equal(ids.length, 1);
    const geometry = execFileSync('xdotool', ['getwindowgeometry', ids[0]],
                                  { env: { ...process.env, DISPLAY: desktop.display } }).toString();
    assert.match(geometry, /Geometry: 900x600/);
  });
});
