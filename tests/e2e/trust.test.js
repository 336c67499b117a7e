'use strict';
// What pages the launcher does not trust can reach: the channel's token, results and events of
// other documents, the desktop's opener, and texts that are not well-formed UTF-16.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Session, httpServer, until, sleep } = require('./harness');

// Whatever pages a test server serves, by path; anything else is a plain page.
function pages(routes) {
  return httpServer(async (req, res) => {
    const route = routes[req.url.split('?')[0]];
    if (typeof route === 'function') return route(req, res);
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(route || '<!DOCTYPE html><html><body>plain</body></html>');
  });
}

test('a cross-origin frame never sees the token, whatever it makes the prelude read', async (t) => {
  // The frame defines an origin getter on its own child before the child's document exists (the
  // window outlives the initial empty document); the getter claims the trusted origin and walks
  // up to whatever read it.
  // The window is not always carried over to the child's document, so the frame tries a few
  // children until one read its getter.
  const EVIL = `<!DOCTYPE html><html><body><script>
    var leaks = [], tries = 0;
    function attempt() {
      var child = document.createElement('iframe');
      document.body.appendChild(child);
      Object.defineProperty(child.contentWindow, 'origin', { configurable: true, get: function () {
        try {
          for (var f = arguments.callee.caller, n = 0; f && n < 10; f = f.caller, ++n) leaks.push(String(f));
        } catch (e) { leaks.push('caller refused: ' + e.message); }
        return 'launcher://test.html';
      } });
      child.onload = function () {
        var w = child.contentWindow, outcome;
        try {
          outcome = w.launcher.test.echo_sync('x').then(function (v) { return 'ran: ' + v; },
                                                         function (e) { return 'rejected: ' + e.message; });
        } catch (e) { outcome = Promise.resolve('threw: ' + e.message); }
        try { w.launcher.test.alert_noresult('pwned'); } catch (e) { /* refused */ }
        outcome.then(function (o) {
          if (!leaks.length && ++tries < 8) return attempt();
          parent.postMessage({ leaks: leaks, outcome: o, tries: tries }, '*');
        });
      };
      child.src = '/child?' + tries;
    }
    attempt();
  </script></body></html>`;
  const server = await pages({ '/evil': EVIL });
  const session = await Session.start({ args: ['--url=launcher://test.html'] });
  try {
    await session.check(t.name, async ({ page }) => {
      const result = await page.evaluate(`new Promise((resolve) => {
        window.__alerts = [];
        window.alert = function (t) { window.__alerts.push(String(t)); };
        window.addEventListener('message', (e) => resolve(e.data));
        const frame = document.createElement('iframe');
        frame.src = '${server.url}/evil';
        document.body.appendChild(frame);
      })`);
      const tokenLike = /[0-9a-f]{32}/;
      for (const text of result.leaks) assert.doesNotMatch(text, tokenLike, 'a token in what the frame read');
      assert.doesNotMatch(result.outcome, /^ran/);
      await sleep(500);
      assert.deepEqual(await page.evaluate('window.__alerts'), []);
      assert.equal(await page.evaluate(`launcher.test.echo_async('still')`), 'still');
    });
  } finally {
    await session.stop();
    await server.close();
  }
});

