/* The launcher page's start: scripts load in the order of index.html (base, torrent, patch,
 * application, settings, shell, then this one), and this one starts the page once the document
 * is ready. The pure pieces load in Node too (see the exports at the end). */

// ---- page start ----------------------------------------------------------------------------

function onPageSettingsSaved(settings) {
  var torrent = CURRENT_TORRENT;
  if (!torrent) return;
  torrent.applySettings(settings);
  if (!torrent.isDownloading()) {
    if (settings.get('seed') && !torrent.seeding) torrent.download();
    else if (!settings.get('seed') && torrent.seeding) torrent.stop();
  }
}

function startPage() {
  $('#main-container').html(tmpl('main_container_tmpl', {}));
  launcher_app_settings = new LauncherSettings(onPageSettingsSaved);
  launcherApp.init({
    app: 'launcher',
    versionFileName: 'Portal/version.txt',
    restartAfterCompleteDownload: true,
    onReady: function () {
      if (clientApp) return;
      clientApp = new Client();
      clientApp.init({ app: 'kelm', versionFileName: CLIENT_VERSION_FILE });
    },
  });
  readVersionAhead(CLIENT_VERSION_FILE);
  launcher_app_settings.load();
  init();
  $('#minimize-btn').on('click', function () { launcherApp.minimize(); });
  $('#close-btn').on('click', function () { launcherApp.close(); });
  $('#play').on('click', function () { if (clientApp) clientApp.play(); });
  $('#header').on('mousedown', function (e) {
    if (e.target === this && e.button === 0) launcher.begin_move_2();
  });
  $('#fancy-message .fancy-close').on('click', hidePopup);
  $(document).on('keydown', function (e) {
    if (e.key === 'Escape' && $('#fancy-message').is(':visible')) hidePopup();
  });
  $(document).on('keydown', 'a[role=button], a[role=menuitem], a[role=tab], a.slide-link', function (e) {
    if (e.key === ' ') { e.preventDefault(); $(this).trigger('click'); }
  });
}

if (typeof window !== 'undefined' && typeof jQuery !== 'undefined') {
  launcherApp = new Launcher();
  window.onerror = function (message, source, line) {
    launcherApp.error(__('Ошибка JavaScript. {0}:{1} {2}').format(source, message, line));
    launcherApp.reportFailure(__('Произошла ошибка JavaScript.'), escapeHtml(line), escapeHtml(message));
  };
  $(startPage);
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = { formatTimeLeft: formatTimeLeft, timeLeftText: timeLeftText, parseSettings: parseSettings,
                     SETTINGS_DEFAULTS: SETTINGS_DEFAULTS, recentLogText: recentLogText, logLine: logLine,
                     keepLogLine: keepLogLine,
                     torrentLimits: torrentLimits };
}
