/* The launcher page: logging, pop-ups, the update machine of the launcher and the game client,
 * torrent and patch runs, and the page shell (window, tray, settings, news, reports).
 * The pure pieces load in Node too (see the exports at the end). */

// ---- page-wide state -----------------------------------------------------------------------

var launcherApp = null;
var clientApp = null;
var CURRENT_TORRENT = null;
var launcher_app_logs = [];
var launcher_app_settings = null;
var USER_ID = 0;
var ga = function () {};
if (typeof QUICK_RUN === 'undefined') var QUICK_RUN = false;  // set in the page head

// Where the portal lives: handed over by the native side, else the public portal.
var DEFAULT_PORTAL_URL = 'https://portal.kelm.games';
function portalUrl() {
  var given = typeof KELM_PORTAL_URL === 'string' ? KELM_PORTAL_URL : '';
  return (given || DEFAULT_PORTAL_URL).replace(/\/+$/, '');
}

var WEB_SITE_URL = 'https://kelm.games/';
var NEWS_PAGE_URL = 'https://kelm.games/news/';
var NEWS_REUSE_MS = 10 * 60 * 1000;
var POPUP_HIDE_MS = 5000;
// The problem report carries the log in its URL; servers and proxies commonly refuse URLs
// beyond 8 KiB, so the log part stays within this many URL-encoded characters.
var REPORT_LOG_LIMIT = 6000;
var WINDOW_WIDTH = 900;
var WINDOW_HEIGHT = 601;
var SW_HIDE = 0;
var SW_MINIMIZE = 6;
var SW_RESTORE = 9;

function isNative() {
  return typeof launcher !== 'undefined' && !launcher.is_mock;
}

// ---- logging -------------------------------------------------------------------------------

function pad2(n) {
  return (n < 10 ? '0' : '') + n;
}

function logLine(level, parts, now) {
  var t = now || new Date();
  var time = pad2(t.getHours()) + ':' + pad2(t.getMinutes()) + ':' + pad2(t.getSeconds());
  return '[' + time + '] [' + level + '] ' + Array.prototype.slice.call(parts).join(' ');
}

// The most recent log lines whose URL-encoded text (joined by line feeds) fits `limit`.
// A last line that alone is too long keeps its end.
function recentLogText(lines, limit) {
  var taken = [];
  var size = 0;
  for (var i = lines.length - 1; i >= 0; --i) {
    var cost = encodeURIComponent(lines[i]).length + (taken.length ? 3 : 0);
    if (size + cost > limit) {
      if (!taken.length) {
        var chars = Array.from(lines[i]);
        var tail = '';
        for (var j = chars.length - 1; j >= 0; --j) {
          if (encodeURIComponent(chars[j] + tail).length > limit) break;
          tail = chars[j] + tail;
        }
        taken.unshift(tail);
      }
      break;
    }
    taken.unshift(lines[i]);
    size += cost;
  }
  return taken.join('\n');
}

function BaseLog() {}

BaseLog.prototype.log = function (level, parts) {
  var line = logLine(level, parts);
  launcher_app_logs.push(line);
  if (typeof console !== 'undefined') console.log(line);
  return line;
};
BaseLog.prototype.debug = function () { return this.log('debug', arguments); };
BaseLog.prototype.info = function () { return this.log('info', arguments); };
BaseLog.prototype.warning = function () { return this.log('warning', arguments); };
BaseLog.prototype.error = function () { return this.log('error', arguments); };

// ---- pop-ups and sounds --------------------------------------------------------------------

// The two sounds play through media elements of the page (no cache-busting query, which the
// launcher scheme would not find).
var PAGE_SOUNDS = {};
var SOUND_PATH = 'js/vendor/ion.sound-2.1.3/sounds/';

function prepareSounds(names) {
  names.forEach(function (name) {
    var audio = new Audio();
    var ext = audio.canPlayType('audio/mpeg') ? 'mp3' : 'ogg';
    audio.preload = 'none';
    audio.volume = 0.3;
    audio.src = SOUND_PATH + name + '.' + ext;
    PAGE_SOUNDS[name] = audio;
  });
}

function playSound(name) {
  var audio = PAGE_SOUNDS[name];
  if (!audio) return;
  try {
    audio.currentTime = 0;
  } catch (e) { /* not loaded yet */ }
  var played = audio.play();
  if (played && played['catch']) played['catch'](function () {});
}

function soundAllowed() {
  return launcher_app_settings !== null && launcher_app_settings.get('no_sound') === false;
}

var popupHideTimer = null;

function hidePopup() {
  clearTimeout(popupHideTimer);
  popupHideTimer = null;
  $('#fancy-message').stop(true, true).fadeOut(200);
}

function showPopup(title, text, details, level, autohide) {
  var box = $('#fancy-message');
  box.removeClass('success failure').addClass(level);
  $('#fancy-message-title').html(title);
  $('#fancy-message-text').html(text);
  if (details) $('#fancy-message-details').html(details);
  box.stop(true, true).fadeIn(200);
  clearTimeout(popupHideTimer);
  popupHideTimer = autohide ? setTimeout(hidePopup, POPUP_HIDE_MS) : null;
}

function BaseFunctions() {
  BaseLog.call(this);
}
extend(BaseFunctions, BaseLog);

// `text`, `code` and `hint` are markup: texts from outside the launcher go through escapeHtml.
BaseFunctions.prototype.reportFailure = function (text, code, hint, autohide) {
  var details = '';
  if (code) details += '<small><b>' + __('Код ошибки') + ' </b>: ' + code + '</small>';
  if (hint) details += '<br><small><b>' + __('Подробнее') + '</b>: ' + hint + '</small>';
  this.error(text);
  showPopup(__('Ошибка! '), text, details, 'failure', autohide);
  if (soundAllowed()) playSound('computer_error');
};

BaseFunctions.prototype.reportSuccess = function (text, hint, autohide) {
  var details = hint ? '<small><b>' + __('Подсказка') + '</b>: ' + hint + '</small>' : '';
  showPopup(__('Ура! '), text, details, 'success', autohide);
  if (soundAllowed()) playSound('button_click');
};

BaseFunctions.prototype.reportDone = function (text, hint, autohide) {
  var details = hint ? '<small>' + hint + '</small>' : '';
  showPopup(__('Сделано! '), text, details, 'success', autohide);
  if (soundAllowed()) playSound('button_click');
};

// ---- progress display ----------------------------------------------------------------------

