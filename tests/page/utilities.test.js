'use strict';
// The page's utilities as the browser runs them: the page's own scripts, in the order index.html
// loads them, run as plain scripts in one context, with a local storage of its own and no browser
// objects.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const PAGE = path.resolve(__dirname, '..', '..', 'resources', 'launcher_page', 'js');
// Third-party scripts and the browser-only stand-in for the native object stay out.
const PAGE_SCRIPTS = [...fs.readFileSync(path.join(PAGE, '..', 'index.html'), 'utf8')
  .matchAll(/<script src="js\/([^"/]+\.js)"><\/script>/g)]
  .map((m) => m[1]).filter((name) => name !== 'mock-launcher.js');

function loadPage(stored = {}, consoleLog = () => {}) {
  const items = new Map(Object.entries(stored));
  const context = vm.createContext({
    console: { log: consoleLog },
    localStorage: {
      getItem: (k) => (items.has(k) ? items.get(k) : null),
      setItem: (k, v) => items.set(k, String(v)),
      removeItem: (k) => items.delete(k),
    },
  });
  for (const file of PAGE_SCRIPTS) {
    vm.runInContext(fs.readFileSync(path.join(PAGE, file), 'utf8'), context, { filename: file });
  }
  return context;
}

const ru = loadPage();
const en = loadPage({ LAUNCHER_LANG: 'en' });

test('format fills the numbered placeholders that have arguments', () => {
  const cases = [
    ['{0} из {1}', ['a', 'b'], 'a из b'],
    ['{1}-{0}-{1}', [1, 2], '2-1-2'],
    ['{0} and {1}', ['x'], 'x and {1}'],
    ['{0}', [0], '0'],
    ['{0}', [''], ''],
    ['{0}{0}', [undefined], '{0}{0}'],
    ['no placeholders', [1], 'no placeholders'],
    ['{a} {0}', ['z'], '{a} z'],
    ['{0}', ['$&'], '$&'],
    ['{10}', Array.from({ length: 11 }, (_, i) => i), '10'],
  ];
  const format = vm.runInContext('(function (text, args) { return text.format.apply(text, args); })', ru);
  for (const [text, args, want] of cases) {
    assert.equal(format(text, args), want, `${text} with ${args.length} arguments`);
  }
});

test('formatSizeUnits uses decimal units in both languages', () => {
  const cases = [
    [0, '0 байт', '0 байт'],
    [-5, '0 байт', '0 байт'],
    [0.5, '0 байт', '0 байт'],
    [1, '1 байт', '1 bytes'],
    [999, '999 байт', '999 bytes'],
    [1000, '1 КБ', '1 KB'],
    [1500, '1.5 КБ', '1.5 KB'],
    [999999, '999.999 КБ', '999.999 KB'],
    [1000000, '1 МБ', '1 MB'],
    [2500000, '2.5 МБ', '2.5 MB'],
    [1000000000, '1.00 ГБ', '1.00 GB'],
    [1234567890, '1.23 ГБ', '1.23 GB'],
    [1005000000000, '1005.00 ГБ', '1005.00 GB'],
  ];
  for (const [bytes, wantRu, wantEn] of cases) {
    assert.equal(ru.formatSizeUnits(bytes), wantRu, `${bytes} in Russian`);
    assert.equal(en.formatSizeUnits(bytes), wantEn, `${bytes} in English`);
  }
});

test('formatSpace gives disk sizes with three significant digits at most', () => {
  const cases = [
    [0, '0 байт', '0 bytes'],
    [undefined, '0 байт', '0 bytes'],
    [999, '999 байт', '999 bytes'],
    [1000, '1 КБ', '1 KB'],
    [1049, '1.05 КБ', '1.05 KB'],
    [12345, '12.3 КБ', '12.3 KB'],
    [1048576, '1.05 МБ', '1.05 MB'],
    [1044480, '1.04 МБ', '1.04 MB'],
    [123456789, '123 МБ', '123 MB'],
    [999999999, '1000 МБ', '1000 MB'],
    [52428800000, '52.4 ГБ', '52.4 GB'],
    [2000000000000, '2 ТБ', '2 TB'],
  ];
  for (const [bytes, wantRu, wantEn] of cases) {
    assert.equal(ru.formatSpace(bytes), wantRu, `${bytes} in Russian`);
    assert.equal(en.formatSpace(bytes), wantEn, `${bytes} in English`);
  }
});

