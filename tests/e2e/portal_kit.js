'use strict';
// A loopback stand-in for the portal the launcher page talks to: JSONP answers by path, every
// request recorded. It can also serve the launcher page's own files over HTTP, laid out as the
// launcher scheme serves them, for a browser without the launcher's native object.

const fs = require('node:fs');
const path = require('node:path');
const { httpServer, Installation, Desktop, Launcher, Session, until } = require('./harness');

const ROOT = path.resolve(__dirname, '..', '..');
const PAGE_URL = 'launcher://launcher_page/index.html';
// The answer that makes a request fail as a server error would.
const FAIL = Symbol('fail');

// Page files that come from npm at build time, by their page path.
const VENDOR = {
  'js/vendor/jquery.min.js': 'jquery/dist/jquery.min.js',
  'js/vendor/jquery.flexslider-min.js': 'flexslider/jquery.flexslider-min.js',
  'js/vendor/ion.sound-2.1.3/ion.sound.min.js': 'ion-sound/js/ion.sound.min.js',
};

function pageFile(rel) {
  if (VENDOR[rel]) return path.join(ROOT, 'node_modules', VENDOR[rel]);
  const sound = rel.match(/^js\/vendor\/ion\.sound-2\.1\.3\/sounds\/([\w.]+)$/);
  if (sound) return path.join(ROOT, 'node_modules', 'ion-sound', 'sounds', sound[1]);
  const font = rel.match(/^fonts\/(Roboto-\w+\.\w+)$/);
  if (font) return path.join(ROOT, 'node_modules', 'roboto-fontface', 'fonts', 'roboto', font[1]);
  return path.join(ROOT, 'resources', 'launcher_page', rel);
}

const TYPES = { '.html': 'text/html', '.js': 'application/javascript', '.png': 'image/png', '.jpg': 'image/jpeg',
                '.mp3': 'audio/mpeg', '.ogg': 'audio/ogg', '.woff2': 'font/woff2', '.woff': 'font/woff', '.ttf': 'font/ttf' };

// News items as the portal sends them.
function newsItems(count) {
  return Array.from({ length: count }, (_, i) => ({
    id: 100 + i, icon: '', title: `Новость ${i + 1}`, display_date: `0${(i % 9) + 1}.03.2026`,
    text: `<p>Текст <b>новости</b> ${i + 1}</p>`, description: `Кратко о новости ${i + 1}`,
    author: i % 2 ? '' : 'Хранитель', author_link: 'https://kelm.games/u/1', comment_link: 'https://kelm.games/c/1',
    comment_count: i,
  }));
}

// Routes: path -> answer object, FAIL, or a function of the query giving one of them.
async function startPortal(routes = {}) {
  const requests = [];
  const server = await httpServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const query = Object.fromEntries(url.searchParams);
    if (url.pathname.startsWith('/launcher_page/')) {
      const file = pageFile(decodeURIComponent(url.pathname.slice('/launcher_page/'.length)));
      if (!fs.existsSync(file)) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      let body = fs.readFileSync(file);
      // Without the launcher nobody hands the page its portal: the stand-in names itself.
      if (file.endsWith('index.html')) {
        body = body.toString('utf8').replace('<head>', `<head><script>window.KELM_PORTAL_URL = ${JSON.stringify(server.url)};</script>`);
      }
      res.end(body);
      return;
    }
    requests.push({ path: url.pathname, query, length: req.url.length });
    let answer = portal.routes[url.pathname];
    if (typeof answer === 'function') answer = answer(query, url.pathname);
    Promise.resolve(answer).catch(() => FAIL).then((settled) => {
      if (settled === undefined || settled === FAIL) {
        res.writeHead(settled === FAIL ? 500 : 404, { 'Content-Type': 'text/plain' });
        res.end('no');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/javascript' });
      res.end(`${query.callback}(${JSON.stringify(settled)});`);
    });
  });
  const portal = {
    url: server.url, routes: { ...routes }, requests,
    count: (p) => requests.filter((r) => r.path === p).length,
    last: (p) => requests.filter((r) => r.path === p).pop(),
    close: server.close,
  };
  return portal;
}

// A route that asks another portal (the studio's kelm-portal) and answers what it answers.
function proxyTo(origin) {
  return async (query, pathname) => {
    const params = new URLSearchParams({ ...query, callback: 'cb' });
    const text = await (await fetch(`${origin}${pathname}?${params}`)).text();
    const m = /^(?:\/\*\*\/)?cb\(([\s\S]*)\);?\s*$/.exec(text);
    return m ? JSON.parse(m[1]) : FAIL;
  };
}

