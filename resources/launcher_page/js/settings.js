/* The settings: stored values over the defaults, and the settings window. */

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
  notifications: true,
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
