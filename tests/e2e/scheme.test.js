'use strict';
// The launcher:// scheme and the error page, in the real engine.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Session, httpServer, freePort } = require('./harness');

// DevTools hands the body over as decoded text, which drops the byte-order mark.
const TEMPLATE = fs.readFileSync(path.join(__dirname, '..', '..', 'resources', 'error.html'), 'utf8')
  .replace(/^\uFEFF/, '');

describe('launcher scheme', () => {
  let session;
  before(async () => { session = await Session.start({ args: ['--url=launcher://error.html'] }); });
  after(async () => { if (session) await session.stop(); });

  test('embedded files answer 200 text/html with their bytes, whatever the case', async (t) => {
    await session.check(t.name, async ({ page }) => {
      for (const url of ['launcher://error.html', 'launcher://ERROR.HTML', 'launcher://Error.Html']) {
        const got = await page.load(url);
        assert.equal(got.status, 200, url);
        assert.equal(got.mimeType, 'text/html', url);
        assert.equal(got.body, TEMPLATE, url);  // the raw template, slots unfilled
      }
    });
  });

  test('names that are not embedded answer the not-found text', async (t) => {
    await session.check(t.name, async ({ page }) => {
      const cases = [
        ['launcher://no/such.file', 'Resource not found: no__such.file'],
        ['launcher://error.html?1478467769', 'Resource not found: error.html?1478467769'],
        ['launcher://test_bhs_dll.html', 'Resource not found: test_bhs_dll.html'],
      ];
      for (const [url, text] of cases) {
        const got = await page.load(url);
        assert.equal(got.status, 200, url);
        assert.equal(got.body, text, url);
      }
    });
  });
});

describe('error page', () => {
  test('an unreachable loopback port shows the URL, the engine text and its code', async (t) => {
    const port = await freePort();
    const url = `http://127.0.0.1:${port}/missing`;
    const session = await Session.start({ args: [`--url=${url}`] });
    try {
      await session.check(t.name, async ({ page }) => {
        await page.waitFor(`location.href === 'launcher://error.html' && document.readyState === 'complete'`);
        assert.equal(await page.evaluate('document.title'), 'KELM Launcher');
        assert.equal(await page.evaluate(`document.querySelector('.url').textContent`), url);
        assert.equal(await page.evaluate(`document.querySelector('.details').textContent`),
                     'net::ERR_CONNECTION_REFUSED (-102)');
      });
    } finally {
      await session.stop();
    }
  });

  test('a URL carrying markup shows as text and runs nothing', async (t) => {
    const port = await freePort();
    const session = await Session.start({ args: ['--url=launcher://error.html'] });
    try {
      await session.check(t.name, async ({ page }) => {
        // Quotes and ampersands pass through the engine unencoded; angle brackets may not.
        const url = `http://127.0.0.1:${port}/?a='"><script>window.pwned=1</script>&b=<img src=x onerror=window.pwned=2>`;
        await page.send('Page.navigate', { url });
        await page.waitFor(`document.querySelector('.details') && document.querySelector('.details').textContent.includes('-102')`);
        const shown = await page.evaluate(`document.querySelector('.url').textContent`);
        assert.ok(shown.startsWith(`http://127.0.0.1:${port}/?a=`), shown);
        assert.ok(shown.includes('&b='), shown);
        assert.equal(await page.evaluate('typeof window.pwned'), 'undefined');
        assert.equal(await page.evaluate(`document.querySelectorAll('script').length`), 1);
        assert.equal(await page.evaluate(`document.querySelectorAll('img').length`), 0);
      });
    } finally {
      await session.stop();
    }
  });

  test('a status other than 200 shows the fixed text and the status, without URL', async (t) => {
    const server = await httpServer((req, res) => {
      res.writeHead(Number(req.url.slice(1)) || 500, { 'Content-Type': 'text/html' });
      res.end('<h1>server page</h1>');
    });
    const session = await Session.start({ args: [`--url=${server.url}/404`] });
    try {
      await session.check(t.name, async ({ page }) => {
        for (const status of [404, 500]) {
          if (status !== 404) await page.send('Page.navigate', { url: `${server.url}/${status}` });
          await page.waitFor(`location.href === 'launcher://error.html' && document.querySelector('.details') && document.querySelector('.details').textContent.endsWith('(${status})')`);
          assert.equal(await page.evaluate(`document.querySelector('.url').textContent`), '');
          assert.equal(await page.evaluate(`document.querySelector('.details').textContent`),
                       `Сервер вернул неправильный статус (${status})`);
        }
      });
    } finally {
      await session.stop();
      await server.close();
    }
  });
});