test('results and alerts stay with the document that asked for them', async (t) => {
  // The foreign page records every settlement and alert it gets.
  const RECORDER = `<!DOCTYPE html><html><body><script>
    window.__got = [];
    launcher._end_call = function (id, result, error) { __got.push(['end', id, String(result), String(error)]); };
    launcher.torrent.on_alert = function (c, type) { __got.push(['alert', type]); };
  </script></body></html>`;
  // Each fetch of the slow torrent waits until the test lets the next one go.
  const gates = [];
  const gate = () => { let open; gates.push(new Promise((resolve) => { open = resolve; })); return open; };
  const server = await pages({
    '/foreign': RECORDER,
    '/slow.torrent': async (req, res) => {
      await gates.shift();
      res.writeHead(404);
      res.end();
    },
  });
  // Queues, on the background thread, a file read and an echo behind a fetch that waits.
  const queueBehindSlowFetch = `window.__old = [];
    launcher.torrent.add_url('${server.url}/slow.torrent', '').then(() => {}, () => {});
    launcher.file.read('secret.txt').then((v) => __old.push(v));
    launcher.test.echo_async('old').then((v) => __old.push(v)); 1`;
  const session = await Session.start({ args: ['--url=launcher://test.html'] });
  try {
    await session.check(t.name, async ({ page }) => {
      fs.writeFileSync(path.join(session.install.root, 'secret.txt'), 'the secret');
      await page.evaluate(`launcher.torrent.session_start(0, -1)`);

      let open = gate();
      await page.evaluate(queueBehindSlowFetch);
      await page.send('Page.navigate', { url: `${server.url}/foreign` });
      await page.waitFor(`location.pathname === '/foreign' && Array.isArray(window.__got)`);
      open();
      await sleep(1500);
      assert.deepEqual(await page.evaluate('window.__got'), [], 'the foreign page got something');

      // A fresh launcher page whose call ids meet the old page's still-queued ones.
      await page.send('Page.navigate', { url: 'launcher://test.html' });
      await page.waitFor(`location.href === 'launcher://test.html' && document.readyState === 'complete'`);
      open = gate();
      await page.evaluate(queueBehindSlowFetch);
      await page.send('Page.navigate', { url: 'launcher://test.html' });
      await page.waitFor(`location.href === 'launcher://test.html' && document.readyState === 'complete' && !window.__old`);
      const fresh = page.evaluate(`Promise.all([0, 1, 2, 3].map((i) => launcher.test.echo_async('new ' + i)))`);
      await sleep(300);
      open();
      assert.deepEqual(await fresh, ['new 0', 'new 1', 'new 2', 'new 3']);
    });
  } finally {
    await session.stop();
    await server.close();
  }
});

test('frames hand the desktop opener nothing but web and mail addresses', async (t) => {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-e2e-bin-'));
  const opened = path.join(bin, 'opened.txt');
  for (const tool of ['xdg-open', 'xdg-email']) {
    fs.writeFileSync(path.join(bin, tool), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });
  }
  const FRAME = `<!DOCTYPE html><html><body><script>
    window.open('smb://127.0.0.1/share/setup.desktop');
    window.open('file:///etc/passwd');
    window.open('http://127.0.0.1:9/no-gesture');
    parent.postMessage('opened', '*');
  </script></body></html>`;
  const server = await pages({ '/frame': FRAME });
  const session = await Session.start({ args: ['--url=launcher://test.html'], env: { PATH: `${bin}:${process.env.PATH}` } });
  try {
    await session.check(t.name, async ({ page }) => {
      await page.evaluate(`new Promise((resolve) => {
        window.addEventListener('message', () => resolve(1));
        const frame = document.createElement('iframe');
        frame.src = '${server.url}/frame';
        document.body.appendChild(frame);
      })`);
      await sleep(1500);
      // The launcher page itself, on a click, still reaches the opener.
      await page.evaluate(`window.open('https://127.0.0.1:9/clicked'); 0`);
      await until('the opener to be called', () => fs.existsSync(opened));
      await sleep(500);
      assert.deepEqual(fs.readFileSync(opened, 'utf8').trim().split('\n'), ['https://127.0.0.1:9/clicked']);
    });
  } finally {
    await session.stop();
    await server.close();
    fs.rmSync(bin, { recursive: true, force: true });
  }
});

test('texts with an unpaired surrogate are refused, not turned into wildcards', async (t) => {
  const session = await Session.start({ args: ['--url=launcher://test.html'] });
  try {
    await session.check(t.name, async ({ page }) => {
      fs.writeFileSync(path.join(session.install.root, 'a'), 'one letter');
      const outcome = (expr) => page.evaluate(`${expr}.then(v => ['ok', v], e => ['err', e.message])`);
      for (const expr of [`launcher.file.find('\\uD800')`, `launcher.file.read('\\uDC00')`,
                          `launcher.test.echo_async('a\\uD800b')`, `launcher.test.echo_sync('\\uDC00\\uD800')`]) {
        const [kind, message] = await outcome(expr);
        assert.equal(kind, 'err', expr);
        assert.match(message, /surrogate/, expr);
      }
      assert.deepEqual(await outcome(`launcher.test.echo_async('\\uD83D\\uDE00')`), ['ok', '\u{1F600}']);
    });
  } finally {
    await session.stop();
  }
});
