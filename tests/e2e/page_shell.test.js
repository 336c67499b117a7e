'use strict';
// The launcher page in the real launcher against a loopback stand-in portal: start-up, news,
// pop-ups with their sounds, problem reports, the window and tray, position and language kept
// across restarts.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { until, sleep } = require('./harness');
const { PageSession, startPortal, upToDate, pageErrors, FAIL } = require('./portal_kit');

test('the launcher page in the real launcher', async (t) => {
  const portal = await startPortal(upToDate());
  const session = await PageSession.start({ portal, versions: { launcherVersion: '2.0\n', clientVersion: '5.1' } });
  const text = (selector) => session.page.evaluate(`$(${JSON.stringify(selector)}).text().replace(/\\s+/g, ' ').trim()`);
  const html = (selector) => session.page.evaluate(`$(${JSON.stringify(selector)}).html()`);
  const visible = (selector) => session.page.evaluate(`$(${JSON.stringify(selector)}).is(':visible')`);
  try {
    await t.test('starts in Russian, centred, with its tray icon and both applications ready', () =>
      session.check('start', async () => {
        assert.equal(await session.page.evaluate('document.documentElement.lang'), 'ru');
        assert.equal(await text('#play'), 'Играть');
        assert.equal(await text('#menu-news'), 'Новости');
        assert.equal(await text('#version-client'), 'Текущая версия клиента: 5.1');
        assert.equal(await text('#progress-status'), 'Клиент обновлен до последней версии.');
        const updates = portal.requests.filter((r) => r.path === '/launch/updates/').map((r) => [r.query.shortname, r.query.version]);
        assert.deepEqual(updates, [['launcher', '2.0'], ['kelm', '5.1']]);
        const id = await session.windowId();
        const { availWidth, availHeight } = await session.page.evaluate('({availWidth: screen.availWidth, availHeight: screen.availHeight})');
        await until('the window centred', () => {
          const g = session.desktop.geometry(id);
          return g.mapped && g.width === 900 && g.height === 601 &&
                 g.x === Math.floor((availWidth - 900) / 2) && g.y === Math.floor((availHeight - 601) / 2);
        }, 10000);
        assert.ok(session.trayIconShown(), 'tray icon');
        assert.deepEqual(pageErrors(session.page.console), []);
      }));

    await t.test('the portal origin comes from kelm.ini: read-only, for the main frame only', () =>
      session.check('portal', async () => {
        assert.equal(await session.page.evaluate(`KELM_PORTAL_URL = 'http://elsewhere'; KELM_PORTAL_URL`), portal.url);
        assert.equal(await session.page.evaluate(`(function () { 'use strict'; try { KELM_PORTAL_URL = 'x'; return 'changed'; }
          catch (e) { return e.name; } })()`), 'TypeError');
        assert.deepEqual(await session.page.evaluate(`new Promise(function (resolve) {
          var frame = document.createElement('iframe'); frame.src = 'launcher://test_patch.html';
          frame.onload = function () {
            resolve([typeof frame.contentWindow.launcher, typeof frame.contentWindow.KELM_PORTAL_URL]);
            frame.remove();
          };
          document.body.appendChild(frame); })`), ['object', 'undefined'], 'the bridge reaches the frame, the portal does not');
      }));

    await t.test('news: one request within ten minutes, five slides, both templates, open item', () =>
      session.check('news', async () => {
        await session.page.waitFor(`$('#slider .slides > li').length > 0`);
        assert.equal(await session.page.evaluate(`$('#slider .slides > li').length`), 5);
        assert.equal(await session.page.evaluate(`$('#news .news-title').length`), 7);
        assert.equal(await visible('#news'), false);
        await session.page.evaluate(`$('#menu-news').trigger('click')`);
        assert.equal(await visible('#news'), true);
        assert.equal(portal.count('/launch/json/news/kelm/'), 1, 'the second load reused the news');
        assert.equal(await session.page.evaluate(`$('#news .news-title.active').attr('data-target')`), '#news-item-100');
        assert.equal(await session.page.evaluate(`$('#news-item-100 .news-text b').text()`), 'новости', 'news text is markup');
        assert.match(await text('#news-item-101 .news-author'), /Неизвестно/);
        assert.match(await text('#news-item-100 .news-comments'), /Комментариев: 0/);

        await session.page.evaluate(`$('#news .news-close').trigger('click')`);
        assert.equal(await visible('#news'), false);
        assert.equal(await session.page.evaluate(`$('#menu-game').hasClass('active')`), true);
        await session.page.evaluate(`$('#slider .slides > li[data-id=103]').trigger('click')`);
        assert.equal(await visible('#news'), true);
        assert.equal(await session.page.evaluate(`$('#menu-news').hasClass('active') && !$('#menu-game').hasClass('active')`), true);
        assert.equal(await session.page.evaluate(`$('#news .news-title.active').attr('data-target')`), '#news-item-103');
        assert.deepEqual(await session.page.evaluate(`$('#news .news-item:visible').map(function () { return this.id; }).get()`),
                         ['news-item-103']);
        await session.page.evaluate(`$('#menu-game').trigger('click')`);

        portal.routes['/launch/json/news/kelm/'] = FAIL;
        await session.page.evaluate('launcherApp.newsLoaded = false; launcherApp.loadNews()');
        await session.page.waitFor(`$('#fancy-message').is(':visible') &&
          $('#fancy-message-text').text() === 'Не получилось загрузить новости. Попробуйте повторить попытку позднее.'`);
        assert.equal(portal.count('/launch/json/news/kelm/'), 2);
      }));

    await t.test('news fields from the portal show as text and run nothing; only "text" is markup', () =>
      session.check('news-markup', async () => {
        const hostile = (tag) => `<img src=x onerror="window.__ran.push('${tag}')"><b>${tag}</b>`;
        portal.routes['/launch/json/news/kelm/'] = { news: [{
          id: `7"><img src=x onerror="window.__ran.push('id')">`, icon: `javascript:window.__ran.push('icon')`,
          title: hostile('title'), display_date: hostile('date'), description: hostile('description'),
          text: '<p>Текст <b>важный</b></p>', author: hostile('author'), author_link: `javascript:window.__ran.push('author')`,
          comment_link: ` JAVASCRIPT:window.__ran.push('comments')`, comment_count: hostile('count'),
        }, { id: 8, icon: 'https://kelm.games/i.png', title: 'Вторая', display_date: '', description: '', text: '',
             author: 'Хранитель', author_link: 'https://kelm.games/u/2', comment_link: 'http://kelm.games/c/2', comment_count: 3 }] };
        await session.page.evaluate(`window.__ran = []; launcherApp.newsLoaded = false; launcherApp.loadNews()`);
        await session.page.waitFor(`$('#news .news-title').length === 2`);
        await session.page.evaluate(`$('#menu-news').trigger('click')`);
        await sleep(1000);
        assert.deepEqual(await session.page.evaluate('window.__ran'), []);
        // The portal's markup is on screen as the characters it is made of, in every place.
        const shownAs = (tag) => `<img src=x onerror="window.__ran.push('${tag}')"><b>${tag}</b>`;
        assert.equal(await text('#news .news-title-text:first'), shownAs('title'));
        assert.equal(await text('#news .news-item:first h2'), shownAs('title'));
        assert.equal(await text('#news .news-title:first .news-date'), shownAs('date'));
        assert.match(await text('#news .news-item:first .news-author'), /Автор: <img src=x onerror=.*<b>author<\/b>$/);
        assert.match(await text('#news .news-item:first .news-comments'), /Комментариев: <img src=x .*<b>count<\/b>$/);
        assert.equal(await text('#slider .slide-description:first'), shownAs('description'));
        assert.equal(await session.page.evaluate(`$('#news .news-text:first b').text()`), 'важный', 'text stays markup');
        assert.equal(await session.page.evaluate(`$('#news img[onerror], #slider img[onerror], #news b:not(.news-text b)').length`), 0);
        // Addresses other than http(s) are dropped: the default icon, no link.
        assert.deepEqual(await session.page.evaluate(`$('#news .news-title:first img, #slider .slide-icon:first')
          .map(function () { return $(this).attr('src'); }).get()`), ['images/news/pic3.png', 'images/news/pic3.png']);
        assert.equal(await session.page.evaluate(`$('#news .news-item:first a[href]').length`), 0);
        assert.deepEqual(await session.page.evaluate(`$('#news .news-item:last a[href]').map(function () { return $(this).attr('href'); }).get()`),
                         ['https://kelm.games/u/2', 'http://kelm.games/c/2']);
        assert.equal(await session.page.evaluate(`$('#news .news-title:last img').attr('src')`), 'https://kelm.games/i.png');
        // The odd id still ties title, item and slide together.
        await session.page.evaluate(`$('#menu-game').trigger('click')`);
        await session.page.evaluate(`$('#slider .slides > li:first').trigger('click')`);
        assert.equal(await visible('#news .news-item:first'), true);
        assert.equal(await visible('#news .news-item:last'), false);
        await session.page.evaluate(`$('#news .news-title:last').trigger('click')`);
        assert.equal(await visible('#news .news-item:last'), true);
        assert.deepEqual(await session.page.evaluate('window.__ran'), []);
        assert.deepEqual(pageErrors(session.page.console), []);
        await session.page.evaluate(`$('#menu-game').trigger('click')`);
        portal.routes['/launch/json/news/kelm/'] = upToDate()['/launch/json/news/kelm/'];
        await session.page.evaluate('launcherApp.newsLoaded = false; launcherApp.loadNews()');
        await session.page.waitFor(`$('#news .news-title').length === 7`);
      }));

    await t.test('pop-ups of three kinds with details, hiding by themselves after five seconds', () =>
      session.check('popups', async () => {
        const shown = async () => ({
          level: await session.page.evaluate(`$('#fancy-message').hasClass('failure') ? 'failure' : 'success'`),
          title: await session.page.evaluate(`$('#fancy-message-title').text()`),
          text: await session.page.evaluate(`$('#fancy-message-text').html()`),
          details: await html('#fancy-message-details'),
        });
        await session.page.evaluate(`launcherApp.reportFailure('Сбой <b>1</b>', 'E42', 'Подсказка к сбою')`);
        assert.deepEqual(await shown(), { level: 'failure', title: 'Ошибка! ', text: 'Сбой <b>1</b>',
          details: '<small><b>Код ошибки </b>: E42</small><br><small><b>Подробнее</b>: Подсказка к сбою</small>' });
        await session.page.evaluate(`launcherApp.reportSuccess('Готово', 'совет')`);
        assert.deepEqual(await shown(), { level: 'success', title: 'Ура! ', text: 'Готово',
          details: '<small><b>Подсказка</b>: совет</small>' });
        await session.page.evaluate(`launcherApp.reportDone('Сделано', '')`);
        assert.deepEqual(await shown(), { level: 'success', title: 'Сделано! ', text: 'Сделано', details: '' },
                         'without details none are left from before');
        await session.page.evaluate(`launcherApp.reportFailure('Сбой', 'FileNotFound', 'путь')`);
        await session.page.evaluate(`launcherApp.reportFailure('Занят', null, null, true)`);
        assert.deepEqual(await shown(), { level: 'failure', title: 'Ошибка! ', text: 'Занят', details: '' },
                         'a failure without code or hint keeps none of the one before');
        await session.page.evaluate(`launcherApp.reportDone('Отчет', 'номер <strong>7</strong>')`);
        assert.equal(await html('#fancy-message-details'), '<small>номер <strong>7</strong></small>');
        assert.equal(await visible('#fancy-message'), true, 'without autohide it stays');

        await session.page.evaluate(`$('#fancy-message .fancy-close').trigger('click')`);
        await session.page.waitFor(`!$('#fancy-message').is(':visible')`, 2000);

        const started = Date.now();
        await session.page.evaluate(`launcherApp.reportFailure('Скроется', null, null, true)`);
        await sleep(3000);
        await session.page.evaluate(`launcherApp.reportFailure('Скроется позже', null, null, true)`);
        await sleep(3000);
        assert.equal(await visible('#fancy-message'), true, 'a new pop-up replaces the pending hide');
        await session.page.waitFor(`!$('#fancy-message').is(':visible')`, 5000);
        assert.ok(Date.now() - started >= 7500);
      }));

    await t.test('pop-up sounds play in this engine unless "no_sound" is on', () =>
      session.check('sounds', async () => {
        await session.page.evaluate(`window.__played = {};
          Object.keys(PAGE_SOUNDS).forEach(function (name) {
            PAGE_SOUNDS[name].addEventListener('playing', function () { __played[name] = (__played[name] || 0) + 1; });
          })`);
        await session.page.evaluate(`launcherApp.reportFailure('Звук ошибки')`);
        await session.page.waitFor(`__played.computer_error === 1 && PAGE_SOUNDS.computer_error.currentTime > 0`, 10000);
        await session.page.evaluate(`launcherApp.reportSuccess('Звук успеха')`);
        await session.page.waitFor(`__played.button_click === 1 && PAGE_SOUNDS.button_click.currentTime > 0`, 10000);
        assert.ok(await session.page.evaluate(`PAGE_SOUNDS.button_click.duration > 0 && !PAGE_SOUNDS.button_click.error`));

        await session.page.evaluate(`launcher_app_settings.values.no_sound = true;
          Object.keys(PAGE_SOUNDS).forEach(function (n) { PAGE_SOUNDS[n].pause(); });
          launcherApp.reportFailure('Тихо'); launcherApp.reportDone('Тихо')`);
        await sleep(1500);
        assert.deepEqual(await session.page.evaluate('__played'), { computer_error: 1, button_click: 1 });
        assert.ok(await session.page.evaluate(`PAGE_SOUNDS.computer_error.paused && PAGE_SOUNDS.button_click.paused`));
        await session.page.evaluate(`launcher_app_settings.values.no_sound = false`);
      }));

    await t.test('problem reports carry versions and the recent log, and show the answer', () =>
      session.check('report', async () => {
        const report = async () => {
          const before = portal.count('/launch/report/');
          await session.page.evaluate(`$('#fancy-message').stop(true, true).hide();
            $('#fancy-message-title, #fancy-message-text, #fancy-message-details').empty();
            $('#settings_btn').trigger('click'); $('#report').trigger('click')`);
          await until('the report', () => portal.count('/launch/report/') === before + 1);
          return portal.last('/launch/report/');
        };
        let sent = await report();
        assert.equal(sent.query.launcher, '2.0');
        assert.equal(sent.query.client, '5.1');
        assert.match(sent.query.text, /\[info\] Загрузка конфигурации обновлений клиента\.\.\. kelm 5\.1/);
        await session.page.waitFor(`$('#fancy-message-title').text() === 'Сделано! ' && $('#fancy-message').is(':visible') &&
                                    $('#fancy-message-details strong').length === 1`);
        assert.equal(await text('#fancy-message-text'), 'Отчет принят. Спасибо за ваше участие!');
        assert.equal(await html('#fancy-message-details strong'), 'KR-1');

        portal.routes['/launch/report/'] = { status: 'error', error: 'Слишком часто <i>x</i>' };
        await report();
        await session.page.waitFor(`$('#fancy-message-text').text() === 'Слишком часто <i>x</i>'`);

        portal.routes['/launch/report/'] = FAIL;
        await report();
        await session.page.waitFor(`$('#fancy-message-text').text() === 'Сервер вернул системную ошибку (500).'`);

        portal.routes['/launch/report/'] = { status: 'ok', tracking_number: 'KR-2' };
        await session.page.evaluate(`window.__client = clientApp; clientApp = null;
          for (var i = 0; i < 3000; ++i) launcherApp.info('строка журнала', i, 'x'.repeat(40));`);
        sent = await report();
        await session.page.evaluate('clientApp = window.__client');
        assert.equal(sent.query.client, '0', 'no client yet');
        assert.ok(sent.length < 8192, `the request stays short: ${sent.length}`);
        assert.match(sent.query.text, /строка журнала 2999 x+$/);
        assert.ok(!sent.query.text.includes('строка журнала 0 '), 'old lines are left out');
        await session.page.waitFor(`$('#fancy-message-details strong').text() === 'KR-2'`);
      }));

    await t.test('the close button hides to the tray; the tray menu opens, and its exit quits with 0', () =>
      session.check('close', async () => {
        const id = await session.windowId();
        await session.page.evaluate(`$('#close-btn').trigger('click')`);
        await until('hidden', () => !session.desktop.geometry(id).mapped, 10000);
        await sleep(1000);
        assert.equal(session.launcher.child.exitCode, null, 'still running');
        assert.ok(session.trayIconShown());
        await session.trayChoice(2);
        await until('shown again', () => session.desktop.geometry(id).mapped, 10000);

        // Dragged by the header, the position is kept for the next start.
        const g = session.desktop.geometry(id);
        session.desktop.x(['mousemove', String(g.x + 500), String(g.y + 28)]);
        await sleep(200);
        session.desktop.x(['mousedown', '1']);
        await sleep(200);
        session.desktop.x(['mousemove', String(g.x + 450), String(g.y + 10)]);
        await sleep(100);
        session.desktop.x(['mousemove', String(g.x + 400), String(g.y + 8)]);
        await until('dragged', () => session.desktop.geometry(id).x === g.x - 100, 10000);
        session.desktop.x(['mouseup', '1']);
        const moved = session.desktop.geometry(id);
        await session.page.waitFor(`localStorage.getItem('pos_x') === '${moved.x}' && localStorage.getItem('pos_y') === '${moved.y}'`);

        const exit = await session.quit();
        assert.equal(exit.code, 0);

        await session.startLauncher();
        const again = await session.windowId();
        await until('the stored position', () => {
          const now = session.desktop.geometry(again);
          return now.mapped && now.x === moved.x && now.y === moved.y;
        }, 10000);
      }));

    await t.test('English: chosen in the selector, reloads, and survives a restart', () =>
      session.check('language', async () => {
        await session.page.evaluate(`$('#lang-curr').trigger('click')`);
        assert.equal(await visible('#lang-list'), true);
        assert.deepEqual(await session.page.evaluate(`$('.lang-dropdown-item:visible').map(function () { return $(this).text(); }).get()`),
                         ['English']);
        await session.page.evaluate(`$('.lang-dropdown-item[data-lang=en]').trigger('click')`);
        await session.page.waitFor(`document.readyState === 'complete' && document.documentElement.lang === 'en' &&
                            !!window.clientApp && !$('#play').prop('disabled')`, 20000);
        const checkEnglish = async () => {
          assert.equal(await text('#play'), 'Play');
          assert.equal(await text('#lang-curr'), 'English');
          assert.equal(await session.page.evaluate('formatSizeUnits(2500000000)'), '2.50 GB');
          assert.equal(await session.page.evaluate(`$('#minimize-btn').attr('aria-label')`), 'Свернуть', 'not in the table: Russian');
          await session.page.evaluate(`CURRENT_TORRENT = {downloading: true, isDownloading: function () { return true; }};
            clientApp.currentUpdate = {version: '6.0'};
            clientApp.torrentProgress({state: 'downloading', progress: 0.5, dl_rate: 1000, dl_total: 2000000000, dl_done: 1000000000})`);
          assert.equal(await text('#progress-status-text'), '1.00 GB of 2.00 GB (50%) 200 bytes/sec');
          assert.equal(await text('#status_right'), 'Remaining: unknown');
          assert.match(await text('#version-client'), /6\.0$/);
          await session.page.evaluate('CURRENT_TORRENT = null');
        };
        await checkEnglish();
        assert.equal((await session.quit()).code, 0);
        await session.startLauncher();
        await checkEnglish();
        assert.deepEqual(pageErrors(session.page.console), []);
      }));
  } finally {
    await session.stop();
    await portal.close();
  }
});
