#!/usr/bin/python3
"""What a desktop offers programs on the session bus for telling the player things: a
notification server (org.freedesktop.Notifications) and a dock that reads the progress that
programs publish for their desktop entries (com.canonical.Unity.LauncherEntry). Prints one JSON
line per notification and per progress update."""

import json

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NOTIFICATIONS = 'org.freedesktop.Notifications'


def plain(value):
    """D-Bus values as JSON values."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Double,)):
        return float(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Byte, dbus.Int16, dbus.UInt16)):
        return int(value)
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Array):
        return [plain(v) for v in value]
    return str(value)


def emit(record):
    print(json.dumps(record), flush=True)


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        self.bus_name = dbus.service.BusName(NOTIFICATIONS, bus)
        super().__init__(self.bus_name, '/org/freedesktop/Notifications')
        self.last_id = 0

    @dbus.service.method(NOTIFICATIONS, in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        self.last_id += 1
        emit({'notify': {'app_name': plain(app_name), 'replaces_id': plain(replaces_id), 'app_icon': plain(app_icon),
                         'summary': plain(summary), 'body': plain(body), 'actions': plain(actions),
                         'hints': plain(hints), 'expire_timeout': plain(expire_timeout), 'id': self.last_id}})
        return self.last_id

    @dbus.service.method(NOTIFICATIONS, in_signature='u', out_signature='')
    def CloseNotification(self, notification_id):
        pass

    @dbus.service.method(NOTIFICATIONS, in_signature='', out_signature='as')
    def GetCapabilities(self):
        return ['body']

    @dbus.service.method(NOTIFICATIONS, in_signature='', out_signature='ssss')
    def GetServerInformation(self):
        return ['test notifications', 'kelm', '1', '1.2']


def on_launcher_entry(app_uri, properties, path=None):
    emit({'launcher_entry': {'app_uri': plain(app_uri), 'properties': plain(properties), 'path': str(path)}})


DBusGMainLoop(set_as_default=True)
session = dbus.SessionBus()
server = Notifications(session)
session.add_signal_receiver(on_launcher_entry, signal_name='Update',
                            dbus_interface='com.canonical.Unity.LauncherEntry', path_keyword='path')
emit({'ready': True})
GLib.MainLoop().run()
