'use strict';
// The studio's side for the launcher page's update tests, all on 127.0.0.1: demo versions made by
// the generator, published by kelm-publish into a temporary folder, served by a running
// kelm-portal (also the web seed) and opentracker, with aria2c as another peer.

const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { freePort, until, BUILD } = require('./harness');

const ROOT = path.resolve(__dirname, '..', '..');
const TOOLS = path.join(BUILD, 'tools');
const PUBLISH_TOOL = path.join(TOOLS, 'kelm-publish');
const PORTAL_TOOL = path.join(TOOLS, 'kelm-portal');
const DEMO_GAME = path.join(TOOLS, 'demo', 'kelm.exe');
const DEMO_VERSIONS = path.join(ROOT, 'tools', 'demo', 'kelm-demo-versions');

// The info dictionary's SHA-1 of a torrent file (bencoded), as hex.
function infoHash(torrentFile) {
  const data = fs.readFileSync(torrentFile);
  let pos = 0;
  const skip = () => {
    const c = data[pos];
    if (c === 0x64 || c === 0x6c) {  // d, l
      ++pos;
      while (data[pos] !== 0x65) {
        if (c === 0x64) skip();
        skip();
      }
      ++pos;
    } else if (c === 0x69) {  // i
      pos = data.indexOf(0x65, pos) + 1;
    } else {
      const colon = data.indexOf(0x3a, pos);
      pos = colon + 1 + Number(data.toString('latin1', pos, colon));
    }
  };
  ++pos;  // the outer dictionary
  while (data[pos] !== 0x65) {
    const colon = data.indexOf(0x3a, pos);
    const len = Number(data.toString('latin1', pos, colon));
    const key = data.toString('latin1', colon + 1, colon + 1 + len);
    pos = colon + 1 + len;
    const start = pos;
    skip();
    if (key === 'info') return crypto.createHash('sha1').update(data.subarray(start, pos)).digest('hex');
  }
  throw new Error(`no info dictionary in ${torrentFile}`);
}

// Every file below `dir`: relative path -> sha1 and whether its owner may execute it.
function tree(dir, { skip = () => false } = {}) {
  const out = {};
  const walk = (rel) => {
    for (const e of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (skip(r)) continue;
      if (e.isDirectory()) walk(r);
      else {
        const full = path.join(dir, r);
        const x = (fs.statSync(full).mode & 0o100) !== 0;
        out[r] = crypto.createHash('sha1').update(fs.readFileSync(full)).digest('hex') + (x ? ' x' : '');
      }
    }
  };
  if (fs.existsSync(dir)) walk('');
  return out;
}

function spawnLogged(cmd, args, log, options = {}) {
  const fd = fs.openSync(log, 'a');
  const child = spawn(cmd, args, { stdio: ['ignore', fd, fd], ...options });
  fs.closeSync(fd);
  return child;
}

function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
    child.once('exit', () => { clearTimeout(timer); resolve(); });
    child.kill('SIGTERM');
  });
}

class Studio {
  // `game`: demo versions of the client to publish at once; `launcher`: launcher versions as
  // {version: {file: content or a path to copy}}; `assetSize`: bytes of the big demo assets;
  // `sign`: torrents signed with a key of the studio's own (`trustKey`, its public half);
  // `demoArgs`: more options of the demo version maker; `pieceSize`: the torrents' piece size.
  static async start({ game = ['1.0.0'], launcher = { 1: {} }, assetSize = 96 * 1024, ini = {},
                       sign = true, demoArgs = [], pieceSize = 16384 } = {}) {
    const studio = new Studio();
    studio.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelm-studio-'));
    fs.chmodSync(studio.dir, 0o755);  // opentracker reads its list as the user nobody
    studio.releases = path.join(studio.dir, 'releases');
    studio.publishDir = path.join(studio.dir, 'publish');
    // The keys of versions published ahead of their release, outside what the portal serves.
    studio.keysDir = path.join(studio.dir, 'release-keys');
    studio.assetSize = assetSize;
    studio.demoArgs = demoArgs;
    studio.pieceSize = pieceSize;
    studio.portalPort = await freePort();
    studio.trackerPort = await freePort();
    studio.children = [];
    try {
      if (sign) studio.makeKey();
      studio.addLauncherVersions(launcher);
      studio.addGameVersions(game, ini);
      await studio.publish();
      await studio.startTracker();
      await studio.startPortal();
    } catch (e) {
      await studio.stop();
      throw e;
    }
    return studio;
  }

