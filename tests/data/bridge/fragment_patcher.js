
    // --- patcher ---

    function for_n(n, body) {
        return new Promise(function(fulfill, reject) {
            var i = 0;
            function step() {
                if (i != n)
                    return body(i++).then(step, reject);

                fulfill();
            }

            step();
        });
    }

    launcher.patch.apply = function(fileName) {
        return new Promise(function(fulfill, reject) {
            launcher.patch.close(); // it's OK to call |close| like this - calls are serialized and it throws no error
            if (fileName == '') return fulfill();

            if (!window.on_patchProgress) window.on_patchProgress = function() {};

            launcher.patch.open(fileName).then(function(num) {
                return for_n(num, function(i) {
                        return launcher.patch.process(i).then(function(){
                                launcher.patch.name(i).then(function(name){ window.on_patchProgress({'file_name': name, 'progress': i / num}); });
                            }, function(err){
                                launcher.patch.name(i).then(function(name){ window.on_patchProgress({'file_name': name, 'progress': i / num, 'error_text': err}); });
                            });
                    }).then(function() {
                        launcher.patch.close();
                        window.on_patchProgress({'finished': true, 'progress': 1});
                        fulfill();
                    });
            }, reject);
        });
    }
    launcher.patch.apply.proto = 'launcher.patch.apply(fileName)';
    launcher.patch.apply.help = 'Apply patch. Calls on_patchProgress(status)';
    launcher.applyPatch = launcher.patch.apply;
    launcher.applyPatch.proto = launcher.patch.apply.proto;
    launcher.applyPatch.help = launcher.patch.apply.help;