// Bar at value × 100 % (0 for null); the three texts are markup and are all replaced.
function setProgress(value, left, right, lower) {
  var percent = value === null || value === undefined ? 0 : Math.floor(value * 100);
  $('#progress-stream').css('width', percent + '%');
  $('#progress-bar').attr('aria-valuenow', percent);
  $('#progress-status').html(left || '');
  $('#status_right').html(right || '');
  $('#progress-status-text').html(lower || '');
}

function setVersionLabel(label, version) {
  $('#version-client').html(label + ' <span>' + escapeHtml(version) + '</span>');
}

// Seconds as days and hours, hours and minutes, minutes and seconds, or seconds.
function formatTimeLeft(seconds) {
  seconds = Math.floor(seconds);
  if (seconds < 1) return '0' + __('сек');
  var units = [[86400, __('д')], [3600, __('ч')], [60, __('мин')], [1, __('сек')]];
  for (var i = 0; i < units.length; ++i) {
    if (seconds >= units[i][0]) {
      var major = Math.floor(seconds / units[i][0]);
      var text = major + units[i][1];
      if (i + 1 < units.length) {
        var minor = Math.floor((seconds % units[i][0]) / units[i + 1][0]);
        if (minor) text += ' ' + minor + units[i + 1][1];
      }
      return text;
    }
  }
  return '0' + __('сек');
}

// Time left from the remaining bytes and the recent rates ("неизвестно" until five are known).
function timeLeftText(remaining, rates) {
  if (rates.length < 5) return __('неизвестно');
  var sum = 0;
  rates.forEach(function (r) { sum += r; });
  var average = Math.floor(sum / 5);
  if (!average) return __('неизвестно');
  return formatTimeLeft(Math.floor(remaining / average));
}

// ---- portal requests -----------------------------------------------------------------------

function portalRequest(path, data, timeout) {
  return $.ajax({ url: portalUrl() + path, dataType: 'jsonp', type: 'GET', data: data, timeout: timeout });
}

// A native call whose failure is only worth a log line.
function quietly(result, what) {
  if (result && typeof result.then === 'function') {
    result.then(null, function (e) { if (launcherApp) launcherApp.warning(what, 'failed:', e && e.message); });
  }
  return result;
}

// ---- disk space ----------------------------------------------------------------------------

// The system's codes for a full disk and for a full disk quota (ENOSPC, EDQUOT).
var DISK_FULL_CODES = [28, 122];

// Whether a native error text ("step: message:category:value") or an engine error (code and
// category) says the disk is full.
function isDiskFull(error, category) {
  if (typeof error === 'number' || category !== undefined) {
    return (category === 'system' || category === 'generic') && DISK_FULL_CODES.indexOf(Number(error)) >= 0;
  }
  var m = /:(system|generic):(\d+)'?$/.exec(String(error && error.message !== undefined ? error.message : error));
  return !!m && DISK_FULL_CODES.indexOf(Number(m[2])) >= 0;
}

// ---- torrent runs --------------------------------------------------------------------------

function Torrent(options) {
  BaseLog.call(this);
  this.url = options.url;
  this.seedOnFinish = !!options.seed;
  this.settings = options.settings || launcher_app_settings;
  this.onProgress = options.progress || null;
  this.onFinish = options.finish || function () {};
  this.onError = options.error || function () {};
  // Asked with the bytes the download still has to write, and what to call when they fit.
  this.onSpace = options.space || null;
  this.downloading = false;
  this.seeding = false;
  this.stopping = false;
  this.paused = false;
  this.pausePending = false;
  this.stopCallback = null;
  this.yielded = false;
  this.capped = false;
  this.pollTimer = null;
  this.polls = 0;
  this.startedAt = 0;
  this.resumeName = Torrent.resumeNameOf(this.url);
}
extend(Torrent, BaseLog);

// Resume data lives in the launcher's own data folder, named after the torrent file.
Torrent.resumeNameOf = function (url) {
  var segment = String(url).split('/').pop().split('?')[0];
  return 'Portal/data/' + segment.replace('.torrent', '.ftrm');
};

// A paused download is still a download: quitting saves its resume data, and saving the
// settings leaves it alone.
Torrent.prototype.isDownloading = function () {
  return this.downloading;
};

Torrent.prototype.download = function () {
  var self = this;
  this.startedAt = Date.now();
  launcher.torrent.on_alert = function (category, type, message, data) {
    self.onAlert(category, type, message, data);
  };
  quietly(launcher.torrent.session_start(3, 65), 'torrent');
  [['announce_to_all_trackers', 1], ['announce_to_all_tiers', 1], ['enable_outgoing_utp', 0],
   ['enable_incoming_utp', 0], ['mixed_mode_algorithm', 0]].forEach(function (o) {
    quietly(launcher.torrent.set_session_option(o[0], o[1]), 'torrent');
  });
  this.applySettings(this.settings);
  // Held until the disk is known to have room for what the torrent still has to write.
  if (this.onSpace) quietly(launcher.torrent.pause(true), 'torrent');
  launcher.torrent.add_url(this.url, this.resumeName).then(function () {
    if (!self.onSpace) return;
    launcher.torrent.space_need().then(null, function (e) {
      self.warning('space need unknown', e && e.message);
      return 0;
    }).then(function (need) {
      self.onSpace(need, function () {
        if (self.onProgress) self.startPolling();
        quietly(launcher.torrent.pause(false), 'torrent');
      }, function () { self.abandon(); });
    });
  }, function (e) {
    self.raiseError(e && e.message ? e.message : String(e), {});
  });
  if (this.onProgress && !this.onSpace) this.startPolling();
  this.downloading = true;
  this.seeding = true;
};

// Drops a torrent that never started: nothing was written, so there is nothing to save.
Torrent.prototype.abandon = function () {
  this.stopPolling();
  this.downloading = false;
  this.seeding = false;
  quietly(launcher.torrent.remove(), 'torrent');
  quietly(launcher.torrent.session_stop(), 'torrent');
};

Torrent.prototype.startPolling = function () {
  var self = this;
  clearInterval(this.pollTimer);
  this.pollTimer = setInterval(function () { self.poll(); }, 1000);
};

Torrent.prototype.stopPolling = function () {
  clearInterval(this.pollTimer);
  this.pollTimer = null;
};

Torrent.prototype.poll = function () {
  var self = this;
  launcher.torrent.get_status().then(function (status) {
    if (self.onProgress) self.onProgress(status);
    if (++self.polls > 60) {
      quietly(launcher.torrent.save_resume_data(3, self.resumeName), 'torrent');
      self.polls = 0;
      self.info('progress', status.progress, 'download', status.dl_rate, 'upload', status.ul_rate,
                'state', status.state);
    }
  }, function (e) { self.warning('status failed', e && e.message); });
};

