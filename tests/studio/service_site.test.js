'use strict';
// The kelm-portal service and the example nginx site as kelm-studio ships them: systemd-analyze
// finds the unit clean and well sandboxed; the portal runs with the command line the unit builds
// from /etc/default/kelm-portal; and nginx with the example site, adapted to loopback and a
// certificate made here, answers through TLS: /launch/ from the portal with the player's own
// address, /files/ itself with ranges, nothing else.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const http = require('node:http');
const os = require('node:os');
const net = require('node:net');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const STUDIO = path.join(ROOT, 'packaging', 'studio');
const UNIT = path.join(STUDIO, 'kelm-portal.service');
const PORTAL = process.env.KELM_PORTAL;
const PUBLISH = process.env.KELM_PUBLISH;
// The exposure `systemd-analyze security` gives the unit, as the README states it.
const EXPOSURE = 1.1;
// The player's address, seen by nginx only.
const PLAYER = '127.0.0.7';

// KEY=VALUE lines as systemd reads an EnvironmentFile: comments, blank lines, quoted values.
function readEnvironmentFile(text) {
  const env = {};
  for (const line of text.split('\n')) {
    const m = /^\s*([A-Za-z_][A-Za-z0-9_]*)=(.*?)\s*$/.exec(line);
    if (!m || /^\s*[#;]/.test(line)) continue;
    const quoted = /^"(.*)"$/.exec(m[2]) || /^'(.*)'$/.exec(m[2]);
    env[m[1]] = quoted ? quoted[1] : m[2];
  }
  return env;
}

// The unit's settings: key -> every value, in order.
function readUnit(text) {
  const settings = {};
  for (const line of text.split('\n')) {
    const m = /^([A-Za-z]+)=(.*)$/.exec(line);
    if (m) (settings[m[1]] ||= []).push(m[2]);
  }
  return settings;
}

// ExecStart= expanded as systemd does: ${NAME} is one word, $NAME alone splits at whitespace.
function commandLine(execStart, env) {
  return execStart.split(/\s+/).flatMap((word) => {
    const split = /^\$([A-Za-z_][A-Za-z0-9_]*)$/.exec(word);
    if (split) return (env[split[1]] || '').split(/\s+/).filter(Boolean);
    return [word.replace(/\$\{([A-Za-z_][A-Za-z0-9_]*)\}/g, (_, name) => env[name] || '')];
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function until(what, probe, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await probe()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function request(url, { headers = {}, ca } = {}) {
  const get = url.startsWith('https:') ? https.get : http.get;
  return new Promise((resolve, reject) => {
    const req = get(url, { headers, ca, localAddress: PLAYER, agent: false, timeout: 10000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('timeout', () => req.destroy(new Error(`${url}: no answer`)));
    req.on('error', reject);
  });
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

async function stop(child) {
  if (!child || exited(child)) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await gone;
  clearTimeout(timer);
}

test('systemd-analyze finds the unit clean, sandboxed to the stated exposure', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-unit-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // The unit names the installed program, and its Documentation= the installed manual page:
  // here the build's program and the source's page stand in for them.
  const unit = path.join(dir, 'kelm-portal.service');
  fs.writeFileSync(unit, fs.readFileSync(UNIT, 'utf8').replaceAll('/usr/bin/kelm-portal', PORTAL));
  fs.mkdirSync(path.join(dir, 'man', 'man1'), { recursive: true });
  fs.copyFileSync(path.join(STUDIO, 'kelm-portal.1'), path.join(dir, 'man', 'man1', 'kelm-portal.1'));
  const env = { ...process.env, MANPATH: path.join(dir, 'man'), SYSTEMD_LOG_LEVEL: 'notice' };

  const verify = spawnSync('systemd-analyze', ['verify', unit], { env, encoding: 'utf8' });
  assert.equal(verify.status, 0, verify.stderr);
  assert.equal(verify.stdout + verify.stderr, '');

  const security = spawnSync('systemd-analyze', ['security', '--offline=yes', '--no-pager', unit], { env, encoding: 'utf8' });
  const overall = /Overall exposure level for kelm-portal\.service: ([\d.]+)/.exec(security.stdout);
  assert.ok(overall, security.stdout + security.stderr);
  assert.equal(Number(overall[1]), EXPOSURE, security.stdout);
  // What it cannot do without: the network, and a root file system it reads.
  const open = security.stdout.split('\n').filter((l) => l.startsWith('✗')).map((l) => l.split(/\s+/)[1]);
  assert.deepEqual(open.sort(), ['DeviceAllow=', 'IPAddressDeny=', 'PrivateNetwork=', 'RestrictAddressFamilies=~AF_(INET|INET6)',
    'RestrictAddressFamilies=~AF_UNIX', 'RootDirectory=/RootImage='].sort(), security.stdout);
});

test('the service\'s portal behind the example nginx site, through TLS', async (t) => {
  // The test's folder is read by nginx's workers, who run as "nobody" under root.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-site-'));
  fs.chmodSync(dir, 0o755);
  const children = [];
  t.after(async () => {
    for (const child of children.reverse()) await stop(child);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const logs = {};
  const run = (name, args) => {
    const child = spawn(args[0], args.slice(1), { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
    logs[name] = '';
    child.stdout.on('data', (c) => { logs[name] += c; });
    child.stderr.on('data', (c) => { logs[name] += c; });
    children.push(child);
    return child;
  };
  const show = () => Object.entries(logs).map(([n, l]) => `--- ${n}\n${l.slice(-3000)}`).join('\n');

  const [portalPort, metricsPort, httpsPort, httpPort] = [await freePort(), await freePort(), await freePort(), await freePort()];
  const base = `https://127.0.0.1:${httpsPort}`;

  // One version with a file of its own, published as a studio would.
  const releases = path.join(dir, 'releases');
  const publish = path.join(dir, 'publish');
  const data = crypto.randomBytes(100 * 1024 + 7);
  fs.mkdirSync(path.join(releases, 'kelm', '1.0.0', 'Ember Hollow'), { recursive: true });
  fs.writeFileSync(path.join(releases, 'kelm', '1.0.0', 'Ember Hollow', 'data.bin'), data);
  fs.mkdirSync(publish);
  execFileSync(PUBLISH, ['--web-seed', `${base}/files/`, releases, publish], { stdio: 'pipe' });
  fs.chmodSync(publish, 0o755);
  const published = execFileSync('find', [publish, '-name', 'data.bin'], { encoding: 'utf8' }).trim();
  assert.ok(published, 'kelm-publish copied the data');
  const filesPath = path.relative(publish, published).split(path.sep).map(encodeURIComponent).join('/');
  // A file outside the publish folder, which a symbolic link inside must not hand out.
  fs.writeFileSync(path.join(dir, 'outside.txt'), 'not published\n');
  fs.symlinkSync(path.join(dir, 'outside.txt'), path.join(publish, 'link'));

  // The portal as the unit starts it, from the shipped settings with this test's folders and
  // ports in place of the studio's.
  const settings = readUnit(fs.readFileSync(UNIT, 'utf8'));
  const env = {};
  for (const line of settings.Environment) Object.assign(env, readEnvironmentFile(line.split(/ (?=[A-Z_]+=)/).join('\n')));
  assert.deepEqual(settings.EnvironmentFile, ['-/etc/default/kelm-portal']);
  Object.assign(env, readEnvironmentFile(fs.readFileSync(path.join(STUDIO, 'kelm-portal.default'), 'utf8')));
  assert.match(env.KELM_PORTAL_OPTIONS, /--trusted-proxy 127\.0\.0\.1\b/);
  assert.match(env.KELM_PORTAL_OPTIONS, /--metrics 127\.0\.0\.1:9464\b/);
  Object.assign(env, {
    KELM_PORTAL_PORT: String(portalPort),
    KELM_PORTAL_PUBLISH: publish,
    KELM_PORTAL_DATABASE: path.join(dir, 'reports.sqlite'),
    KELM_PORTAL_OPTIONS: env.KELM_PORTAL_OPTIONS.replace(':9464', `:${metricsPort}`),
  });
  const command = commandLine(settings.ExecStart[0], env);
  assert.equal(command[0], '/usr/bin/kelm-portal');
  command[0] = PORTAL;
  const portal = run('portal', command);
  await until('the portal', () => exited(portal) ? Promise.reject(new Error(show())) : /serving/.test(logs.portal), 20000);

  // The example site on loopback with a certificate of its own.
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'pipe' });
  const example = fs.readFileSync(path.join(STUDIO, 'nginx-kelm-portal.conf'), 'utf8');
  const site = [
    [/^\s*listen \[::\]:.*\n/gm, ''],
    [/listen 80;/, `listen 127.0.0.1:${httpPort};`],
    [/listen 443 ssl/, `listen 127.0.0.1:${httpsPort} ssl`],
    [/server 127\.0\.0\.1:8080;/, `server 127.0.0.1:${portalPort};`],
    [/ssl_certificate \S+;/, `ssl_certificate ${cert};`],
    [/ssl_certificate_key \S+;/, `ssl_certificate_key ${key};`],
    [/alias \/srv\/kelm\/publish\/;/, `alias ${publish}/;`],
  ].reduce((text, [from, to]) => {
    assert.match(text, from, `the example site has ${from}`);
    return text.replace(from, to);
  }, example);
  const nginxDir = path.join(dir, 'nginx');
  fs.mkdirSync(nginxDir);
  fs.writeFileSync(path.join(nginxDir, 'site.conf'), site);
  const temps = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map((n) => `  ${n}_temp_path ${path.join(nginxDir, n)};\n`).join('');
  fs.writeFileSync(path.join(nginxDir, 'nginx.conf'), `daemon off;\nworker_processes 1;\npid ${path.join(nginxDir, 'nginx.pid')};\n`
    + `events { worker_connections 64; }\nhttp {\n  access_log ${path.join(nginxDir, 'access.log')};\n${temps}`
    + `  include ${path.join(nginxDir, 'site.conf')};\n}\n`);
  const nginxProgram = fs.existsSync('/usr/sbin/nginx') ? '/usr/sbin/nginx' : 'nginx';
  const nginx = run('nginx', [nginxProgram, '-p', nginxDir, '-e', path.join(nginxDir, 'error.log'), '-c', path.join(nginxDir, 'nginx.conf')]);
  const ca = fs.readFileSync(cert);
  await until('nginx', async () => {
    if (exited(nginx)) throw new Error(show());
    return (await request(`${base}/`, { ca }).catch(() => null))?.status === 404;
  }, 10000);

  await t.test('/launch/ answers come from the portal, which logs the player\'s address', async () => {
    const updates = await request(`${base}/launch/updates/?shortname=kelm&version=0&callback=cb`, { ca });
    assert.equal(updates.status, 200, show());
    const jsonp = /^(?:\/\*\*\/)?cb\((.*)\);?\s*$/s.exec(updates.body.toString());
    assert.ok(jsonp, updates.body.toString());
    const answer = JSON.parse(jsonp[1]);
    assert.equal(answer.err, 0);
    // The torrent links name the files where the settings' --files-url says players reach them.
    assert.equal(answer.data.config.torrent, 'https://portal.example.com/files/kelm/kelm-1.0.0.torrent');
    // A report with a log near the portal's limit: far longer than nginx's default request line.
    const log = 'é line of the game\'s log\n'.repeat(7000);
    const report = await request(`${base}/launch/report/?launcher=1&client=1.0.0&text=${encodeURIComponent(log)}`, { ca });
    assert.equal(report.status, 200, report.body.toString());
    assert.match(JSON.parse(report.body).tracking_number, /^KR-/);
    await until('the log lines', () => /"GET \/launch\/report\/\?\.\.\." 200/.test(logs.portal));
    const lines = logs.portal.split('\n').filter((l) => /"GET \/launch\//.test(l));
    assert.equal(lines.length, 2, logs.portal);
    for (const line of lines) assert.equal(line.split(' ')[1], PLAYER, line);
  });

  await t.test('/files/ comes from the publish folder, one range at a time', async () => {
    const n = data.length;
    // [Range, status, first and last byte answered]
    const cases = [
      [null, 200, 0, n - 1],
      ['bytes=1000-1999', 206, 1000, 1999],
      ['bytes=-7', 206, n - 7, n - 1],
      [`bytes=${n - 3}-`, 206, n - 3, n - 1],
      [`bytes=${n - 3}-${n + 100}`, 206, n - 3, n - 1],
      [`bytes=${n}-`, 416],
      // More ranges than one: the whole file.
      ['bytes=0-1,5-6', 200, 0, n - 1],
    ];
    for (const [range, status, first, last] of cases) {
      const res = await request(`${base}/files/${filesPath}`, { ca, headers: range ? { Range: range } : {} });
      assert.equal(res.status, status, `${range}`);
      if (status === 416) continue;
      assert.ok(res.body.equals(data.subarray(first, last + 1)), `${range}: ${res.body.length} bytes`);
      if (status === 206) assert.equal(res.headers['content-range'], `bytes ${first}-${last}/${n}`);
    }
    assert.ok(!/\/files\//.test(logs.portal), 'the portal served no file');
    const manifest = await request(`${base}/files/manifest.json`, { ca });
    assert.equal(manifest.status, 200);
    assert.deepEqual(JSON.parse(manifest.body), JSON.parse(fs.readFileSync(path.join(publish, 'manifest.json'))));
  });

  await t.test('nothing else is answered: no metrics, no symbolic links, no listings, no plain HTTP', async () => {
    const metrics = await request(`http://127.0.0.1:${metricsPort}/metrics`).catch((e) => e);
    assert.ok(!(metrics instanceof Error) && metrics.status === 200, 'the portal serves its metrics on loopback');
    for (const target of ['/metrics', '/files/link', '/files/', '/reports.sqlite', '/']) {
      const res = await request(`${base}${target}`, { ca });
      assert.ok([403, 404, 400].includes(res.status), `${target}: ${res.status}`);
    }
    const plain = await request(`http://127.0.0.1:${httpPort}/launch/updates/?shortname=kelm&version=0`);
    assert.equal(plain.status, 301);
    assert.match(plain.headers.location, /^https:\/\//);
  });
});