// Updates answers with nothing to install: both applications become ready at once.
function upToDate() {
  return {
    '/launch/updates/': (q) => ({ err: 0, data: { updates: [], config: { version: q.version, torrent: '' } } }),
    '/launch/permission/': { data: { has_updates: false, message: '' } },
    '/launch/json/news/kelm/': { news: newsItems(7) },
    '/launch/report/': { status: 'ok', tracking_number: 'KR-1' },
  };
}

// An installation whose kelm.ini starts the launcher page and names the stand-in portal, and
// trusts the portal's signing key when it has one.
function pageInstallation(portal, { launcherVersion = null, clientVersion = null } = {}) {
  const trust = portal.trustKey ? `[trust]\nkeys=${portal.trustKey}\n` : '';
  const install = new Installation({ ini: `[url]\nstart=${PAGE_URL}\nportal=${portal.url}\n${trust}` });
  if (launcherVersion !== null) fs.writeFileSync(path.join(install.portal, 'version.txt'), launcherVersion);
  if (clientVersion !== null) {
    fs.mkdirSync(path.join(install.root, 'Ember Hollow'), { recursive: true });
    fs.writeFileSync(path.join(install.root, 'Ember Hollow', 'version.txt'), clientVersion);
  }
  return install;
}

// Script errors of the page itself among the console lines.
function pageErrors(lines) {
  return lines.filter((l) => /^exception:/.test(l) || /Ошибка JavaScript|Error JavaScript/.test(l));
}

// The launcher on its page against a stand-in portal, on a desktop with a tray host. The
// installation (and so the page's local storage) lasts across restarts of the launcher.
class PageSession extends Session {
  static async start({ portal, versions = {}, args = [], ready = true, prepare = null, env = {}, desktop = {} } = {}) {
    const session = new PageSession();
    session.portal = portal;
    session.env = env;
    session.desktop = await Desktop.start({ tray: true, ...desktop });
    session.install = pageInstallation(portal, versions);
    if (prepare) prepare(session.install);
    try {
      await session.startLauncher(args, { ready });
    } catch (error) {
      session.diagnose('start');
      await session.stop();
      throw error;
    }
    return session;
  }

  async startLauncher(args = [], { ready = true } = {}) {
    this.launcher = await Launcher.start({ desktop: this.desktop, install: this.install, args, env: this.env || {} });
    this.page = this.launcher.page;
    await this.page.waitFor(`document.readyState === 'complete' && typeof launcherApp !== 'undefined' &&
                             !!launcherApp && $('#play').length === 1`, 30000);
    if (ready) await this.page.waitFor(`!!clientApp && !$('#play').prop('disabled')`, 20000);
  }

  // Starts the launcher once more in the same installation and waits for it to end.
  startAgain(args = [], timeoutMs = 15000) {
    return super.startAgain(args, this.env || {}, timeoutMs);
  }

  // The launcher's main window (the page's title names it); mapped or not.
  windowId() {
    return until('the main window', () => {
      const found = this.desktop.x(['search', '--name', '^KELM: Portal$']);
      return found && found.split('\n')[0];
    }, 15000);
  }

  trayIconShown() {
    return this.desktop.x(['search', '--name', '^kelm-launcher$']) !== '';
  }

  // Runs the page's tray menu choice as the native side does, by position.
  trayChoice(idx) {
    return this.page.evaluate(`launcher.wnd.on_notify_icon_menu(${idx})`);
  }

  // Quits through the tray menu and returns the exit. The choice runs after the evaluation has
  // answered: the launcher may be gone before an answer could leave it.
  async quit() {
    await this.page.evaluate('setTimeout(function () { launcher.wnd.on_notify_icon_menu(5); }, 0)');
    const exit = await Promise.race([this.launcher.exited,
      new Promise((resolve) => setTimeout(() => resolve({ code: 'still running' }), 20000))]);
    this.page.close();
    return exit;
  }

  diagnose(name) {
    super.diagnose(name);
    console.error(`--- portal requests ---\n${this.portal.requests.map((r) => r.path).join('\n')}`);
  }
}

module.exports = { PageSession, startPortal, proxyTo, upToDate, newsItems, pageInstallation, pageErrors, FAIL, PAGE_URL };