Torrent.prototype.onAlert = function (category, type, message, data) {
  if (category & 1) this.warning(type, message);
  else this.debug(type, message);
  switch (type) {
    case 'torrent_error_alert':
    case 'file_error_alert':
      // The engine follows a file error with a torrent error about the same failure: while the
      // run stops, further errors only reach the log, so the pop-up keeps the first one.
      if (this.stopping) break;
      this.raiseError(message, data || {});
      this.stop();
      break;
    case 'torrent_finished_alert':
      this.finish();
      break;
    case 'torrent_paused_alert':
    case 'torrent_resumed_alert':
      this.pausePending = false;
      break;
    case 'save_resume_data_alert':
    case 'save_resume_data_failed_alert':
      if (this.stopping) {
        this.downloading = false;
        this.seeding = false;
        quietly(launcher.torrent.session_stop(), 'torrent');
        var done = this.stopCallback;
        this.stopCallback = null;
        this.stopping = false;
        if (done) done();
      }
      break;
    case 'torrent_checked_alert':
      quietly(launcher.torrent.save_resume_data(3, this.resumeName), 'torrent');
      break;
    default:
      break;
  }
};

// The session's rate limits in bytes per second (0: none) and whether a finished torrent may seed,
// from the settings (`get`) and whether a game client runs: while one does the torrent yields to
// the game, its download capped and its seeding paused.
function torrentLimits(get, gameRunning) {
  var kib = function (key) { return Math.max(1, parseInt(get(key), 10) || 0) * 1024; };
  var down = get('use_download_rate_limit') ? kib('download_rate_limit') : 0;
  var up = get('use_upload_rate_limit') ? kib('upload_rate_limit') : 0;
  var yieldToGame = !!gameRunning && !!get('game_yield');
  if (yieldToGame) down = down ? Math.min(down, kib('game_download_rate_limit')) : kib('game_download_rate_limit');
  return { download: down, upload: up, seed: !yieldToGame };
}

function gameClientsRunning() {
  return !!clientApp && clientApp.runClientsCount > 0;
}

Torrent.prototype.applySettings = function (settings) {
  if (!settings) return;
  var get = function (k) { return settings.get(k); };
  if (get('use_tcp_port')) {
    var port = parseInt(get('tcp_port'), 10);
    quietly(launcher.torrent.listen_on(port, port), 'torrent');
  }
  this.applyLimits(settings);
  if (get('connections_limit') !== '200') {
    quietly(launcher.torrent.set_session_option('connections_limit', parseInt(get('connections_limit'), 10) || 200), 'torrent');
  }
};

// The rate limits and the seeding as the settings and the running game clients want them now.
Torrent.prototype.applyLimits = function (settings) {
  var limits = torrentLimits(function (k) { return settings.get(k); }, gameClientsRunning());
  quietly(launcher.torrent.set_session_option('download_rate_limit', limits.download), 'torrent');
  quietly(launcher.torrent.set_session_option('local_download_rate_limit', limits.download), 'torrent');
  quietly(launcher.torrent.set_session_option('upload_rate_limit', limits.upload), 'torrent');
  quietly(launcher.torrent.set_session_option('local_upload_rate_limit', limits.upload), 'torrent');
  // Blocks asked for at the old pace would still pour in for seconds: a download that starts
  // yielding drops them, and its peers, which it calls again at once, at the capped pace.
  var capped = !limits.seed && this.downloading;
  if (capped && !this.capped && !this.paused && !this.pausePending) {
    quietly(launcher.torrent.pause(true), 'torrent');
    quietly(launcher.torrent.pause(false), 'torrent');
  }
  this.capped = capped;
  this.yieldSeeding(!limits.seed);
};

// Pauses a seeding torrent for a game, or resumes it after one. A download goes on (capped), and
// a torrent stopped meanwhile stays stopped.
Torrent.prototype.yieldSeeding = function (yieldToGame) {
  var pause = yieldToGame && this.seeding && !this.downloading && !this.stopping;
  if (pause === this.yielded) return;
  this.yielded = pause;
  if (pause) {
    this.info('seeding paused while the game runs');
    quietly(launcher.torrent.pause(true), 'torrent');
  } else if (this.seeding && !this.downloading && !this.stopping) {
    this.info('seeding resumed');
    quietly(launcher.torrent.pause(false), 'torrent');
  }
};

// Game clients started or ended: a running torrent follows at once.
function onGameClientsChanged() {
  var torrent = CURRENT_TORRENT;
  if (!torrent || !(torrent.downloading || torrent.seeding)) return;
  torrent.applyLimits(torrent.settings || launcher_app_settings);
}

Torrent.prototype.stop = function (callback) {
  this.stopPolling();
  this.stopping = true;
  this.stopCallback = callback || null;
  quietly(launcher.torrent.pause(true), 'torrent');
  quietly(launcher.torrent.save_resume_data(3, this.resumeName), 'torrent');
};

Torrent.prototype.pause = function (pause, callback) {
  if (this.pausePending || this.paused === pause) return;
  this.paused = pause;
  this.pausePending = true;
  quietly(launcher.torrent.pause(pause), 'torrent');
  if (pause) {
    this.stopPolling();
  } else if (this.onProgress) {
    this.poll();
    this.startPolling();
  }
  if (callback) callback();
};

Torrent.prototype.finish = function () {
  var self = this;
  this.stopPolling();
  this.downloading = false;
  if (this.seedOnFinish && this.settings && this.settings.get('seed')) {
    this.applyLimits(this.settings);  // a download that ends during a game seeds after it
    this.onFinish();
    return;
  }
  this.seeding = false;
  // The resume data are written with the complete data before the session ends: a later run of
  // the same torrent (seeding it, or again after an interrupted update) trusts them and would
  // otherwise fetch everything a second time.
  // Saved without pausing first, so that the data do not mark the torrent as paused.
  this.stopping = true;
  this.stopCallback = function () {
    quietly(launcher.torrent.remove(), 'torrent');
    self.onFinish();
  };
  quietly(launcher.torrent.save_resume_data(3, this.resumeName), 'torrent');
};

