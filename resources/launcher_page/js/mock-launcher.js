/* Stands in for the native launcher object when the page is opened in an ordinary browser:
 * every function only logs its call; promise-like results never call back. */
(function (global) {
  if (typeof global.launcher !== 'undefined') return;

  // A result whose continuations are never called.
  function Never() {}
  Never.prototype.then = function () { return this; };
  Never.prototype['catch'] = function () { return this; };

  function stub(name) {
    return function () {
      console.log('mock launcher: ' + name + '(' + Array.prototype.slice.call(arguments).map(function (a) {
        try { return JSON.stringify(a); } catch (e) { return String(a); }
      }).join(', ') + ')');
      return new Never();
    };
  }

  var groups = {
    '': ['os_id', 'fingerprint', 'restart', 'run_client', 'begin_move_2', 'moveTo', 'makeFrameless',
         'resizeToClient', 'minimize', 'show', 'close'],
    wnd: ['beginMove', 'moveTo', 'moveBy', 'makeFrameless', 'minimize', 'show', 'close',
          'add_notify_icon', 'delete_notify_icon', 'set_notify_icon_menu', 'set_progress', 'notify'],
    file: ['read', 'write', 'remove', 'find', 'download_to', 'free_space'],
    torrent: ['session_start', 'session_stop', 'pause', 'set_alert_mask', 'set_session_option', 'listen_on',
              'enable_upnp', 'enable_natpmp', 'post_status', 'add_url', 'add_file', 'remove',
              'save_resume_data', 'get_status', 'space_need'],
    patch: ['open', 'close', 'process', 'name', 'apply', 'space_need', 'decrypt'],
    cli: ['getArguments'],
    test: [],
  };

  var launcher = { is_mock: true };
  Object.keys(groups).forEach(function (group) {
    var target = launcher;
    if (group) target = launcher[group] = {};
    groups[group].forEach(function (name) {
      target[name] = stub(group ? group + '.' + name : name);
    });
  });

  launcher.os_id = function () {
    console.log('mock launcher: os_id()');
    return { then: function (done) { if (done) done(12345678); return this; },
             'catch': function () { return this; } };
  };
  launcher.moveBy = function () {
    throw new Error('moveBy is not implemented');
  };
  launcher.on_exit_client = function () {};
  launcher.on_quick_run = function () {};
  launcher.wnd.on_move_stop = function () {};
  launcher.wnd.on_notify_icon_menu = function () {};
  launcher.torrent.on_alert = function () {};

  global.launcher = launcher;
})(typeof window !== 'undefined' ? window : globalThis);