  get url() { return `http://127.0.0.1:${this.portalPort}`; }
  get announce() { return `http://127.0.0.1:${this.trackerPort}/announce`; }

  // Demo game versions; the generator makes the whole list each time (its output is
  // deterministic), so earlier versions stay byte for byte.
  addGameVersions(versions, ini = {}) {
    if (typeof ini === 'function') ini = ini(this);
    this.gameVersions = versions.slice();
    execFileSync('python3', [DEMO_VERSIONS, '--game', DEMO_GAME, '--out', this.releases,
                             '--asset-size', String(this.assetSize), ...(this.demoArgs || []), ...versions],
                 { stdio: 'ignore' });
    for (const [version, list] of Object.entries(ini)) {
      fs.writeFileSync(path.join(this.releases, 'kelm', `${version}.ini.json`), JSON.stringify(list));
    }
  }

  addLauncherVersions(versions) {
    for (const [version, files] of Object.entries(versions)) {
      const top = path.join(this.releases, 'launcher', version, 'Portal');
      fs.mkdirSync(top, { recursive: true });
      fs.writeFileSync(path.join(top, 'release.txt'), `launcher ${version}\n`);
      for (const [name, content] of Object.entries(files)) {
        const target = path.join(top, name);
        fs.mkdirSync(path.dirname(target), { recursive: true });
        if (content && content.copy) {
          fs.copyFileSync(content.copy, target);
          if (content.append) fs.appendFileSync(target, content.append);
          fs.chmodSync(target, 0o755);
        } else {
          fs.writeFileSync(target, content);
        }
      }
    }
  }

