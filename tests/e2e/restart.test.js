'use strict';
// launcher.restart: the program ends normally and comes back with the same arguments.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { Session, Page } = require('./harness');

function pidsOf(exe) {
  try {
    return execFileSync('pgrep', ['-f', '-x', `${exe}.*`]).toString().trim().split('\n').map(Number);
  } catch (e) {
    return [];
  }
}

test('restart brings the launcher back with the same arguments', async (t) => {
  const args = ['--url=launcher://test.html', '--custom-switch=a b', 'plain word'];
  const session = await Session.start({ args });
  let again = null;
  try {
    await session.check(t.name, async ({ page, launcher, install }) => {
      const before = await page.evaluate('launcher.cli.getArguments()');
      page.evaluate('launcher.restart()').catch(() => {});
      const { code } = await launcher.exited;
      assert.equal(code, 0);
      // The new process inherits the debugging address and shows the same page.
      again = await Page.connect(launcher.port);
      await again.waitFor(`location.href === 'launcher://test.html' && document.readyState === 'complete'`, 30000);
      const after = await again.evaluate('launcher.cli.getArguments()');
      assert.deepEqual(after, before);
      assert.deepEqual(after.slice(1), args);
      assert.equal(pidsOf(install.exe).length, 1);
    });
  } finally {
    if (again) again.close();
    for (const pid of pidsOf(session.install.exe)) {
      try { process.kill(pid, 'SIGKILL'); } catch (e) { /* gone */ }
    }
    await session.stop();
  }
});
