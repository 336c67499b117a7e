/* The update machine shared by the launcher and the game client, and the game client with its
 * play, repair and start. */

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
  this._checking = false;  // an updates request is on its way
  this._updateInProgress = false;
  this._forceRepair = false;
  // The last look at the portal's updates failed: nothing says the installed version is the latest.
  this._checkFailed = false;
  this._repairTimer = null;
  this._rates = [];
  this._progressCalls = 0;
  this._timeLeft = '';
  // The coming version the portal offers to download ahead of its release, and the timer that
  // unlocks it at its release time.
  this.preloadUpdate = null;
  this._unlockTimer = null;
  this._unlockTried = null;  // the version whose release time passed here already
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

// Version files read while the page starts, each taken by the first check that needs it: the
// game's check follows the launcher's, and its read would otherwise wait for that one to end.
var VERSION_READS_AHEAD = {};

// A version file's text; "0" when it cannot be read (nothing installed yet).
function readVersionText(name) {
  return launcher.file.read(name).then(null, function () { return '0'; });
}

function readVersionAhead(name) {
  VERSION_READS_AHEAD[name] = readVersionText(name);
}

Application.prototype.readVersionFile = function () {
  var ahead = VERSION_READS_AHEAD[this.versionFileName];
  delete VERSION_READS_AHEAD[this.versionFileName];
  return ahead || readVersionText(this.versionFileName);
};