// Message and data come from the torrent engine: they are shown as text.
Torrent.prototype.raiseError = function (message, data) {
  this.error('torrent error', message, JSON.stringify(data));
  var text = escapeHtml(message);
  Object.keys(data).forEach(function (key) {
    if (key === 'error_code' || key === 'error_cat') return;
    text += '<br>' + escapeHtml(key) + ': ' + escapeHtml(data[key]);
  });
  var code = data.error_code === undefined ? '' : '[' + escapeHtml(data.error_code) + '] ' + escapeHtml(data.error_cat);
  var self = this;
  // A write through a file mapping that the full disk cannot back fails as a bad address
  // (EFAULT): then the space the torrent still needs tells whether the disk is full.
  if (data.error_code === 14 && data.error_cat === 'system' && this.onSpace) {
    launcher.torrent.space_need().then(function (need) {
      self.onSpace(need, function () { self.onError(text, code, false); },
                   function () { self.onError(text, code, true); }, true);
    }, function () { self.onError(text, code, false); });
    return;
  }
  this.onError(text, code, isDiskFull(data.error_code, data.error_cat));
};

// ---- patch runs ----------------------------------------------------------------------------

function Patch(options) {
  BaseLog.call(this);
  this.fileName = options.fileName;
  this.onProgress = options.progress || function () {};
  this.onError = options.error || function () {};
  this.onFinish = options.finish || function () {};
  // Only the items whose names pass this test are run (all when absent).
  this.only = options.only || null;
  // Asked with the bytes applying the patch needs at its peak, and what to call when they fit.
  this.onSpace = options.space || null;
  this.onDiskFull = options.diskFull || null;
}
extend(Patch, BaseLog);

Patch.prototype.apply = function () {
  var self = this;
  this.info('patch', this.fileName);
  quietly(launcher.patch.close(), 'patch');
  launcher.patch.open(this.fileName).then(function (count) {
    var step = function (i) {
      if (i >= count) {
        self.info('patch done', self.fileName);
        quietly(launcher.patch.close(), 'patch');
        self.onFinish();
        return;
      }
      var report = function (error) {
        launcher.patch.name(i).then(function (name) {
          self.onProgress({ file_name: name, progress: i / count });
        }, function () {
          self.onProgress({ file_name: '', progress: i / count });
        });
        if (error) {
          self.error('patch item', i, error.message);
          // Every item after a full disk would fail the same way.
          if (self.onDiskFull && isDiskFull(error)) {
            quietly(launcher.patch.close(), 'patch');
            self.onDiskFull(error);
            return;
          }
          self.onError(error);
        }
        step(i + 1);
      };
      if (!self.only) {
        launcher.patch.process(i).then(function () { report(null); }, report);
        return;
      }
      launcher.patch.name(i).then(function (name) {
        if (self.only(name)) launcher.patch.process(i).then(function () { report(null); }, report);
        else step(i + 1);
      }, report);
    };
    // The need is worked out only when somebody asks: it decodes compressed items.
    if (!self.onSpace) {
      step(0);
      return;
    }
    launcher.patch.space_need().then(null, function (e) {
      self.warning('space need unknown', e && e.message);
      return 0;
    }).then(function (need) {
      self.onSpace(need, function () { step(0); }, function () { quietly(launcher.patch.close(), 'patch'); });
    });
  }, function (e) {
    // A patch that cannot be opened has changed nothing; reporting it as a failed item lets
    // the update fall back to a repair instead of waiting for ever.
    self.error('patch open failed', self.fileName, e && e.message);
    self.onError(e instanceof Error ? e : new Error(String(e)));
    self.onFinish();
  });
};

// ---- the update machine --------------------------------------------------------------------

function Application() {
  BaseFunctions.call(this);
  this.app = null;
  this.baseURL = portalUrl();
  this.versionFileName = null;
  this.currentVersion = '0';
  this.previousVersion = '0';
  this.updatesList = [];
  this.currentUpdate = null;
  this.finalUpdate = null;
  this.runClientsCount = 0;
  this.onReady = null;
  this.download_msg = 'Загрузка версии';
  this.download_patch_msg = 'Загрузка патча версии';
  this.check_version_msg = 'Загрузка конфигурации обновлений...';
  this._restartAfterCompleteDownload = false;
  this._hasUpdates = false;
  this._updateInProgress = false;
  this._forceRepair = false;
  this._repairTimer = null;
  this._rates = [];
  this._progressCalls = 0;
  this._timeLeft = '';
}
extend(Application, BaseFunctions);

Application.prototype.init = function (options) {
  if (!options || !options.app) throw new Error("Option 'app' is required");
  this.app = options.app;
  this.baseURL = options.baseURL || portalUrl();
  this.versionFileName = options.versionFileName || 'Portal/' + options.app + '_version.txt';
  this._restartAfterCompleteDownload = !!options.restartAfterCompleteDownload;
  this.onReady = options.onReady || null;
  var self = this;
  $('#pause-drop').off('click.app').on('click.app', function (e) { e.preventDefault(); self.togglePause(); });
  $('#repair-client').off('click.app').on('click.app', function (e) { e.preventDefault(); self.repairEntry(); });
  this.checkVersion();
};

Application.prototype.request = function (path, data, timeout) {
  return $.ajax({ url: this.baseURL + path, dataType: 'jsonp', type: 'GET', data: data, timeout: timeout });
};

Application.prototype.checkVersion = function () {
  var self = this;
  setProgress(null, __('Проверка версии...'));
  launcher.file.read(this.versionFileName).then(null, function () { return '0'; }).then(function (text) {
    text = text === '' || text === undefined || text === null ? '0' : String(text);
    self.currentVersion = text.replace(/[\r\n]/g, '');
    self.info(self.check_version_msg, self.app, self.currentVersion);
    setProgress(null, __(self.check_version_msg));
    self.request('/launch/updates/', { shortname: self.app, version: self.currentVersion }, 5000)
      .done(function (answer) {
        if (answer && answer.err === 0 && answer.data) {
          self.updatesList = answer.data.updates || [];
          self.currentUpdate = answer.data.config;
          self.finalUpdate = self.updatesList.length ? self.updatesList[self.updatesList.length - 1] : answer.data.config;
          if (self.updatesList.length) self._hasUpdates = true;
          self.downloadUpdates();
        } else {
          self.reportFailure(__('Ошибка при загрузке конфигурации обновления'));
        }
      })
      .fail(function () {
        self.reportFailure(__('Ошибка при загрузке конфигурации обновления. Сервер временно недоступен.'), null, null, true);
        self.ready();
      });
  });
};

// The folder the application's files and downloads live in: its disk is the one that fills.
Application.prototype.dataFolder = function () {
  var name = this.versionFileName || '';
  return name.indexOf('/') >= 0 ? name.slice(0, name.lastIndexOf('/')) : '';
};

