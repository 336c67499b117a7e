/* The launcher itself and its page shell: window and tray, sections, news and problem reports. */

// ---- the launcher and its page shell -------------------------------------------------------

function Launcher() {
  Application.call(this);
  this.download_msg = 'Идет скачивание лаунчера:';
  this.download_patch_msg = 'Идет скачивание патча лаунчера:';
  this.check_version_msg = 'Загрузка конфигурации обновлений лаунчера...';
  this.newsLoadedAt = 0;
  this.newsLoaded = false;
  this.trayIcon = false;
  this._pauseEntryTimer = null;
}
extend(Launcher, Application);

Launcher.prototype.init = function (options) {
  Application.prototype.init.call(this, options);
  var self = this;
  if (!QUICK_RUN) setTimeout(function () { self.initWindow(); }, 1);
  this.initLanguage();
  $('#report').off('click.report').on('click.report', function (e) { e.preventDefault(); self.sendReport(); });
  launcher.wnd.set_notify_icon_menu(['Ember Hollow', '-', __('Открыть'), __('Настройки'), '-', __('Выход')]);
  launcher.wnd.on_notify_icon_menu = function (idx) { self.trayChoice(idx); };
  this.watchPauseEntry();
  document.addEventListener('visibilitychange', function () { self.watchPauseEntry(); });
  prepareSounds(['computer_error', 'button_click']);
  this.initHeaderMenu();
  launcher.wnd.on_move_stop = function (x, y) { self.saveWindowPos(x, y); };
  this.loadNews();
};

// The pause entry follows the torrent of the moment: every 100 ms while it downloads, every
// second otherwise (a download that starts shows it at once). Out of sight nobody sees it, so
// nothing wakes the page for it; it is brought up to date as the page comes back into view.
var PAUSE_ENTRY_DOWNLOADING_MS = 100;
var PAUSE_ENTRY_IDLE_MS = 1000;

Launcher.prototype.watchPauseEntry = function () {
  var self = this;
  clearTimeout(this._pauseEntryTimer);
  this._pauseEntryTimer = null;
  var downloading = !!CURRENT_TORRENT && !!CURRENT_TORRENT.downloading;
  if (CURRENT_TORRENT) $('#pause-drop').toggle(downloading);
  if (document.hidden) return;
  this._pauseEntryTimer = setTimeout(function () { self.watchPauseEntry(); },
                                     downloading ? PAUSE_ENTRY_DOWNLOADING_MS : PAUSE_ENTRY_IDLE_MS);
};

Launcher.prototype.ready = function () {
  if (this._checkFailed) setProgress(null, __('Проверка обновлений не удалась. Попробуйте повторить позже.'));
  else setProgress(1, __('Лаунчер обновлен.'));
  setVersionLabel('Portal', shownVersion(this.currentVersion));
  if (this.onReady) this.onReady();
};

Launcher.prototype.initWindow = function () {
  launcher.makeFrameless(WINDOW_WIDTH, WINDOW_HEIGHT);
  this.restorePosition();
  this.addTrayIcon();
};

Launcher.prototype.addTrayIcon = function () {
  if (this.trayIcon) return;
  this.trayIcon = true;
  launcher.wnd.add_notify_icon();
};

Launcher.prototype.restorePosition = function () {
  var x = parseInt(storageGet('pos_x'), 10);
  var y = parseInt(storageGet('pos_y'), 10);
  if (isNaN(x) || isNaN(y)) {
    x = Math.floor((screen.availWidth - WINDOW_WIDTH) / 2);
    y = Math.floor((screen.availHeight - WINDOW_HEIGHT) / 2);
  }
  launcher.moveTo(x, y);
};

Launcher.prototype.saveWindowPos = function (x, y) {
  localStorage.setItem('pos_x', String(x));
  localStorage.setItem('pos_y', String(y));
};

