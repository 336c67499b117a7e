
var launcher;
if (!launcher) launcher = {};
(function() {
    launcher.wnd = {};
    launcher.file = {};
    launcher.torrent = {};
    launcher.patch = {};
    launcher.test = {};
	launcher.cli = {};

    native function api_call();
    launcher._call_id = 0;
    launcher._pending_calls = {};
    launcher._begin_call = function(fulfill, reject) {
        var call_id = launcher._call_id++;
        launcher._pending_calls[call_id] = {"f": fulfill, "r": reject};
        //console.log('begin', call_id);
        return call_id;
    }
    launcher._end_call = function(id, result, errorStr) {
        //console.log('end', id);
        var callbacks = launcher._pending_calls[id];
        delete launcher._pending_calls[id];
        if (callbacks) {
            if (errorStr) {
                callbacks.r(new Error(errorStr));
            } else {
                callbacks.f(result);
            }
        } else {
            console.error('launcher._end_call with unknown id', id);
        }
    };

	launcher.on_exit_client = function() {
		console.log('On exit client');
	}

	launcher.on_quick_run = function(id) {
		console.log('On quick run:', id);
	}