// Runs `go` when the disk has `need` bytes free, else tells the player both numbers and runs
// `refuse` (only runs it with `quiet`: the caller tells). When the free space cannot be read
// the step goes ahead.
Application.prototype.ensureSpace = function (need, go, refuse, quiet) {
  var self = this;
  launcher.file.free_space(this.dataFolder()).then(function (free) {
    self.info('disk space', 'need', need, 'free', free);
    if (need > free && quiet) {
      refuse();
    } else if (need > free) {
      self._updateInProgress = false;
      setProgress(null, __('Недостаточно места на диске.'));
      self.reportFailure(__('Недостаточно места на диске: нужно {0}, свободно {1}. Освободите место и запустите проверку файлов.')
                           .format(formatSpace(need), formatSpace(free)));
      refuse();
    } else {
      go();
    }
  }, function (e) {
    self.warning('free space unknown', e && e.message);
    go();
  });
};

// The disk filled while files were written: every file is whole, old or new, and a file check
// finishes the update once there is room again.
Application.prototype.reportDiskFull = function (code, message) {
  var self = this;
  this._updateInProgress = false;
  setProgress(null, __('Диск заполнен.'));
  launcher.file.free_space(this.dataFolder()).then(null, function () { return 0; }).then(function (free) {
    self.reportFailure(__('Диск заполнен: файлам не хватило места (свободно {0}). Освободите место и запустите проверку файлов.')
                         .format(formatSpace(free)), code, message);
  });
};

Application.prototype.downloadUpdates = function () {
  var self = this;
  if (!this.updatesList.length) {
    this.finishUpdate();
    return;
  }
  if (QUICK_RUN && launcherApp) launcherApp.restore();
  setProgress(0, __('Загрузка файлов с обновлениями...'));
  this.currentUpdate = this.updatesList.shift();
  var update = this.currentUpdate;
  this._rates = [];
  var torrent = new Torrent({
    url: update.patch ? update.patch : update.torrent,
    seed: false,
    progress: function (status) { self.torrentProgress(status); },
    space: self.ensureSpace.bind(self),
    finish: function () {
      self._updateInProgress = false;
      setProgress(1, __('Загрузка файлов с обновлениями выполнена успешно.'));
      setTimeout(function () { self.applyUpdate(); }, 1000);
    },
    error: function (message, code, diskFull) {
      if (diskFull) return self.reportDiskFull(code, message);
      self._updateInProgress = false;
      setProgress(null, __('Загрузка файлов завершилась с ошибкой ') + code);
      self.reportFailure(__('Файлы с обновлениями не загрузились. Попробуйте запустить проверку файлов.'), code, message);
    },
  });
  CURRENT_TORRENT = torrent;
  torrent.download();
};

Application.prototype.applyUpdate = function () {
  var self = this;
  var update = this.currentUpdate;
  if (!update.patch) {
    this.completeUpdate();
    return;
  }
  setProgress(0, __('Запуск применения патча...'));
  new Patch({
    fileName: update.patch_name,
    progress: function (status) { self.patchProgress(status); },
    space: self.ensureSpace.bind(self),
    diskFull: function (error) { self.reportDiskFull('', escapeHtml(error && error.message)); },
    error: function (error) {
      if (!/file\.delete/.test(error && error.message)) self._forceRepair = true;
    },
    finish: function () {
      self._updateInProgress = false;
      if (self._forceRepair) {
        setProgress(null, __('Произошла ошибка во время применения патча. Переход к восстановлению файлов...'));
        self.repair(false);
      } else {
        setProgress(null, __('Патч применен успешно!'));
        self.completeUpdate();
      }
    },
  }).apply();
};

Application.prototype.completeUpdate = function () {
  var self = this;
  var update = this.currentUpdate;
  setProgress(1, __('Запись файла с версией обновления...'));
  launcher.file.write(this.versionFileName, String(update.version)).then(function () {
    self.previousVersion = self.currentVersion;
    self.currentVersion = String(update.version);
    self.downloadUpdates();
  }, function () {
    setProgress(null, __('Файл с версией не записался. Переход к восстановлению файлов...'));
    self.repair(false);
  });
};

Application.prototype.finishUpdate = function () {
  var self = this;
  if (this._hasUpdates && this.app !== 'launcher') {
    this.reportSuccess(__('Загрузка файлов клиента успешно завершена.'));
  }
  if (this._hasUpdates && this._restartAfterCompleteDownload) {
    setProgress(1, __('Лаунчер перезапускается...'));
    setTimeout(function () { launcher.restart(); }, 2000);
    return;
  }
  var update = this.currentUpdate || {};
  if (update.torrent) {
    var torrent = new Torrent({ url: update.torrent, seed: true, finish: function () { self.ready(); } });
    CURRENT_TORRENT = torrent;
    if (this.app !== 'launcher' && launcher_app_settings && launcher_app_settings.get('seed')) {
      torrent.download();
    } else {
      this.ready();
    }
  } else {
    this.ready();
  }
  if (update.ini && update.ini.length) {
    setProgress(1, __('Загрузка файлов настроек клиента...'));
    this.checkIni(update.ini.slice());
  }
};

Application.prototype.checkIni = function (list) {
  var self = this;
  var entry = list.shift();
  if (!entry) {
    this.info('configuration files checked');
    this.ready();
    return;
  }
  var name = entry.filename;
  launcher.file.find(name).then(function (found) {
    if (found && found.length) {
      self.checkIni(list);
      return;
    }
    setProgress(1, __('Загрузка файла: ') + escapeHtml(name) + '...');
    launcher.file.download_to(entry['default'], name).then(function () {
      setProgress(1, __('Загрузка файла: ') + escapeHtml(name) + '. ' + __('Выполнено.'));
      self.checkIni(list);
    }, function (e) {
      self.reportFailure(__('Произошла ошибка при обновлении настроек.'), escapeHtml(name), escapeHtml(e && e.message));
    });
  }, function (e) {
    self.reportFailure(__('Произошла ошибка при поиске файлов настроек клиента.'), escapeHtml(name), escapeHtml(e && e.message));
  });
};

