/* A torrent run: download, seed, resume data, and yielding to a running game. */

// ---- torrent runs --------------------------------------------------------------------------

function Torrent(options) {
  BaseLog.call(this);
  this.url = options.url;
  // "application version kind" the torrent must be signed for, where the launcher checks.
  this.release = options.release || '';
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
  this.removeOnStop = false;
  this.yielded = false;
  this.capped = false;
  this.pollTimer = null;
  // Counts the ends of polling: a status asked for before the latest end is not shown.
  this.pollEnds = 0;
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

// The run that is stopping: its end stops the session, so a new run waits for it.
Torrent.stoppingRun = null;
var TORRENT_STOP_WAIT_MS = 5000;

Torrent.prototype.download = function (waited) {
  var self = this;
  waited = waited || 0;
  if (Torrent.stoppingRun && waited < TORRENT_STOP_WAIT_MS) {
    setTimeout(function () { self.download(waited + 100); }, 100);
    return;
  }
  if (Torrent.stoppingRun) this.warning('a stopping run did not end; starting anyway');
  Torrent.stoppingRun = null;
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
  launcher.torrent.add_url(this.url, this.resumeName, this.release).then(function () {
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
  if (launcherApp && launcherApp.watchPauseEntry) launcherApp.watchPauseEntry();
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
  this.pollEnds++;
};

Torrent.prototype.poll = function () {
  var self = this;
  var ends = this.pollEnds;
  launcher.torrent.get_status().then(function (status) {
    if (ends !== self.pollEnds) return;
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
        // The torrent goes before its session: once the session has stopped there is nothing
        // left to remove it from.
        if (this.removeOnStop) quietly(launcher.torrent.remove(), 'torrent');
        this.removeOnStop = false;
        quietly(launcher.torrent.session_stop(), 'torrent');
        var done = this.stopCallback;
        this.stopCallback = null;
        this.stopping = false;
        if (Torrent.stoppingRun === this) Torrent.stoppingRun = null;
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
  Torrent.stoppingRun = this;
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
  Torrent.stoppingRun = this;
  this.removeOnStop = true;
  this.stopCallback = function () { self.onFinish(); };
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
