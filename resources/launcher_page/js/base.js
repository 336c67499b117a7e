/* The page-wide base: shared state and constants, logging, pop-ups and sounds, the progress
 * display, portal requests and the disk-full test that every run and the shell build on. */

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
// The page keeps only its recent log lines, far more than a report can carry: a long session
// (a seeding torrent's alerts) would otherwise grow the log without end. A line longer than a
// report could carry keeps its end, as the report would.
var LOG_KEEP_LINES = 1000;
var LOG_KEEP_LINE_CHARS = REPORT_LOG_LIMIT;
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

// Appends a line to the page's log, dropping the oldest beyond LOG_KEEP_LINES (a batch at a time,
// so that a full log does not move every line for every new one).
function keepLogLine(lines, line) {
  lines.push(line.length > LOG_KEEP_LINE_CHARS ? line.slice(-LOG_KEEP_LINE_CHARS) : line);
  if (lines.length >= LOG_KEEP_LINES + LOG_KEEP_LINES / 4) lines.splice(0, lines.length - LOG_KEEP_LINES);
}

BaseLog.prototype.log = function (level, parts) {
  var line = logLine(level, parts);
  keepLogLine(launcher_app_logs, line);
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

// What a pop-up says also goes to the desktop's notifications, which the launcher shows only
// while its window is out of sight; the player may turn them off in the settings.
function notifyDesktop(title, text) {
  if (!launcher.wnd || !launcher.wnd.notify) return;
  if (launcher_app_settings !== null && launcher_app_settings.get('notifications') === false) return;
  // The texts are markup; a parsed document of its own runs no script and loads nothing.
  var plain = function (markup) {
    return $.trim(new DOMParser().parseFromString(String(markup), 'text/html').body.textContent);
  };
  launcher.wnd.notify(plain(title), plain(text));
}

// Every part is replaced: details left from an earlier report would describe another problem.
function showPopup(title, text, details, level, autohide) {
  notifyDesktop(title, text);
  var box = $('#fancy-message');
  box.removeClass('success failure').addClass(level);
  $('#fancy-message-title').html(title);
  $('#fancy-message-text').html(text);
  $('#fancy-message-details').html(details || '');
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

// The task bar entry shows the bar while work runs (0 up to below 1); null or 1, work done or
// stopped, clears it. It is sent in whole percents and only when that changes: a patch of
// thousands of items would otherwise send the desktop an update for every item.
var publishedProgress = null;
function publishProgress(value) {
  if (!launcher.wnd || !launcher.wnd.set_progress) return;
  var shown = value === null || value === undefined || !(value < 1) ? -1 : Math.floor(value * 100) / 100;
  if (shown === publishedProgress) return;
  publishedProgress = shown;
  launcher.wnd.set_progress(shown);
}

// Runs `fn` when the page has nothing more urgent to do, and within a tenth of a second.
function whenIdle(fn) {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(function () { fn(); }, { timeout: 100 });
  else setTimeout(fn, 0);
}

// Bar at value × 100 % (0 for null); the three texts are markup and are all replaced.
function setProgress(value, left, right, lower) {
  publishProgress(value);
  var percent = value === null || value === undefined ? 0 : Math.floor(value * 100);
  $('#progress-stream').css('width', percent + '%');
  $('#progress-bar').attr('aria-valuenow', percent);
  $('#progress-status').html(left || '');
  $('#status_right').html(right || '');
  $('#progress-status-text').html(lower || '');
}

// A version as the player reads it: "0" is what a missing version file gives.
function shownVersion(version) {
  return version === '0' || version === '' || version === null || version === undefined ? __('неизвестно') : String(version);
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