Application.prototype.repair = function (inform) {
  var self = this;
  this.request('/launch/updates/', { shortname: this.app, version: 0 }, 5000)
    .done(function (answer) {
      if (!answer || answer.err !== 0) {
        var message = answer && answer.data ? answer.data.message : '';
        self.reportFailure(__('Проверка обновлений не удалась. Попробуйте повторить позже.'), escapeHtml(message || ''));
        return;
      }
      var list = (answer.data.updates || []).slice();
      var full = list.shift();
      if (!full) {
        self.reportFailure(__('Не найдена актуальная версия. Попробуйте позднее.'));
        return;
      }
      $('#play').prop('disabled', true);
      clearTimeout(self._repairTimer);
      self._repairTimer = setTimeout(function () {
        self._forceRepair = false;
        var check = function () {
          // Resume data from an earlier run of this torrent would vouch for files that a patch or
          // a killed run has changed since: a repair checks every local file.
          quietly(launcher.file.remove(Torrent.resumeNameOf(full.torrent)), 'resume data');
          var torrent = new Torrent({
            url: full.torrent,
            seed: false,
            progress: function (status) { self.torrentProgress(status); },
            space: self.ensureSpace.bind(self),
            finish: function () {
              if (inform) {
                self.reportSuccess(__('Проверка файлов успешно завершена.'),
                  __('Если ваша проблема осталось неразрешенной, пожалуйста, обратитесь в службу поддержки пользователей.'));
              }
              self._updateInProgress = false;
              self.updatesList = list;
              self.currentUpdate = full;
              self.finalUpdate = list.length ? list[list.length - 1] : full;
              self.completeUpdate();
            },
            error: function (message, code, diskFull) {
              if (diskFull) return self.reportDiskFull(code, message);
              self._updateInProgress = false;
              setProgress(null, __('Проверка файлов завершилась с ошибкой ') + code);
              self.reportFailure(__('Файлы с обновлениями не загрузились.'), code, message);
            },
          });
          CURRENT_TORRENT = torrent;
          torrent.download();
        };
        var start = function () { self.runRemovals(check); };
        if (CURRENT_TORRENT && CURRENT_TORRENT.seeding && !CURRENT_TORRENT.isDownloading()) CURRENT_TORRENT.stop(start);
        else start();
      }, 3000);
    })
    .fail(function () {
      // A failed JSONP request has no readable body, so there is no "err_desc" to show.
      self.reportFailure(__('Проверка обновлений не удалась, т.к. сервер вернул ошибку (500). Попробуйте повторить позже.'));
    });
};

// What a patch removes is in no later full data: a repair that checks only the latest full data
// would leave behind the files that the patches from the recorded version on remove (after an
// update that stopped in the middle of a chain). Their removals run first, fetching the patch
// archives that are not here yet; a removal whose file is gone already is no failure.
Application.prototype.runRemovals = function (done) {
  var self = this;
  if (this.currentVersion === '0') {
    done();
    return;
  }
  this.request('/launch/updates/', { shortname: this.app, version: this.currentVersion }, 5000)
    .done(function (answer) {
      var updates = answer && answer.err === 0 && answer.data && answer.data.updates || [];
      var patches = updates.filter(function (u) { return u.patch && u.patch_name; });
      var next = function () {
        var update = patches.shift();
        if (!update) {
          done();
          return;
        }
        self.info('removals of', update.patch_name);
        setProgress(0, __('Загрузка файлов с обновлениями...'));
        var torrent = new Torrent({
          url: update.patch,
          seed: false,
          progress: function (status) { self.torrentProgress(status); },
          finish: function () {
            new Patch({
              fileName: update.patch_name,
              only: function (name) { return /\.delete$/.test(name); },
              finish: next,
            }).apply();
          },
          // Without the archive its removals cannot run; the check of the full data still
          // brings every published file back.
          error: function (message) {
            self.warning('removals skipped', update.patch_name, message);
            // The failed run stops its session first; the next run starts a fresh one.
            var wait = function (tries) {
              if (torrent.stopping && tries > 0) setTimeout(function () { wait(tries - 1); }, 100);
              else next();
            };
            setTimeout(function () { wait(50); }, 0);
          },
        });
        CURRENT_TORRENT = torrent;
        torrent.download();
      };
      next();
    })
    .fail(function () { done(); });
};

Application.prototype.repairEntry = function () {
  if (this._updateInProgress) {
    this.reportFailure(__('Лаунчер пока занят важным процессом. Подождите чуть-чуть и повторите попытку.'), null, null, true);
  } else if (this.runClientsCount > 0) {
    this.reportFailure(__('Прежде чем восстановить файлы необходимо закрыть все запущенные клиенты.'));
  } else {
    setProgress(0, __('Запускается процесс проверки файлов...'));
    this.repair(true);
  }
};

Application.prototype.togglePause = function () {
  var torrent = CURRENT_TORRENT;
  if (!torrent) return;
  var pausing = !torrent.paused;
  torrent.pause(pausing, function () {
    if (pausing) {
      $('#pause-drop').text(__('Возобновить'));
      setProgress(null, __('Загрузка приостановлена.'));
    } else {
      $('#pause-drop').text(__('Приостановить'));
    }
  });
};

Application.prototype.torrentProgress = function (status) {
  this._updateInProgress = true;
  if (status.error) {
    this.reportFailure(__('Во время скачивания обновлений что-то пошло не так. Попробуйте перезапустить лаунчер.'),
                       null, escapeHtml(status.error_text));
    this.error('status', JSON.stringify(status));
    return;
  }
  var update = this.currentUpdate || {};
  switch (status.state) {
    case 'checking_files':
      setProgress(status.progress, __('Проверка файлов: <span>{0}%</span>').format(Math.floor(status.progress * 100)));
      return;
    case 'checking_resume_data':
      setProgress(0, __('Проверка целостности файлов...'));
      return;
    case 'downloading_metadata':
      setProgress(0, __('Загрузка метаданных...'));
      return;
    default:
      break;
  }
  var torrent = CURRENT_TORRENT;
  if (torrent && torrent.downloading && status.progress) {
    this._rates.push(status.dl_rate || 0);
    while (this._rates.length > 5) this._rates.shift();
    var sum = 0;
    this._rates.forEach(function (r) { sum += r; });
    var speed = Math.floor(sum / 5);
    var left = update.patch ? this.download_patch_msg : this.download_msg;
    var remaining = (status.dl_total || 0) - (status.dl_done || 0);
    var text = timeLeftText(remaining, this._rates);
    var longWait = speed > 0 && remaining / speed > 3600;
    if (!longWait || this._progressCalls % 11 === 0 || !this._timeLeft) this._timeLeft = text;
    this._progressCalls++;
    setProgress(status.progress, __(left), __('Осталось: ') + this._timeLeft,
                __('{0} из {1} ({2}%) {3}/сек').format(formatSizeUnits(status.dl_done || 0),
                  formatSizeUnits(status.dl_total || 0), Math.floor(status.progress * 100), formatSizeUnits(speed)));
    setVersionLabel(__('Загрузка версии:'), update.version || '');
  }
};