test('isDiskFull knows a full disk or quota from native errors and engine codes', () => {
  const cases = [
    [new Error('file.write: No space left on device:system:28'), undefined, true],
    [new Error("new.write: Disk quota exceeded:generic:122"), undefined, true],
    ['file_write: No space left on device:system:28', undefined, true],
    [new Error('file.write: Permission denied:system:13'), undefined, false],
    [new Error('bz2.unpack: data error:bz2:28'), undefined, false],
    [new Error('a step of 28:system:1'), undefined, false],
    [null, undefined, false],
    [28, 'system', true],
    [122, 'generic', true],
    ['28', 'system', true],
    [28, 'libtorrent', false],
    [5, 'system', false],
  ];
  for (const [error, category, want] of cases) {
    assert.equal(ru.isDiskFull(error, category), want, `${error} ${category}`);
  }
});

test('__ translates only what the English table holds', () => {
  assert.equal(ru.__(' ГБ'), ' ГБ');
  assert.equal(en.__(' ГБ'), ' GB');
  assert.equal(en.__('{0} из {1} ({2}%) {3}/сек'), '{0} of {1} ({2}%) {3}/sec');
  assert.equal(en.__('Discord'), 'Discord');
  assert.equal(en.__('Такого текста нет в таблице'), 'Такого текста нет в таблице');
  assert.equal(en.__('toString'), 'toString', 'inherited members are no entries');
  const other = loadPage({ LAUNCHER_LANG: 'de' });
  assert.equal(other.__(' ГБ'), ' ГБ', 'a language without a table shows the Russian text');
});

test('tmpl inserts values, runs code and keeps quotes and line breaks', () => {
  const cases = [
    ['<b><%= name %></b>', { name: 'x' }, '<b>x</b>'],
    ["<a title='<%= t %>'>it's</a>", { t: 'q' }, "<a title='q'>it's</a>"],
    ['<% for (var i = 0; i < n; i++) { %><i><%= i %></i><% } %>', { n: 3 }, '<i>0</i><i>1</i><i>2</i>'],
    ['<% if (on) { %>yes<% } else { %>no<% } %>', { on: false }, 'no'],
    ['a\n\tb\r\nc', { x: 1 }, 'a  b  c'],
    ['<%= a + b %>', { a: 2, b: 3 }, '5'],
    ["<%= 'it\\'s' %>", { x: 1 }, "it's"],
    ['\\n stays', { x: 1 }, '\\n stays'],
    ['<%= a %> <% /* unclosed', { a: 1 }, '1 <% /* unclosed'],
    ['<%= list.length %> items', { list: [1, 2] }, '2 items'],
  ];
  for (const [template, data, want] of cases) {
    assert.equal(ru.tmpl(template, data), want, template);
  }
  const compiled = ru.tmpl('<%= v %>!');
  assert.equal(typeof compiled, 'function', 'without data the compiled template comes back');
  assert.equal(compiled({ v: 'again' }), 'again!');
});

test('extend chains prototypes and keeps the child constructor', () => {
  const result = vm.runInContext(`(function () {
    function A() { this.a = 1; } A.prototype.who = function () { return 'A'; };
    function B() { A.call(this); this.b = 2; } extend(B, A);
    B.prototype.own = function () { return 'B'; };
    var b = new B();
    return JSON.stringify([b instanceof A, b instanceof B, b.constructor === B, b.who(), b.own(), b.a, b.b,
            typeof A.prototype.own]);
  })()`, ru);
  assert.deepEqual(JSON.parse(result), [true, true, true, 'A', 'B', 1, 2, 'undefined']);
});

test('the page objects inherit as laid out', () => {
  const chain = vm.runInContext(`JSON.stringify([
    new Launcher() instanceof Application, new Launcher() instanceof BaseFunctions, new Launcher() instanceof BaseLog,
    new Client() instanceof Application, new Torrent({url: 'http://h/a/b.torrent'}) instanceof BaseLog,
    new Patch({}) instanceof BaseLog, new Torrent({url: 'http://h/a/b.torrent'}).resumeName,
    USER_ID, typeof ga(), CURRENT_TORRENT, clientApp])`, ru);
  assert.deepEqual(JSON.parse(chain), [true, true, true, true, true, true, 'Portal/data/b.ftrm', 0, 'undefined', null, null]);
});

