
    // --- files ---

    launcher.readFile = function(name) {
        launcher.file.read(name).then(function(text) {
            if (on_readFile) on_readFile(name, text);
        }, function(ignore_error) {
            if (on_readFile) on_readFile(name, '');
        });
    };

    launcher.writeFile = function(name, text) {
        launcher.file.write(name, text).then(function() {
            if (on_writeFile) on_writeFile(name, 0);
        }, function(ignore_error) {
            if (on_writeFile) on_writeFile(name, 1287); // ERROR_UNIDENTIFIED_ERROR
        });
    };