  makeKey() {
    this.signingKey = path.join(this.dir, 'keys', 'studio.key');
    fs.mkdirSync(path.dirname(this.signingKey), { mode: 0o700 });
    execFileSync(PUBLISH_TOOL, ['keygen', this.signingKey], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.trustKey = fs.readFileSync(`${this.signingKey}.pub`, 'utf8').trim();
  }

  // Publishes the releases. Resolves once a running portal answers from them: it looks at its
  // manifest again at most once a second, so a launcher started at once could still be told of
  // the releases before.
  // `releaseAt` (Unix seconds): the new versions are published ahead of their release, encrypted
  // until then; a running portal then offers the newest one as a pre-load.
  async publish({ releaseAt = 0 } = {}) {
    const sign = this.signingKey ? ['--sign', this.signingKey] : [];
    const ahead = releaseAt ? ['--release-at', String(releaseAt)] : [];
    execFileSync(PUBLISH_TOOL, ['--tracker', this.announce, '--web-seed', `${this.url}/files/`,
                                '--piece-size', String(this.pieceSize || 16384), ...sign, '--keys', this.keysDir, ...ahead,
                                this.releases, this.publishDir],
                 { stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 64 << 20 });
    this.writeWhitelist();
    // opentracker reads its list again on a hang-up.
    if (this.tracker) this.tracker.kill('SIGHUP');
    const newest = this.gameVersions && this.gameVersions[this.gameVersions.length - 1];
    if (!this.portal || !newest) return;
    const before = this.gameVersions[this.gameVersions.length - 2];
    const asked = releaseAt ? `version=${before}` : 'version=0';
    await until('the portal serving the new release', async () =>
      (await fetch(`${this.url}/launch/updates/?shortname=kelm&${asked}`).then((r) => r.text(), () => ''))
        .includes(`"${newest}"`), 10000, 100);
  }

  writeWhitelist() {
    const hashes = [];
    for (const app of fs.readdirSync(this.publishDir, { withFileTypes: true })) {
      if (!app.isDirectory()) continue;
      for (const f of fs.readdirSync(path.join(this.publishDir, app.name))) {
        if (f.endsWith('.torrent')) hashes.push(infoHash(path.join(this.publishDir, app.name, f)));
      }
    }
    fs.writeFileSync(path.join(this.dir, 'whitelist'), hashes.join('\n') + '\n');
  }

  async startTracker() {
    const chroots = process.getuid && process.getuid() === 0;
    this.tracker = spawnLogged('opentracker', ['-i', '127.0.0.1', '-p', String(this.trackerPort), '-P',
                                               String(this.trackerPort), '-d', this.dir, '-w',
                                               chroots ? '/whitelist' : path.join(this.dir, 'whitelist')],
                               path.join(this.dir, 'opentracker.log'));
    this.children.push(this.tracker);
    await until('opentracker', () => httpStatus(`http://127.0.0.1:${this.trackerPort}/stats`).then((s) => s > 0), 10000, 100);
  }

  async startPortal() {
    this.portal = spawnLogged(PORTAL_TOOL, ['--port', String(this.portalPort), '--database',
                                            path.join(this.dir, 'reports.sqlite'), '--keys', this.keysDir,
                                            this.publishDir],
                              path.join(this.dir, 'portal.log'));
    this.children.push(this.portal);
    await until('kelm-portal', () => httpStatus(`${this.url}/launch/permission/?shortname=kelm&version=0`)
      .then((s) => s === 200), 10000, 100);
  }

  // Stops the portal (the "portal down" case) and starts it again.
  async stopPortal() {
    await stop(this.portal);
    this.children = this.children.filter((c) => c !== this.portal);
    this.portal = null;
  }

  // The published files of a game version as they lie below the installation root.
  gameFiles(version) {
    return tree(path.join(this.releases, 'kelm', version));
  }

  // The portal's request log so far, as the page tests' diagnosis lists it.
  get requests() { return this.requestLines().map((line) => ({ path: line })); }

  // Lines of the portal's request log so far (one line per request).
  requestLines(filter = /./) {
    const log = path.join(this.dir, 'portal.log');
    return fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter((l) => filter.test(l)) : [];
  }

  // aria2c fetching the full-data torrent of `version` into `dir` and staying as a seeder
  // (`seed` true) or ending once it has the data; returns the child.
  aria2(torrentPath, dir, { seed = false, webSeedOff = false } = {}) {
    const args = ['--enable-dht=false', '--enable-dht6=false', '--bt-enable-lpd=false', '--enable-peer-exchange=false',
                  '--disable-ipv6=true', '--summary-interval=0', '--console-log-level=warn', '--file-allocation=none',
                  '--bt-tracker-connect-timeout=2', '--bt-tracker-timeout=2', '--check-integrity=true',
                  '--bt-hash-check-seed=true', `--seed-time=${seed ? 60 : 0}`, `--log=${path.join(this.dir, 'aria2c-detail.log')}`,
                  '--log-level=info', '-d', dir, torrentPath];
    if (webSeedOff) args.unshift('--bt-exclude-tracker=', '--follow-torrent=false');
    const child = spawnLogged('aria2c', args, path.join(this.dir, 'aria2c.log'));
    this.children.push(child);
    return child;
  }

  async stop() {
    for (const child of this.children.reverse()) await stop(child);
    this.children = [];
    if (!process.env.KELM_KEEP_TEST_DIRS) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

function httpStatus(url) {
  return new Promise((resolve) => {
    require('node:http').get(url, (res) => { res.resume(); resolve(res.statusCode); })
      .on('error', () => resolve(0));
  });
}

module.exports = { Studio, tree, infoHash };