Launcher.prototype.initLanguage = function () {
  var lang = getLang();
  var show = function (lang) {
    var entry = $('.lang-dropdown-item[data-lang="' + lang + '"]');
    $('.lang-dropdown-item').closest('li').show();
    entry.closest('li').hide();
    $('#lang-curr').attr('data-lang', lang).find('.lang-label').text(entry.text());
  };
  show(lang);
  $('.lang-dropdown-item').off('click.lang').on('click.lang', function (e) {
    e.preventDefault();
    var chosen = $(this).attr('data-lang');
    show(chosen);
    setLang(chosen);
    location.reload();
  });
};

Launcher.prototype.trayChoice = function (idx) {
  switch (Number(idx)) {
    case 0:
      if (clientApp) clientApp.play();
      break;
    case 2:
      this.restore();
      break;
    case 3:
      this.restore();
      launcher_app_settings.openSettings();
      break;
    case 5:
      this.closeForReal();
      break;
    default:
      break;
  }
};

Launcher.prototype.initHeaderMenu = function () {
  var self = this;
  $('#header_menu').on('click', 'a', function (e) {
    e.preventDefault();
    var entry = $(this);
    if (entry.hasClass('active')) return;
    self.showSection(entry);
    if (entry.attr('id') === 'menu-news') self.loadNews();
  });
  $('#news').on('click', '.news-title', function (e) {
    e.preventDefault();
    var target = $(this).attr('data-target');
    if (!target) return;
    $('#news .news-title').removeClass('active').attr('aria-selected', 'false');
    $(this).addClass('active').attr('aria-selected', 'true');
    // Ids come from the portal: the item is found by comparing, never by a selector built from them.
    $('#news .news-item').hide().filter(function () { return '#' + this.id === target; }).show();
  });
  $('#news').on('click', '.news-close', function (e) {
    e.preventDefault();
    $('#menu-game').trigger('click');
  });
  $('#slider').on('click', '.slides > li', function (e) {
    e.preventDefault();
    self.openNews($(this).attr('data-id'));
  });
};

Launcher.prototype.showSection = function (entry) {
  $('#header_menu a').removeClass('active').removeAttr('aria-current');
  entry.addClass('active').attr('aria-current', 'page');
  $('.targets').hide();
  var target = entry.attr('data-target');
  if (target) $(target).show();
};

Launcher.prototype.minimize = function () {
  if (launcher_app_settings.get('minimize_tray')) this.minimizeToTray();
  else launcher.minimize();
};

Launcher.prototype.minimizeToTray = function () {
  this.addTrayIcon();  // once: the icon stays until the launcher quits
  launcher.wnd.show(SW_MINIMIZE);
  launcher.wnd.show(SW_HIDE);
};

Launcher.prototype.restore = function () {
  launcher.wnd.show(SW_MINIMIZE);
  launcher.wnd.show(SW_RESTORE);
};

Launcher.prototype.close = function () {
  if (launcher_app_settings.get('close_tray')) this.minimizeToTray();
  else this.closeForReal();
};

Launcher.prototype.closeForReal = function () {
  var self = this;
  var downloading = CURRENT_TORRENT && CURRENT_TORRENT.isDownloading();
  if (launcher_app_settings.get('close_confirm')) {
    this.restore();
    $('#confirm-text').html(downloading
      ? __('Скачивание файлов еще не завершилось.<br>Вы уверены, что хотите выйти?')
      : __('Вы уверены, что хотите выйти?'));
    $('#confirm-buttons').show();
    $('#closing-overlay').show().attr('aria-hidden', 'false');
    $('#confirm-no').trigger('focus');
    $('#confirm-yes').off('click').on('click', function () {
      $('#confirm-text').html(__('Выполняется выход...'));
      $('#confirm-buttons').hide();
      self.stopAndClose();
    });
    $('#confirm-no').off('click').on('click', function () {
      $('#closing-overlay').hide().attr('aria-hidden', 'true');
    });
    return;
  }
  $('#confirm-text').html(__('Выполняется выход...'));
  $('#confirm-buttons').hide();
  $('#closing-overlay').fadeIn(2000).attr('aria-hidden', 'false');
  this.stopAndClose();
};