test('the time left reads in the largest two units', () => {
  const cases = [
    [0, '0сек', '0sec'],
    [0.7, '0сек', '0sec'],
    [1, '1сек', '1sec'],
    [59, '59сек', '59sec'],
    [60, '1мин', '1min'],
    [61, '1мин 1сек', '1min 1sec'],
    [3599, '59мин 59сек', '59min 59sec'],
    [3600, '1ч', '1h'],
    [3660, '1ч 1мин', '1h 1min'],
    [7199, '1ч 59мин', '1h 59min'],
    [86399, '23ч 59мин', '23h 59min'],
    [86400, '1д', '1d'],
    [90000, '1д 1ч', '1d 1h'],
    [3 * 86400 + 59 * 60, '3д', '3d'],
  ];
  const unit = (lang, text) => lang.__(text);
  for (const [seconds, want] of cases) {
    assert.equal(ru.formatTimeLeft(seconds), want, `${seconds} s`);
  }
  // English takes the units from the table, whatever they are.
  const english = en.formatTimeLeft(90000);
  assert.equal(english, `1${unit(en, 'д')} 1${unit(en, 'ч')}`);

  const rates = [
    [1000, [], 'неизвестно'],
    [1000, [10, 10, 10, 10], 'неизвестно'],
    [1000, [0, 0, 0, 0, 0], 'неизвестно'],
    [1000, [0, 0, 0, 0, 4], 'неизвестно'],  // 4 / 5 rounds down to nothing
    [1000, [10, 10, 10, 10, 10], '1мин 40сек'],
    [1000, [50, 0, 0, 0, 0], '1мин 40сек'],
    [0, [10, 10, 10, 10, 10], '0сек'],
    [36000000, [1000, 1000, 1000, 1000, 1000], '10ч'],
  ];
  for (const [remaining, list, want] of rates) {
    assert.equal(ru.timeLeftText(remaining, list), want, `${remaining} bytes at ${list}`);
  }
});

test('stored settings fall back to the defaults for what is broken or missing', () => {
  const defaults = { ...ru.SETTINGS_DEFAULTS };
  const cases = [
    [null, {}],
    ['', {}],
    ['{not json', {}],
    ['null', {}],
    ['5', {}],
    ['"text"', {}],
    ['[1, 2]', {}],
    ['{}', {}],
    ['{"tcp_port": "60000"}', { tcp_port: '60000' }],
    ['{"close_tray": false, "no_sound": true}', { close_tray: false, no_sound: true }],
    [JSON.stringify({ ...defaults, seed: true }), { seed: true }],
  ];
  for (const [stored, changed] of cases) {
    assert.deepEqual({ ...ru.parseSettings(stored) }, { ...defaults, ...changed }, String(stored));
  }
  assert.equal(ru.SETTINGS_DEFAULTS.tcp_port, '56300', 'parsing never changes the defaults');
});

test('while a game client runs the torrent yields: its download capped, its seeding paused', () => {
  const settings = (changed) => { const v = { ...ru.SETTINGS_DEFAULTS, ...changed }; return (k) => v[k]; };
  const cases = [
    // changed settings, a game running, want: download, upload (bytes per second, 0: none), seed
    [{}, false, [0, 0, true]],
    [{}, true, [512 * 1024, 0, false]],
    [{ game_yield: false }, true, [0, 0, true]],
    [{ game_download_rate_limit: '2048' }, true, [2048 * 1024, 0, false]],
    [{ game_download_rate_limit: 'x' }, true, [1024, 0, false]],
    [{ use_download_rate_limit: true, download_rate_limit: '100' }, true, [100 * 1024, 0, false]],
    [{ use_download_rate_limit: true, download_rate_limit: '4000' }, true, [512 * 1024, 0, false]],
    [{ use_download_rate_limit: true, download_rate_limit: '4000' }, false, [4000 * 1024, 0, true]],
    [{ use_upload_rate_limit: true, upload_rate_limit: '50' }, true, [512 * 1024, 50 * 1024, false]],
  ];
  for (const [changed, running, [download, upload, seed]] of cases) {
    assert.deepEqual({ ...ru.torrentLimits(settings(changed), running) }, { download, upload, seed },
                     `${JSON.stringify(changed)} ${running ? 'playing' : 'not playing'}`);
  }
});

