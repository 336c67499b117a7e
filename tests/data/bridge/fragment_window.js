
    // --- window ---
    launcher.wnd.on_move_stop = function(x, y) {};
    launcher.wnd.on_move_stop.proto = 'launcher.wnd.on_move_stop(x, y)';

    launcher.wnd.on_notify_icon_menu = function(idx) {
        console.log('menu item', idx);
    }
    launcher.wnd.on_notify_icon_menu.proto = 'launcher.wnd.on_notify_icon_menu(idx)';
    launcher.wnd.on_notify_icon_menu.help = 'Callback. Will be called on notify icon menu item clicks. |idx| is the index of the clicked item';
