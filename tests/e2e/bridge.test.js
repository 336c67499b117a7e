'use strict';
// The script bridge in the real engine: the prelude, calls of every kind, their results and
// errors, and who may call at all.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Session, httpServer, sleep } = require('./harness');

// A page that records its alerts and can try the raw web channel with a guessed token.
const UNTRUSTED_PAGE = `<!DOCTYPE html><html><body><script>
window.__alerts = [];
window.alert = function (t) { window.__alerts.push(String(t)); };
window.rawAttempt = function () {
  return new Promise(function (resolve) {
    if (!window.qt || !qt.webChannelTransport) return resolve('no transport');
    var t = qt.webChannelTransport;
    t.onmessage = function (m) {
      var data = JSON.parse(m.data);
      if (data.type !== 10 || data.id !== 0) return;
      var api = data.data.kelm.methods.filter(function (x) { return x[0] === 'api'; })[0];
      t.send(JSON.stringify({ type: 6, object: 'kelm', method: api[1], id: 1,
                              args: ['guess', ['test.alert_noresult', -1, 'pwned']] }));
      setTimeout(function () { resolve('sent'); }, 500);
    };
    t.send(JSON.stringify({ type: 3, id: 0 }));
  });
};
window.apiAttempt = function () {
  try {
    return launcher.test.echo_sync('x').then(function (v) { return 'ran: ' + v; },
                                             function (e) { return 'rejected: ' + e.message; });
  } catch (e) {
    return Promise.resolve('threw: ' + e.message);
  }
};
if (window.parent !== window) {
  Promise.all([apiAttempt(), rawAttempt()]).then(function (r) { parent.postMessage(r, '*'); });
}
</script></body></html>`;

describe('calls from the launcher test page', () => {
  let session;
  before(async () => {
    session = await Session.start({ args: ['--url=launcher://test.html'] });
    await session.page.evaluate(`window.__alerts = []; window.alert = function (t) { window.__alerts.push(String(t)); }; 1`);
  });
  after(async () => { if (session) await session.stop(); });

  test('texts come back unchanged from sync and async echoes', async (t) => {
    await session.check(t.name, async ({ page }) => {
      const texts = ['', 'plain', 'say "hi"', "it's", 'back\\slash', 'line\nfeed\r\ttab',
                     'Кириллица', 'emoji \u{1F600}', '\u0001\u001f', '</script>'];
      for (const text of texts) {
        for (const fn of ['echo_sync', 'echo_async']) {
          assert.equal(await page.evaluate(`launcher.test.${fn}(${JSON.stringify(text)})`), text, `${fn} ${JSON.stringify(text)}`);
        }
      }
    });
  });

  test('errors reject with their text; narrow texts arrive byte by byte', async (t) => {
    await session.check(t.name, async ({ page }) => {
      const outcome = (expr) => page.evaluate(`${expr}.then(v => ['ok', String(v)], e => ['err', e.message])`);
      assert.deepEqual(await outcome(`launcher.test.error_sync('x')`), ['err', 'x']);
      assert.deepEqual(await outcome(`launcher.test.error_async('it\\'s "q"')`), ['err', `it's "q"`]);
      assert.deepEqual(await outcome(`launcher.test.error_sync('Ж')`), ['err', '\u00D0\u0096']);
      assert.deepEqual(await outcome(`launcher.test.error_sync('')`), ['ok', 'undefined']);
      assert.deepEqual(await outcome(`launcher.test.bug1(1, 2)`), ['ok', 'undefined']);
    });
  });

  test('noresult calls resolve at once; failures define $err and reach the console', async (t) => {
    await session.check(t.name, async ({ page }) => {
      assert.equal(await page.evaluate(`launcher.test.error_noresult('nr failed').then(v => typeof v)`), 'undefined');
      assert.equal(await page.waitFor(`typeof $err !== 'undefined' && $err`), 'nr failed');
      await page.waitFor(`true`);
      assert.ok(page.console.some((line) => line.includes('nr failed')), page.console.join('\n'));
      await page.evaluate(`launcher.test.alert_noresult('say "hi" \\\\ it\\'s')`);
      assert.deepEqual(await page.waitFor(`window.__alerts.length && window.__alerts`), [`say "hi" \\ it's`]);
    });
  });

  test('async calls settle in the order they were made', async (t) => {
    await session.check(t.name, async ({ page }) => {
      const order = await page.evaluate(`(async () => {
        const seen = [];
        await Promise.all(Array.from({ length: 300 }, (_, i) =>
          (i % 3 ? launcher.test.echo_async(String(i)) : launcher.test.error_async(String(i)))
            .then(v => seen.push(Number(v)), e => seen.push(Number(e.message)))));
        return seen;
      })()`);
      assert.deepEqual(order, Array.from({ length: 300 }, (_, i) => i));
    });
  });

  test('the test page lists the API with its help', async (t) => {
    await session.check(t.name, async ({ page }) => {
      assert.equal(await page.evaluate(`document.getElementById('revision').textContent`), '9c2405c6');
      assert.equal(await page.evaluate('launcher.test.echo_sync.proto'), 'launcher.test.echo_sync(str)');
      assert.equal(await page.evaluate(`typeof api_call`), 'undefined');
    });
  });
});

describe('who may call', () => {
  let server;
  before(async () => {
    server = await httpServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(UNTRUSTED_PAGE);
    });
  });
  after(async () => { if (server) await server.close(); });

  test('a page from an untrusted loopback origin cannot run native functions', async (t) => {
    const session = await Session.start({ args: ['--url=launcher://test.html'] });
    try {
      await session.check(t.name, async ({ page }) => {
        await page.send('Page.navigate', { url: `${server.url}/evil` });
        await page.waitFor(`location.href.startsWith('${server.url}') && typeof window.rawAttempt === 'function'`);
        assert.match(await page.evaluate('apiAttempt()'), /^rejected: .*refused/);
        // The channel, where a page can reach it at all, ignores a guessed token.
        assert.match(await page.evaluate('rawAttempt()'), /^(sent|no transport)$/);
        await sleep(300);
        assert.deepEqual(await page.evaluate('window.__alerts'), []);
      });
    } finally {
      await session.stop();
    }
  });

  test('a cross-origin frame inside a launcher page cannot either', async (t) => {
    const session = await Session.start({ args: ['--url=launcher://test.html'] });
    try {
      await session.check(t.name, async ({ page }) => {
        const results = await page.evaluate(`new Promise((resolve) => {
          window.__alerts = [];
          window.alert = function (t) { window.__alerts.push(String(t)); };
          window.addEventListener('message', (e) => resolve(e.data));
          const frame = document.createElement('iframe');
          frame.src = '${server.url}/frame';
          document.body.appendChild(frame);
        })`);
        assert.match(results[0], /^rejected: .*refused/);
        await sleep(300);
        assert.deepEqual(await page.evaluate('window.__alerts'), []);
        // The launcher page itself still works.
        assert.equal(await page.evaluate(`launcher.test.echo_async('still')`), 'still');
      });
    } finally {
      await session.stop();
    }
  });

  test('the configured start URL is trusted', async (t) => {
    const session = await Session.start({ args: [`--url=${server.url}/app`] });
    try {
      await session.check(t.name, async ({ page }) => {
        assert.equal(await page.evaluate('apiAttempt()'), 'ran: x');
      });
    } finally {
      await session.stop();
    }
  });
});