Application.prototype.checkVersion = function () {
  var self = this;
  this._checking = true;
  setProgress(null, __('Проверка версии...'));
  this.readVersionFile().then(function (text) {
    text = text === '' || text === undefined || text === null ? '0' : String(text);
    self.currentVersion = text.replace(/[\r\n]/g, '');
    self.info(self.check_version_msg, self.app, self.currentVersion);
    setProgress(null, __(self.check_version_msg));
    self.request('/launch/updates/', { shortname: self.app, version: self.currentVersion }, 5000)
      .done(function (answer) {
        self._checking = false;
        if (answer && answer.err === 0 && answer.data) {
          self._checkFailed = false;
          self.updatesList = answer.data.updates || [];
          self.currentUpdate = answer.data.config;
          self.finalUpdate = self.updatesList.length ? self.updatesList[self.updatesList.length - 1] : answer.data.config;
          self.preloadUpdate = answer.data.preload && answer.data.preload.patch ? answer.data.preload : null;
          if (self.updatesList.length) self._hasUpdates = true;
          self.downloadUpdates();
        } else {
          // What is installed stays usable, as when the portal cannot be reached at all.
          self._checkFailed = true;
          self.reportFailure(__('Ошибка при загрузке конфигурации обновления'));
          self.ready();
        }
      })
      .fail(function () {
        self._checking = false;
        self._checkFailed = true;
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
      self.settle(__('Недостаточно места на диске.'));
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
  this.settle(__('Диск заполнен.'));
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
  this._updateInProgress = true;
  setProgress(0, __('Загрузка файлов с обновлениями...'));
  this.currentUpdate = this.updatesList.shift();
  var update = this.currentUpdate;
  this._rates = [];
  var torrent = new Torrent({
    url: update.patch ? update.patch : update.torrent,
    release: this.releaseOf(update, update.patch ? 'patch' : 'full'),
    seed: false,
    progress: function (status) { self.torrentProgress(status); },
    space: self.ensureSpace.bind(self),
    finish: function () {
      setProgress(1, __('Загрузка файлов с обновлениями выполнена успешно.'));
      setTimeout(function () { self.applyUpdate(); }, 1000);
    },
    error: function (message, code, diskFull) {
      if (diskFull) return self.reportDiskFull(code, message);
      self.settle(__('Загрузка файлов завершилась с ошибкой ') + code);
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
  if (update.encrypted && !update._opened) {
    this.openEncrypted(update, function () {
      update._opened = true;
      self.applyUpdate();
    });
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
  this._updateInProgress = false;
  // Told once for the updates this run brought: a later check that finds none (Play asks
  // again) neither tells it again nor restarts the launcher.
  var updated = this._hasUpdates;
  this._hasUpdates = false;
  if (updated && this.app !== 'launcher') {
    this.reportSuccess(__('Загрузка файлов клиента успешно завершена.'));
  }
  if (updated && this._restartAfterCompleteDownload) {
    setProgress(1, __('Лаунчер перезапускается...'));
    setTimeout(function () { launcher.restart(); }, 2000);
    return;
  }
  var update = this.currentUpdate || {};
  if (this.preloadUpdate && this.app !== 'launcher') {
    this.preload(this.preloadUpdate);
  } else if (update.torrent) {
    // A seeding run that fails takes nothing from the installed game: Play comes all the same.
    // An encrypted update's full data may still be encrypted: its patch is what this player
    // holds and seeds.
    var seedPatch = !!update.encrypted && !!update.patch;
    var torrent = new Torrent({ url: seedPatch ? update.patch : update.torrent,
                                release: this.releaseOf(update, seedPatch ? 'patch' : 'full'), seed: true,
                                finish: function () { self.ready(); },
                                error: function (message) { self.warning('seeding stopped', message); self.ready(); } });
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

// ---- pre-load: the coming version downloaded ahead of its release -----------------------------

// The game is up to date: the coming version's encrypted patch downloads in the background
// (within the player's limits, capped while a game runs), then seeds; the installed game stays
// as it is, and Play is there all along. Its release time unlocks it.
Application.prototype.preload = function (update) {
  var self = this;
  this.info('pre-load', update.version, 'release at', update.release_at);
  var torrent = new Torrent({
    url: update.patch,
    release: this.releaseOf(update, 'patch'),
    seed: true,
    progress: function (status) { self.preloadProgress(update, status); },
    finish: function () {
      self.info('pre-load complete', update.version);
      self.ready();
    },
    error: function (message) {
      self.warning('pre-load stopped', message);
      self.ready();
    },
  });
  CURRENT_TORRENT = torrent;
  torrent.download();
  this.ready();
  this.scheduleUnlock(update);
};

Application.prototype.preloadProgress = function (update, status) {
  if (status.error || status.state !== 'downloading' || !CURRENT_TORRENT || !CURRENT_TORRENT.downloading) return;
  setProgress(1, __('Клиент обновлен до последней версии.'), '',
              __('Предзагрузка версии {0}: {1}%').format(escapeHtml(update.version), Math.floor((status.progress || 0) * 100)));
};

var UNLOCK_LATE_MS = 1000;  // the portal's clock may run a little behind the player's
var UNLOCK_RETRY_MS = 30000;
var UNLOCK_MAX_WAIT_MS = 24 * 3600 * 1000;  // timers do not reach further than 24.8 days

Application.prototype.scheduleUnlock = function (update) {
  var self = this;
  clearTimeout(this._unlockTimer);
  var wait = Number(update.release_at) * 1000 - Date.now() + UNLOCK_LATE_MS;
  if (wait > UNLOCK_MAX_WAIT_MS) {
    this._unlockTimer = setTimeout(function () { self.scheduleUnlock(update); }, UNLOCK_MAX_WAIT_MS);
    return;
  }
  // A player's clock ahead of the portal's finds the version not released yet: it asks again
  // in a while, not at once.
  var least = this._unlockTried === String(update.version) ? UNLOCK_RETRY_MS : 0;
  this._unlockTimer = setTimeout(function () { self.unlock(update); }, Math.max(least, wait));
};

// The release time came: the next check finds the version released and brings it in through
// the usual path, where its key opens the downloaded patch. A game that runs, or an update in
// progress, puts it off a little.
Application.prototype.unlock = function (update) {
  var self = this;
  this._unlockTimer = null;
  if (this._updateInProgress || this.runClientsCount > 0) {
    this._unlockTimer = setTimeout(function () { self.unlock(update); }, UNLOCK_RETRY_MS);
    return;
  }
  this.info('release time of', update.version);
  this._unlockTried = String(update.version);
  this.preloadUpdate = null;
  var go = function () { self.checkVersion(); };
  if (CURRENT_TORRENT && (CURRENT_TORRENT.seeding || CURRENT_TORRENT.isDownloading())) CURRENT_TORRENT.stop(go);
  else go();
};

// An encrypted patch opens with its version's key from the portal into the archive the patch
// path expects; without the key, or with one that does not open it, the game stays as it was
// and Play starts it (the next Play asks for the update, and so for the key, again).
Application.prototype.openEncrypted = function (update, go) {
  var self = this;
  var refused = function (detail) {
    self.warning('version not opened', update.version, detail);
    self.settle(__('Версия {0} не открылась.').format(escapeHtml(update.version)));
    self.reportFailure(__('Не удалось открыть версию {0}: ключ не получен или не подходит. Игра осталась в прежней версии.')
                         .format(escapeHtml(update.version)), null, escapeHtml(detail || ''));
  };
  setProgress(0, __('Открытие версии {0}...').format(escapeHtml(update.version)));
  this.request('/launch/key/', { shortname: this.app, version: update.version }, 5000)
    .done(function (answer) {
      if (!answer || answer.err !== 0 || !answer.data || !answer.data.key) {
        refused(answer && answer.err_desc);
        return;
      }
      launcher.patch.decrypt(update.patch_name + '.kenc', update.patch_name, String(answer.data.key)).then(go, function (e) {
        var message = e && e.message ? e.message : String(e);
        if (/decrypt\.space|No space left/.test(message)) self.reportDiskFull('', escapeHtml(message));
        else refused(message);
      });
    })
    .fail(function () { refused(__('Сервер не выдал ключ.')); });
};

// The release an update record's torrent is signed for: "application version kind".
Application.prototype.releaseOf = function (update, kind) {
  return update.version ? [this.app, String(update.version), kind].join(' ') : '';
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
    launcher.file.download_to(entry['default'], name, entry.sha256 || '').then(function () {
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
  this._updateInProgress = true;
  this.request('/launch/updates/', { shortname: this.app, version: 0 }, 5000)
    .done(function (answer) {
      if (!answer || answer.err !== 0) {
        var message = answer && answer.data ? answer.data.message : '';
        self.settle();
        self.reportFailure(__('Проверка обновлений не удалась. Попробуйте повторить позже.'), escapeHtml(message || ''));
        return;
      }
      var list = (answer.data.updates || []).slice();
      var full = list.shift();
      if (!full) {
        self.settle();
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
            release: self.releaseOf(full, 'full'),
            seed: false,
            progress: function (status) { self.torrentProgress(status); },
            space: self.ensureSpace.bind(self),
            finish: function () {
              if (inform) {
                self.reportSuccess(__('Проверка файлов успешно завершена.'),
                  __('Если ваша проблема осталось неразрешенной, пожалуйста, обратитесь в службу поддержки пользователей.'));
              }
              self.updatesList = list;
              self.currentUpdate = full;
              self.finalUpdate = list.length ? list[list.length - 1] : full;
              self.completeUpdate();
            },
            error: function (message, code, diskFull) {
              if (diskFull) return self.reportDiskFull(code, message);
              self.settle(__('Проверка файлов завершилась с ошибкой ') + code);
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
      self.settle();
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
          release: self.releaseOf(update, 'patch'),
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
          // brings every published file back (its run waits for this one to stop).
          error: function (message) {
            self.warning('removals skipped', update.patch_name, message);
            setTimeout(next, 0);
          },
        });
        CURRENT_TORRENT = torrent;
        torrent.download();
      };
      next();
    })
    .fail(function () { done(); });
};

// A second start of the launcher asks for the game: a check and Play, or, when a check or an
// update runs already, Play once that has ended (a second check beside it would download and
// patch the same files twice).
Application.prototype.quickRun = function () {
  if (this._checking || this._updateInProgress) return;
  this.checkVersion();
};

// Starts a file check unless something runs already; returns whether it started.
Application.prototype.repairEntry = function () {
  if (this._updateInProgress) {
    this.reportFailure(__('Лаунчер пока занят важным процессом. Подождите чуть-чуть и повторите попытку.'), null, null, true);
    return false;
  }
  if (this.runClientsCount > 0) {
    this.reportFailure(__('Прежде чем восстановить файлы необходимо закрыть все запущенные клиенты.'));
    return false;
  }
  setProgress(0, __('Запускается процесс проверки файлов...'));
  this.repair(true);
  return true;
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

// Progress only shows: whether something runs is the flow's to say (a report can arrive after
// the run it describes has ended).
Application.prototype.torrentProgress = function (status) {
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
  if (!status.progress) return;
  var update = this.currentUpdate || {};
  var text = __('<span>Применение патча</span> <i class="dot"></i>Выполнено: <span>{0}%</span> ' +
                '<i class="dot"></i>Версия: <span>{1}</span>');
  setProgress(status.progress, text.format(Math.floor(status.progress * 100), escapeHtml(update.version)));
};

Application.prototype.ready = function () {
  if (this.onReady) this.onReady();
};

// The flow ended short of its goal: nothing runs any more and the player may act again (the
// pop-up says what went wrong). `status`, when given, replaces the status line.
Application.prototype.settle = function (status) {
  this._updateInProgress = false;
  if (status !== undefined) setProgress(null, status);
};

// ---- the game client -----------------------------------------------------------------------

var CLIENT_EXE = 'Ember Hollow/system/kelm.exe';
var CLIENT_VERSION_FILE = 'Ember Hollow/version.txt';

function Client() {
  Application.call(this);
  this.download_msg = 'Идет скачивание клиента...';
  this.download_patch_msg = 'Идет скачивание патча клиента...';
  this.check_version_msg = 'Загрузка конфигурации обновлений клиента...';
  this._playTimer = null;
  listenForClientStartFailures(this);
}
extend(Client, Application);

// run_client answers at once; a start that fails is told on the console only, as the bridge
// tells every failed call of its kind. The client listens there for the starts it makes.
function listenForClientStartFailures(client) {
  if (typeof console === 'undefined') return;
  var consoleError = console.error;
  console.error = function (text) {
    if (typeof text === 'string' && text.indexOf('run_client: ') === 0) client.startFailed(text);
    return consoleError.apply(console, arguments);
  };
}

// The client just started did not start: it is not counted nor said to run, and Play is there
// for another try.
Client.prototype.startFailed = function (error) {
  if (!this._playTimer) return;  // not a start of this page's Play
  clearTimeout(this._playTimer);
  this._playTimer = null;
  this.runClientsCount = Math.max(0, this.runClientsCount - 1);
  onGameClientsChanged();
  this.settle(__('Клиент не запустился.'));
  this.reportFailure(__('Не удалось запустить клиент. Попробуйте запустить проверку файлов.'), null, escapeHtml(error));
};

// Whether a version of the game has been recorded here.
Client.prototype.installed = function () {
  return this.currentVersion !== '0' && this.currentVersion !== '';
};

Client.prototype.ready = function () {
  $('#play').prop('disabled', false);
  if (this._checkFailed) setProgress(null, __('Проверка обновлений не удалась. Попробуйте повторить позже.'));
  else setProgress(1, __('Клиент обновлен до последней версии.'));
  setVersionLabel(__('Текущая версия клиента:'), shownVersion(this.currentVersion));
  if (QUICK_RUN) {
    QUICK_RUN = false;
    this.play();
  }
  if (this.onReady) this.onReady();
};

// What was to follow a finished flow (playing after an update) no longer follows.
Client.prototype.settle = function (status) {
  Application.prototype.settle.call(this, status);
  this.onReady = null;
  $('#play').prop('disabled', false);
};

Client.prototype.play = function () {
  var self = this;
  if ($('#play').prop('disabled')) return;
  hidePopup();
  $('#play').prop('disabled', true);
  if (this._checkFailed && !this.installed()) {
    this.installAfterCheck();
    return;
  }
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

// Nothing is installed and the portal's updates were out of reach: a file check could not reach
// them either. The updates are asked for again; they download as usual when they come, else the
// player is told that the game is not there yet.
Client.prototype.installAfterCheck = function () {
  var self = this;
  this.onReady = function () {
    self.onReady = null;
    if (self._checkFailed && !self.installed()) {
      self.reportFailure(__('Игра еще не установлена, а сервер обновлений сейчас недоступен. Попробуйте повторить позже.'));
    }
  };
  this.checkVersion();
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
  // Played again only after a check that worked: else the portal could send Play round for ever.
  this.onReady = function () {
    self.onReady = null;
    if (!self._checkFailed) self.play();
  };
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
      if (!self.repairEntry()) self.settle();
      return;
    }
    launcher.run_client(CLIENT_EXE, '/launcher /' + getLang()).then(function () {
      self.runClientsCount++;
      onGameClientsChanged();
    });
    clearTimeout(self._playTimer);
    self._playTimer = setTimeout(function () {
      self._playTimer = null;
      $('#play').prop('disabled', false);
      setProgress(1, __('Клиент запущен.'));
      if (launcher_app_settings.get('run_and_go_tray')) launcherApp.minimizeToTray();
    }, 5000);
  }, function () {
    self.reportFailure(__('Неизвестная ошибка при поиске файла. Запущена проверка файлов.'), 'FileNotFound', escapeHtml(CLIENT_EXE));
    if (!self.repairEntry()) self.settle();
  });
};
