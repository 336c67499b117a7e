'use strict';
// The support desk in Debian's chromium, headless, driven over the DevTools protocol: the demo
// versions published by kelm-publish, a report sent as the launcher page sends it, then log in,
// find the report by the tracking number the portal answered, read its log, filter, change its
// state, export CSV, see the charts, and no serious or critical axe-core findings on any page,
// at 1280 × 800 and at 390 × 844. KELM_SCREENSHOTS=DIR saves the README's pictures there.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const WebSocket = require('ws');
const { startTracker, startSeeder, seedsOf } = require('../e2e/torrent_kit');
const { infoHash } = require('../e2e/studio_kit');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = process.env.KELM_BUILD_DIR || path.join(ROOT, 'build');
const PORTAL = path.join(BUILD, 'tools', 'kelm-portal');
const PUBLISH = path.join(BUILD, 'tools', 'kelm-publish');
const DEMO_VERSIONS = path.join(ROOT, 'tools', 'demo', 'kelm-demo-versions');
const AXE = fs.readFileSync(path.join(ROOT, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
const PASSWORD = 'support desk password';
const LOG = '[15:00:01] [info] Запуск клиента...\n' +
  '[15:00:02] [error] <script>window.__ran = 1</script><img src=x onerror="window.__ran = 2"> renderer lost\n' +
  '[15:00:03] [info] back to the menu';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

async function until(what, probe, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

function stop(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const kill = setTimeout(() => child.kill('SIGKILL'), 3000);
    child.once('exit', () => { clearTimeout(kill); resolve(); });
    child.kill('SIGTERM');
  });
}

// One page of the browser over its DevTools socket.
class Page {
  constructor(url) {
    this.socket = new WebSocket(url, { perMessageDeflate: false });
    this.next = 1;
    this.pending = new Map();
    this.socket.on('message', (data) => {
      const message = JSON.parse(data);
      const waiter = message.id && this.pending.get(message.id);
      if (!waiter) return;
      this.pending.delete(message.id);
      if (message.error) waiter.reject(new Error(JSON.stringify(message.error)));
      else waiter.resolve(message.result);
    });
  }

  open() { return new Promise((resolve, reject) => { this.socket.once('open', resolve); this.socket.once('error', reject); }); }

  send(method, params = {}) {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  async eval(expression) {
    const result = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (result.exceptionDetails) throw new Error(`${expression}: ${JSON.stringify(result.exceptionDetails)}`);
    return result.result.value;
  }

  async go(url) {
    await this.send('Page.navigate', { url });
    await until(`${url} loaded`, () => this.eval('document.readyState === "complete" && location.href'));
  }

  // A page of the desk whose script has filled it in.
  async ready(url) {
    await this.go(url);
    await until(`${url} filled in`, () => this.eval('document.body.dataset.ready === "true"'));
  }

  // Types into the element as the keyboard does, after giving it the focus.
  async type(selector, text) {
    await this.eval(`(() => { const e = document.querySelector(${JSON.stringify(selector)}); e.focus(); e.select && e.select(); return true; })()`);
    await this.send('Input.insertText', { text });
  }

  async key(key, code, keyCode) {
    // A key with a text goes down as keyDown, which also types it: Enter submits a form so.
    const text = key === 'Enter' ? '\r' : undefined;
    for (const type of [text ? 'keyDown' : 'rawKeyDown', 'keyUp'])
      await this.send('Input.dispatchKeyEvent', { type, key, code, windowsVirtualKeyCode: keyCode, nativeVirtualKeyCode: keyCode,
        ...(type === 'keyDown' ? { text } : {}) });
  }

  // axe-core's serious and critical findings on the page as it is now.
  async axe() {
    if (!(await this.eval('typeof axe === "object"'))) await this.eval(AXE);
    const violations = await this.eval(`axe.run(document, { resultTypes: ['violations'] }).then((r) =>
      r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', ')))`);
    return violations;
  }

  async screenshot(name) {
    const dir = process.env.KELM_SCREENSHOTS;
    if (!dir) return;
    const shot = await this.send('Page.captureScreenshot', { format: 'png' });
    fs.writeFileSync(path.join(dir, name), Buffer.from(shot.data, 'base64'));
  }

  close() { this.socket.close(); }
}

test('the support desk in a real browser', { timeout: 300000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-desk-'));
  // Undone last first: the browser and the portal end before their folder goes. The browser's
  // helper processes may still write to its profile for a moment after it has ended.
  const cleanup = [() => fs.rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 })];
  t.after(async () => {
    for (const step of cleanup.reverse()) await step();
  });

  // Three demo versions, published as the studio publishes them.
  const game = path.join(dir, 'kelm.exe');
  fs.writeFileSync(game, 'demo game client\n');
  execFileSync(DEMO_VERSIONS, ['--game', game, '--out', path.join(dir, 'releases'), '--asset-size', '200000',
    '1.0.0', '1.1.0', '1.2.0']);
  const trackerPort = await freePort();
  execFileSync(PUBLISH, ['--tracker', `http://127.0.0.1:${trackerPort}/announce`, path.join(dir, 'releases'),
    path.join(dir, 'publish')], { stdio: 'pipe' });
  // Their swarms: opentracker knowing every torrent, aria2c seeding the full data of 1.2.0.
  const torrents = fs.readdirSync(path.join(dir, 'publish', 'kelm')).filter((f) => f.endsWith('.torrent'))
    .map((f) => path.join(dir, 'publish', 'kelm', f));
  const tracker = await startTracker(path.join(dir, 'tracker'), torrents.map(infoHash), { port: trackerPort });
  cleanup.push(() => tracker.stop());
  const seeded = infoHash(path.join(dir, 'publish', 'kelm', 'kelm-1.2.0.torrent'));
  const seeder = await startSeeder(path.join(dir, 'publish', 'kelm', 'kelm-1.2.0.torrent'),
    path.join(dir, 'publish', 'kelm', '1.2.0'), ['--seed-time=600']);
  cleanup.push(() => seeder.stop());
  execFileSync(PORTAL, ['user', 'add', 'support', '--users', path.join(dir, 'users')], { input: PASSWORD + '\n' });

  const port = await freePort();
  const studioPort = await freePort();
  const portal = spawn(PORTAL, ['--port', String(port), '--studio', `127.0.0.1:${studioPort}`, '--users', path.join(dir, 'users'),
    '--tracker-scrape', `http://127.0.0.1:${trackerPort}/scrape`,
    '--database', path.join(dir, 'reports.sqlite'), path.join(dir, 'publish')], { stdio: ['ignore', 'pipe', 'pipe'] });
  let portalLog = '';
  portal.stdout.on('data', (d) => { portalLog += d; });
  portal.stderr.on('data', (d) => { portalLog += d; });
  cleanup.push(() => stop(portal));
  await until('the portal', async () => (await fetch(`http://127.0.0.1:${port}/`)).ok);

  // Problem reports as the launcher page sends them: JSONP with jQuery's callback and cache-buster.
  const report = async (launcher, client, text) => {
    const query = new URLSearchParams({ callback: 'jQuery1113_1', launcher, client, text, _: String(Date.now()) });
    const answer = await (await fetch(`http://127.0.0.1:${port}/launch/report/?${query}`)).text();
    const json = JSON.parse(answer.slice(answer.indexOf('(') + 1, answer.lastIndexOf(')')));
    assert.equal(json.status, 'ok', answer);
    return json.tracking_number;
  };
  for (let i = 0; i < 3; i++) await report('1.0.0', '1.1.0', `[15:0${i}:00] [info] report ${i} of the older client`);
  const number = await report('1.0.0', '1.2.0', LOG);
  await report('1.0.0', '1.2.0', '[16:00:00] [info] another report of 1.2.0');

  const profile = path.join(dir, 'chromium');
  const chromium = spawn('chromium', ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-default-apps',
    '--remote-debugging-address=127.0.0.1', '--remote-debugging-port=0', `--user-data-dir=${profile}`,
    '--window-size=1280,800', 'about:blank'], { stdio: ['ignore', 'ignore', 'pipe'] });
  cleanup.push(() => stop(chromium));
  let chromiumLog = '';
  chromium.stderr.on('data', (d) => { chromiumLog += d; });
  const devtools = await until('chromium\'s DevTools port', () => (chromiumLog.match(/DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)\//) || [])[1], 30000);
  const target = await until('a page', async () =>
    (await (await fetch(`http://127.0.0.1:${devtools}/json/list`)).json()).find((x) => x.type === 'page'));
  const page = new Page(target.webSocketDebuggerUrl);
  await page.open();
  cleanup.push(() => page.close());
  await page.send('Page.enable');
  await page.send('Runtime.enable');
  await page.send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 800, deviceScaleFactor: 1, mobile: false });
  const desk = `http://127.0.0.1:${studioPort}/studio/`;

  // Without a session the desk shows the login; a wrong password is refused.
  await page.go(desk);
  assert.equal(await page.eval('location.pathname'), '/studio/login/');
  assert.deepEqual(await page.axe(), [], 'the login page');
  await page.type('#name', 'support');
  await page.type('#password', 'not the password');
  await page.key('Enter', 'Enter', 13);
  await until('the refusal', () => page.eval('document.querySelector(".error") && document.querySelector(".error").textContent'));
  await page.screenshot('studio-login.png');

  // Logged in from the keyboard.
  await page.type('#name', 'support');
  await page.type('#password', PASSWORD);
  await page.key('Enter', 'Enter', 13);
  await until('the report list', () => page.eval('location.pathname === "/studio/" && document.body.dataset.ready === "true"'));
  assert.equal(await page.eval('document.querySelectorAll("#reports tbody tr").length'), 5);
  assert.equal(await page.eval('document.getElementById("account").textContent'), 'support');

  // The tracking number as the player reads it out, in lower case too.
  await page.type('#q', number.toLowerCase());
  await page.key('Enter', 'Enter', 13);
  await until('the one report', () => page.eval(`(() => { const rows = document.querySelectorAll("#reports tbody tr");
    return rows.length === 1 && rows[0].cells[0].textContent === ${JSON.stringify(number)}; })()`));
  assert.deepEqual(await page.axe(), [], 'the report list');

  // Its log, markup shown as text and never run.
  await page.eval('document.querySelector("#reports tbody a").click(), true');
  await until('the report', () => page.eval('location.pathname === "/studio/report/" && document.body.dataset.ready === "true"'));
  assert.equal(await page.eval('document.getElementById("log").textContent'), LOG);
  assert.equal(await page.eval('document.querySelectorAll("#log *:not(span)").length'), 0);
  assert.equal(await page.eval('window.__ran === undefined'), true);
  await page.type('#find', 'RENDERER');
  await until('the found line', () => page.eval('document.getElementById("found").textContent === "1 line"'));
  assert.match(await page.eval('document.querySelector("#log .hit").textContent'), /renderer lost/);

  // A new state with a note, saved from the form.
  await page.eval('document.getElementById("state").value = "in progress", true');
  await page.type('#note', 'asked for the crash dump');
  await page.eval('document.querySelector("#state-form button").click(), true');
  await until('the saved state', () => page.eval('document.getElementById("saved").textContent === "Saved: in progress"'));
  assert.equal(await page.eval('document.getElementById("current-state").textContent'), 'in progress');
  assert.deepEqual(await page.axe(), [], 'one report');
  await page.screenshot('studio-report.png');
  assert.match(portalLog, new RegExp(`studio: support set ${number} to "in progress"`));

  // The list filtered by client version, then exported.
  await page.ready(desk);
  await page.type('#client', '1.2.0');
  await page.key('Enter', 'Enter', 13);
  await until('the filtered list', () => page.eval('document.querySelectorAll("#reports tbody tr").length === 2'));
  assert.deepEqual(await page.eval('[...document.querySelectorAll("#reports tbody tr")].map((r) => r.cells[3].textContent)'), ['1.2.0', '1.2.0']);
  assert.deepEqual(await page.eval('[...document.querySelectorAll("#reports tbody tr")].map((r) => r.cells[4].textContent)'), ['new', 'in progress']);
  assert.match(await page.eval('location.search'), /client=1\.2\.0/);
  const csv = await page.eval('fetch(document.getElementById("export").href).then((r) => r.text())');
  const rows = csv.trim().split('\r\n');
  assert.equal(rows[0], 'tracking_number,received,launcher,client,state,note,text');
  assert.equal(rows.filter((r) => r.startsWith('KR-')).length, 2, csv);
  assert.match(csv, new RegExp(`${number},[^,]+,1\\.0\\.0,1\\.2\\.0,in progress,asked for the crash dump,`));
  await page.screenshot('studio-reports.png');

  // The releases: the three demo versions with full and patch sizes, drawn by chart.js.
  await page.ready(`${desk}releases/`);
  const chart = await page.eval(`(() => { const c = Chart.getChart(document.querySelector("#apps canvas"));
    return { labels: c.data.labels, full: c.data.datasets[0].data, patch: c.data.datasets[1].data }; })()`);
  assert.deepEqual(chart.labels, ['1.0.0', '1.1.0', '1.2.0']);
  assert.ok(chart.full.every((x) => x > 0.2), JSON.stringify(chart));
  assert.ok(chart.patch[0] === 0 && chart.patch[1] > 0 && chart.patch[1] < chart.full[1], JSON.stringify(chart));
  // Their swarms from the tracker's scrape: the seeder of 1.2.0 counted, the others empty.
  await until('the seeder at the tracker', async () => (await seedsOf(tracker, seeded)) >= 1, 60000);
  const releases = await until('the seeder in the desk', async () => {
    const answer = await page.eval('fetch("/studio/api/releases/").then((r) => r.json())');
    const v = answer.apps[0].versions.find((x) => x.version === '1.2.0');
    return v.full_swarm && v.full_swarm.seeders >= 1 && answer;
  }, 30000);
  assert.equal(releases.tracker, true);
  const [v100, v110, v120] = releases.apps[0].versions;
  assert.equal(v120.full_swarm.info_hash, seeded);
  assert.deepEqual([v100.full_swarm.seeders, v110.full_swarm.seeders, v110.patch_swarm.seeders], [0, 0, 0],
    JSON.stringify(releases));
  assert.equal(v100.patch_swarm, null);
  await page.ready(`${desk}releases/`);
  const swarmCells = await page.eval('[...document.querySelectorAll("#apps tbody tr")].map((r) => r.cells[4].textContent)');
  assert.equal(swarmCells.length, 3);
  assert.match(swarmCells[2], /^[1-9]\d* seeding, \d+ downloading, \d+ completed$/);
  assert.match(swarmCells[0], /^0 seeding/);
  assert.deepEqual(await page.axe(), [], 'the releases');
  await page.screenshot('studio-releases.png');

  // The trend: reports of the last 30 days by client version.
  await page.ready(`${desk}trends/`);
  const trend = await page.eval(`(() => { const c = Chart.getChart(document.getElementById("daily"));
    return { days: c.data.labels.length, lines: c.data.datasets.map((d) => [d.label, d.data.reduce((a, b) => a + b, 0)]) }; })()`);
  assert.equal(trend.days, 30);
  assert.deepEqual(trend.lines, [['Client 1.1.0', 3], ['Client 1.2.0', 2]]);
  assert.deepEqual(await page.axe(), [], 'the trends');

  // On a phone: nothing wider than the screen, and still no findings.
  await page.send('Emulation.setDeviceMetricsOverride', { width: 390, height: 844, deviceScaleFactor: 2, mobile: true });
  for (const url of [desk, `${desk}report/?number=${number}`, `${desk}releases/`, `${desk}trends/`]) {
    await page.ready(url);
    assert.ok(await page.eval('document.documentElement.scrollWidth <= 390'), `${url} fits 390 px`);
    assert.deepEqual(await page.axe(), [], `${url} at 390 × 844`);
  }
  await page.screenshot('studio-trends-phone.png');
});