test('the report log keeps the most recent lines within its bound', () => {
  const lines = Array.from({ length: 500 }, (_, i) => `[12:00:00] [info] line ${i} ${'ж'.repeat(i % 7)}`);
  for (const limit of [1, 100, 1000, 6000, 100000]) {
    const text = ru.recentLogText(lines, limit);
    assert.ok(encodeURIComponent(text).length <= limit, `within ${limit}`);
    if (limit >= 100) assert.ok(text.endsWith(lines[lines.length - 1]), `the last line kept at ${limit}`);
    const kept = text.split('\n');
    if (kept.length > 1) {
      const start = lines.length - kept.length;
      assert.deepEqual(kept, lines.slice(start), `whole recent lines at ${limit}`);
      const oneMore = lines.slice(start - 1).join('\n');
      assert.ok(start === 0 || encodeURIComponent(oneMore).length > limit, `as many as fit at ${limit}`);
    }
  }
  assert.equal(ru.recentLogText(lines, 10000000), lines.join('\n'));
  assert.equal(ru.recentLogText([], 100), '');
  const long = 'x'.repeat(50) + 'y'.repeat(50);
  assert.equal(ru.recentLogText([long], 40), 'y'.repeat(40), 'one long line keeps its end');
});

test('the page log keeps its recent lines: 100,000 alerts leave it bounded and a report loses nothing', () => {
  const written = [];
  const page = loadPage({}, (line) => written.push(line));
  const torrent = new page.Torrent({ url: 'http://127.0.0.1/kelm-1.0.0.torrent' });
  const longest = { lines: 0, chars: 0 };
  for (let i = 0; i < 100000; ++i) {
    // A chatty peer; now and then an alert far longer than a report can carry.
    const message = i % 10007 === 0 ? `peer ${i} ${'щ'.repeat(20000)} end` : `peer 127.0.0.1:${i} ${'ж'.repeat(i % 50)}`;
    torrent.onAlert(i % 3 ? 0 : 1, 'peer_error_alert', message, {});
    longest.lines = Math.max(longest.lines, page.launcher_app_logs.length);
    if (i % 1000 === 0) {
      longest.chars = Math.max(longest.chars, page.launcher_app_logs.reduce((n, l) => n + l.length, 0));
      assert.equal(page.recentLogText(page.launcher_app_logs, page.REPORT_LOG_LIMIT),
                   page.recentLogText(written, page.REPORT_LOG_LIMIT), `the report after ${i + 1} alerts`);
    }
  }
  assert.equal(written.length, 100000, 'the console still gets every line');
  assert.ok(longest.lines <= page.LOG_KEEP_LINES * 1.25, `${longest.lines} lines kept at most`);
  assert.ok(longest.chars <= page.LOG_KEEP_LINES * 1.25 * page.LOG_KEEP_LINE_CHARS, `${longest.chars} characters kept at most`);
  assert.ok(page.launcher_app_logs.length >= page.LOG_KEEP_LINES, 'the recent lines are all there');
  assert.deepEqual([...page.launcher_app_logs.slice(-3)], written.slice(-3));
});

test('log lines carry the time of day and the level', () => {
  const line = ru.logLine('warning', ['a', 1, 'b'], new Date(2020, 0, 1, 7, 5, 9));
  assert.equal(line, '[07:05:09] [warning] a 1 b');
});

test('texts from outside become plain text', () => {
  assert.equal(ru.escapeHtml('<img src=x onerror="launcher.run_client(\'a\')">&'),
               '&lt;img src=x onerror=&quot;launcher.run_client(&#39;a&#39;)&quot;&gt;&amp;');
  assert.equal(ru.escapeHtml(42), '42');
});

test('addresses from outside are taken for links and pictures only when http or https', () => {
  const cases = [
    ['https://kelm.games/u/1', 'https://kelm.games/u/1'],
    [' HTTP://kelm.games/c?id=1&x="2" ', 'HTTP://kelm.games/c?id=1&x="2"'],
    ['javascript:alert(1)', ''],
    [' JavaScript:alert(1)', ''],
    ['data:text/html,<script>alert(1)</script>', ''],
    ['launcher://launcher_page/index.html', ''],
    ['//evil.example/x.png', ''],
    ['https:// spaced', ''],
    ['images/news/pic3.png', ''],
    ['', ''],
    [null, ''],
    [undefined, ''],
    [42, ''],
  ];
  for (const [value, expected] of cases) assert.equal(ru.webAddress(value), expected, JSON.stringify(value));
  assert.equal(ru.htmlText(undefined), '');
  assert.equal(ru.htmlText(null), '');
  assert.equal(ru.htmlText(0), '0');
  assert.equal(ru.htmlText('<b>"x"</b>'), '&lt;b&gt;&quot;x&quot;&lt;/b&gt;');
});
