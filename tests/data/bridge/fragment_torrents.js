
    // --- torrents ---

    launcher.torrent.on_alert = function(category, type, message, data) {
        if (category & 1) {
            console.error(message);
        }
    }
    launcher.torrent.on_alert.proto = 'launcher.torrent.on_alert(category, type, message, data)';
    launcher.torrent.on_alert.help = 'Callback. Will be called on torrent alerts.';

    launcher.torrent.add = function(urlOrFile) {
        return new Promise(function(fulfill, reject){
            var intervalID;
            var stop = function(error) {
                window.clearInterval(intervalID);

                launcher.torrent.session_stop();

                if (error) {
                    reject(error);
                } else {
                    fulfill();
                }
            }

            launcher.torrent.session_start(3, 1).catch(stop);

            if (urlOrFile.lastIndexOf('http://', 0) === 0) {
                launcher.torrent.add_url(urlOrFile, '').catch(stop);
            } else {
                launcher.torrent.add_file(urlOrFile, '').catch(stop);
            }

            intervalID = window.setInterval(function() {
                launcher.torrent.get_status().then(function(status) {
                    window.on_torrentProgress(status);
                    if (status.finished) {
                        stop();
                    } else if (status.error) {
                        stop(new Error(status.error_text));
                    }
                });
            }, 1000);
        })
    }
    launcher.torrent.add.proto = 'launcher.torrent.add(urlOrFile)';
    launcher.torrent.add.help = '[DEPRECATED]';