Launcher.prototype.stopAndClose = function () {
  setProgress(null, __('Выполняется выход...'));
  var quit = function () {
    launcher.wnd.delete_notify_icon();
    launcher.close();
  };
  if (CURRENT_TORRENT && CURRENT_TORRENT.isDownloading()) CURRENT_TORRENT.stop(quit);
  else quit();
};

// ---- news ----------------------------------------------------------------------------------

Launcher.prototype.loadNews = function (then) {
  var self = this;
  if (this.newsLoaded && Date.now() - this.newsLoadedAt < NEWS_REUSE_MS) {
    if (then) then();
    return;
  }
  portalRequest('/launch/json/news/kelm/', {}, 10000)
    .done(function (answer) {
      // Drawn once the page has a moment: the update check's answer, often on its way as the
      // news come, goes first.
      whenIdle(function () { self.showNews(answer, then); });
    })
    .fail(function () {
      self.reportFailure(__('Не получилось загрузить новости. Попробуйте повторить попытку позднее.'));
    });
};

Launcher.prototype.showNews = function (answer, then) {
  this.newsLoadedAt = Date.now();
  this.newsLoaded = true;
  var news = (answer && Array.isArray(answer.news) ? answer.news : []).filter(function (n) {
    return n !== null && typeof n === 'object';
  });
  $('#news').html(tmpl('news_tmpl', { news: news, newsPage: NEWS_PAGE_URL }));
  $('#news .news-item').hide().first().show();
  var slider = $('#slider');
  if (slider.data('flexslider')) slider.removeData('flexslider');
  slider.html(tmpl('slider_tmpl', { news: news.slice(0, 5) }));
  // The slider starts later; until then the first slide is the one on screen.
  showOnlySlide(slider.find('.slides > li'), 0);
  if (news.length) {
    // The slides' own transition fades them (see the page's style): the slider only sets where
    // each fade ends.
    slider.flexslider({ animation: 'fade', animationSpeed: 0, selector: '.slides > li', initDelay: 5000,
                        slideshowSpeed: 15000, pauseOnHover: false, directionNav: false,
                        start: showSlideOnly, after: showSlideOnly });
  }
  if (then) then();
};

// Only the slide on screen takes focus and is read out; faded ones stay out of the way.
function showOnlySlide(slides, current) {
  slides.attr('aria-hidden', 'true').find('a').attr('tabindex', '-1');
  slides.eq(current).removeAttr('aria-hidden').find('a').removeAttr('tabindex');
}

function showSlideOnly(slider) {
  showOnlySlide(slider.slides, slider.currentSlide);
}

Launcher.prototype.openNews = function (id) {
  var self = this;
  var open = function () {
    self.showSection($('#menu-news'));
    $('#news .news-title').filter(function () { return $(this).attr('data-target') === '#news-item-' + id; }).trigger('click');
  };
  if (this.newsLoaded) open();
  else this.loadNews(open);
};

// ---- problem report ------------------------------------------------------------------------

Launcher.prototype.sendReport = function () {
  var self = this;
  portalRequest('/launch/report/', {
    launcher: this.currentVersion || 0,
    client: clientApp ? clientApp.currentVersion || 0 : 0,
    text: recentLogText(launcher_app_logs, REPORT_LOG_LIMIT),
  }, 10000)
    .done(function (answer) {
      if (answer && answer.status === 'error') {
        self.reportFailure(escapeHtml(answer.error), null, null, true);
        return;
      }
      self.reportDone(__('Отчет принят. Спасибо за ваше участие!'),
        __('В случае обращения в службу поддержки пользователей вы можете сообщить специалистам идентификатор отчета: <strong>{0}</strong>.')
          .format(escapeHtml(answer ? answer.tracking_number : '')));
    })
    .fail(function () {
      self.reportFailure(__('Сервер вернул системную ошибку (500).'), null, null, true);
    });
};