Application.prototype.patchProgress = function (status) {
  this._updateInProgress = true;
  if (!status.progress) return;
  var update = this.currentUpdate || {};
  var text = __('<span>Применение патча</span> <i class="dot"></i>Выполнено: <span>{0}%</span> ' +
                '<i class="dot"></i>Версия: <span>{1}</span>');
  setProgress(status.progress, text.format(Math.floor(status.progress * 100), escapeHtml(update.version)));
};

Application.prototype.ready = function () {
  if (this.onReady) this.onReady();
};

// ---- the game client -----------------------------------------------------------------------

var CLIENT_EXE = 'Ember Hollow/system/kelm.exe';

function Client() {
  Application.call(this);
  this.download_msg = 'Идет скачивание клиента...';
  this.download_patch_msg = 'Идет скачивание патча клиента...';
  this.check_version_msg = 'Загрузка конфигурации обновлений клиента...';
  this._playTimer = null;
}
extend(Client, Application);

Client.prototype.ready = function () {
  $('#play').prop('disabled', false);
  setProgress(1, __('Клиент обновлен до последней версии.'));
  setVersionLabel(__('Текущая версия клиента:'), this.currentVersion);
  if (QUICK_RUN) {
    QUICK_RUN = false;
    this.play();
  }
  if (this.onReady) this.onReady();
};

Client.prototype.play = function () {
  var self = this;
  if ($('#play').prop('disabled')) return;
  hidePopup();
  $('#play').prop('disabled', true);
  setProgress(1, __('Проверка обновлений клиента...'));
  this.request('/launch/permission/', { shortname: this.app, version: this.currentVersion }, 5000)
    .done(function (answer) {
      if (!answer || !answer.data) {
        self.playDenied(__('проверка доступа не удалась, т.к. сервер вернул неожиданный ответ. Попробуйте перезапустить лаунчер.'));
      } else if (answer.data.has_updates === true) {
        self.playWithUpdates();
      } else if (answer.data.message) {
        self.playDenied(escapeHtml(answer.data.message));
      } else {
        self.runClient();
      }
    })
    .fail(function () { self.runClient(); });
};

Client.prototype.playDenied = function (text) {
  this.reportFailure(text, null, null, true);
  this.ready();
};

Client.prototype.playWithUpdates = function () {
  var self = this;
  if (this.runClientsCount > 0) {
    this.reportFailure(__('Обнаружены обновления. Для продолжения необходимо закрыть все запущенные клиенты.'));
    this.ready();
    return;
  }
  launcherApp.onReady = function () { self.checkVersion(); };
  this.onReady = function () { self.onReady = null; self.play(); };
  var go = function () { launcherApp.checkVersion(); };
  if (CURRENT_TORRENT && CURRENT_TORRENT.seeding && !CURRENT_TORRENT.isDownloading()) CURRENT_TORRENT.stop(go);
  else go();
};

Client.prototype.runClient = function () {
  var self = this;
  launcher.on_exit_client = function () {
    self.runClientsCount = Math.max(0, self.runClientsCount - 1);
    onGameClientsChanged();
    if (self.runClientsCount === 0) self.ready();
  };
  setProgress(1, __('Запуск клиента...'));
  launcher.file.find(CLIENT_EXE).then(function (found) {
    if (!found || !found.length) {
      self.reportFailure(__('Исполняемый файл клиента не найден. Запущена проверка файлов.'), 'FileNotFound', escapeHtml(CLIENT_EXE));
      self.repairEntry();
      return;
    }
    launcher.run_client(CLIENT_EXE, '/launcher /' + getLang()).then(function () {
      self.runClientsCount++;
      onGameClientsChanged();
    });
    clearTimeout(self._playTimer);
    self._playTimer = setTimeout(function () {
      $('#play').prop('disabled', false);
      setProgress(1, __('Клиент запущен.'));
      if (launcher_app_settings.get('run_and_go_tray')) launcherApp.minimizeToTray();
    }, 5000);
  }, function () {
    self.reportFailure(__('Неизвестная ошибка при поиске файла. Запущена проверка файлов.'), 'FileNotFound', escapeHtml(CLIENT_EXE));
    self.repairEntry();
  });
};

// ---- settings ------------------------------------------------------------------------------

var SETTINGS_KEY = 'launcher_settings';
var SETTINGS_DEFAULTS = {
  close_confirm: false,
  close_tray: true,
  connections_limit: '200',
  tcp_port: '56300',
  use_tcp_port: false,
  seed: false,
  download_rate_limit: '100',
  upload_rate_limit: '50',
  use_download_rate_limit: false,
  use_upload_rate_limit: false,
  minimize_tray: false,
  no_sound: false,
  run_and_go_tray: true,
  game_yield: true,
  game_download_rate_limit: '512',
};

// Stored settings over the defaults: text that is not a JSON object keeps every default, and
// keys it lacks keep theirs.
function parseSettings(text) {
  var result = {};
  Object.keys(SETTINGS_DEFAULTS).forEach(function (k) { result[k] = SETTINGS_DEFAULTS[k]; });
  if (text === null || text === undefined) return result;
  var stored;
  try {
    stored = JSON.parse(text);
  } catch (e) {
    return result;
  }
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return result;
  Object.keys(stored).forEach(function (k) { result[k] = stored[k]; });
  return result;
}

function LauncherSettings(onSave) {
  BaseFunctions.call(this);
  this.onSave = onSave || null;
  this.values = parseSettings(storageGet(SETTINGS_KEY));
  this.dirty = false;
}
extend(LauncherSettings, BaseFunctions);

LauncherSettings.prototype.get = function (key) {
  return this.values[key];
};

LauncherSettings.prototype.inputs = function () {
  return $('.settings-data');
};

LauncherSettings.prototype.keyOf = function (input) {
  return input.id.replace(/^settings_/, '');
};

// The text field on the same line as a check box.
LauncherSettings.prototype.lineText = function (checkbox) {
  return $(checkbox).closest('.settings-line').find('input.settings-data[type=text]');
};

LauncherSettings.prototype.fill = function () {
  var self = this;
  this.inputs().each(function () {
    var value = self.values[self.keyOf(this)];
    if (this.type === 'checkbox') {
      this.checked = !!value;
      self.lineText(this).prop('disabled', !value);
    } else {
      this.value = value === undefined || value === null ? '' : String(value);
    }
  });
  this.setDirty(false);
};

