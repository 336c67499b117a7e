
launcher.os_id=function() {
	// Returns promise of a string which is unique to OS
	return new Promise(function(fulfill, reject){
		var call_id = launcher._begin_call(fulfill, reject);
		api_call('os_id', call_id);
	}); 
};
launcher.os_id.help='Returns promise of a string which is unique to OS';
launcher.os_id.proto='launcher.os_id()';

launcher.wnd.moveTo=function(x, y) {
	// Move window to the specified position
	var call_id = -1;
	api_call('wnd.moveTo', call_id, x, y);
	return Promise.resolve();
};
launcher.wnd.moveTo.help='Move window to the specified position';
launcher.wnd.moveTo.proto='launcher.wnd.moveTo(x, y)';