LauncherSettings.prototype.inputValue = function (input) {
  return input.type === 'checkbox' ? input.checked : input.value;
};

LauncherSettings.prototype.setDirty = function (dirty) {
  this.dirty = dirty;
  $('#save-settings, #reset-settings').prop('disabled', !dirty);
};

LauncherSettings.prototype.changed = function (input) {
  if (input.type === 'checkbox') {
    this.lineText(input).prop('disabled', !input.checked);
  } else {
    var digits = input.value.replace(/\D/g, '');
    if (digits !== input.value) input.value = digits;
  }
  var self = this;
  var dirty = false;
  this.inputs().each(function () {
    var current = self.values[self.keyOf(this)];
    if (this.type === 'checkbox' ? this.checked !== !!current : this.value !== String(current)) dirty = true;
  });
  this.setDirty(dirty);
};

LauncherSettings.prototype.load = function () {
  var self = this;
  this.fill();
  this.inputs().off('.settings').on('change.settings input.settings keyup.settings', function () {
    self.changed(this);
  });
  $('#settings').off('click.settings').on('click.settings', function (e) { e.preventDefault(); self.openSettings(); });
  $('#window_overlay, #close-settings').off('click.settings').on('click.settings', function () { self.closeSettings(); });
  $('#reset-settings').off('click.settings').on('click.settings', function () { if (self.dirty) self.resetSettings(); });
  $('#save-settings').off('click.settings').on('click.settings', function () { if (self.dirty) self.saveSettings(); });
  $('#settings-wrap').off('keydown.settings').on('keydown.settings', function (e) {
    if (e.key === 'Escape') { e.stopPropagation(); self.closeSettings(); }
    if (e.key === 'Tab') trapFocus(this, e);
  });
};

LauncherSettings.prototype.openSettings = function () {
  this.fill();
  this.returnFocus = document.activeElement;
  $('#settings-wrap').show().attr('aria-hidden', 'false');
  $('#settings-wrap .settings-data').first().trigger('focus');
};

LauncherSettings.prototype.closeSettings = function () {
  $('#settings-wrap').hide().attr('aria-hidden', 'true');
  if (this.returnFocus && this.returnFocus.focus) this.returnFocus.focus();
};

LauncherSettings.prototype.resetSettings = function () {
  this.fill();
};

LauncherSettings.prototype.saveSettings = function () {
  var self = this;
  var read = {};
  this.inputs().each(function () { read[self.keyOf(this)] = self.inputValue(this); });
  var port = Number(read.tcp_port) || 0;
  if (port < 1024 || port > 65535) {
    this.reportFailure(__('Неверный номер порта.'), null, __('Действующие номера портов: 1024-65535.'), true);
    $('#settings_tcp_port').trigger('focus');
    return false;
  }
  var connections = Number(read.connections_limit) || 0;
  if (connections < 1 || connections > 1024) {
    this.reportFailure(__('Неверное значение количества соединений.'), null,
                       __('Допустимое количество от 1 до 1024. Рекомендуемое значение: 200.'), true);
    $('#settings_connections_limit').trigger('focus');
    return false;
  }
  var gameLimit = Number(read.game_download_rate_limit) || 0;
  if (gameLimit < 1 || gameLimit > 1048576) {
    this.reportFailure(__('Неверное значение ограничения скорости во время игры.'), null,
                       __('Допустимое значение от 1 до 1048576 КБайт/сек. Рекомендуемое значение: 512.'), true);
    $('#settings_game_download_rate_limit').trigger('focus');
    return false;
  }
  Object.keys(read).forEach(function (k) { self.values[k] = read[k]; });
  localStorage.setItem(SETTINGS_KEY, JSON.stringify(this.values));
  this.setDirty(false);
  if (this.onSave) this.onSave(this);
  this.closeSettings();
  return true;
};

// Keeps Tab inside an open dialog.
function trapFocus(container, e) {
  var items = $(container).find('a[href], button:not(:disabled), input:not(:disabled)').filter(':visible');
  if (!items.length) return;
  var first = items[0];
  var last = items[items.length - 1];
  if (e.shiftKey && document.activeElement === first) { e.preventDefault(); last.focus(); }
  else if (!e.shiftKey && document.activeElement === last) { e.preventDefault(); first.focus(); }
}

// ---- the launcher and its page shell -------------------------------------------------------

function Launcher() {
  Application.call(this);
  this.download_msg = 'Идет скачивание лаунчера:';
  this.download_patch_msg = 'Идет скачивание патча лаунчера:';
  this.check_version_msg = 'Загрузка конфигурации обновлений лаунчера...';
  this.newsLoadedAt = 0;
  this.newsLoaded = false;
  this.trayIcon = false;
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
  setInterval(function () {
    if (CURRENT_TORRENT) $('#pause-drop').toggle(CURRENT_TORRENT.downloading);
  }, 100);
  prepareSounds(['computer_error', 'button_click']);
  this.initHeaderMenu();
  launcher.wnd.on_move_stop = function (x, y) { self.saveWindowPos(x, y); };
  this.loadNews();
};

Launcher.prototype.ready = function () {
  setProgress(1, __('Лаунчер обновлен.'));
  setVersionLabel('Portal', this.currentVersion);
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
    $('#news .news-item').hide();
    $(target).show();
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
      self.newsLoadedAt = Date.now();
      self.newsLoaded = true;
      var news = answer && answer.news ? answer.news : [];
      $('#news').html(tmpl('news_tmpl', { news: news, newsPage: NEWS_PAGE_URL }));
      $('#news .news-item').hide().first().show();
      var slider = $('#slider');
      if (slider.data('flexslider')) slider.removeData('flexslider');
      slider.html(tmpl('slider_tmpl', { news: news.slice(0, 5) }));
      // The slider starts later; until then the first slide is the one on screen.
      showOnlySlide(slider.find('.slides > li'), 0);
      if (news.length) {
        slider.flexslider({ animation: 'fade', selector: '.slides > li', initDelay: 5000,
                            slideshowSpeed: 15000, pauseOnHover: false, directionNav: false,
                            start: showSlideOnly, after: showSlideOnly });
      }
      if (then) then();
    })
    .fail(function () {
      self.reportFailure(__('Не получилось загрузить новости. Попробуйте повторить попытку позднее.'));
    });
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
    $('#news .news-title[data-target="#news-item-' + id + '"]').trigger('click');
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
      clientApp.init({ app: 'kelm', versionFileName: 'Ember Hollow/version.txt' });
    },
  });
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
                     torrentLimits: torrentLimits };
}
