#!/usr/bin/python3
"""Gives a headless Wayland compositor's seat a pointer, so that clients get pointer events from
the compositor's own cursor commands (`swaymsg seat - cursor ...`): a headless output has no
input devices, and a seat without one tells its clients there is no pointer. Those commands
only place the cursor, though; what the compositor itself follows (an interactive move) needs
motion from a device, which this one sends: each line "motion DX DY" on stdin moves it by that
many pixels and is answered "ok" once the compositor has it. Speaks the wire protocol directly;
prints "ready" once the device exists and keeps it until stdin closes."""

import os
import socket
import struct
import sys
import time

MANAGER = 'zwlr_virtual_pointer_manager_v1'


class Connection:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b''
        self.next_id = 2

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def send(self, obj, opcode, payload=b''):
        self.sock.sendall(struct.pack('=II', obj, (8 + len(payload)) << 16 | opcode) + payload)

    def events(self):
        while True:
            while len(self.buffer) >= 8:
                obj, word = struct.unpack_from('=II', self.buffer)
                size = word >> 16
                if len(self.buffer) < size:
                    break
                body, self.buffer = self.buffer[8:size], self.buffer[size:]
                yield obj, word & 0xffff, body
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit('the compositor closed the connection')
            self.buffer += chunk

    def roundtrip(self, on_event=lambda obj, opcode, body: None):
        callback = self.new_id()
        self.send(1, 0, struct.pack('=I', callback))  # wl_display.sync
        for obj, opcode, body in self.events():
            if obj == callback:
                return
            if obj == 1 and opcode == 0:  # wl_display.error
                raise SystemExit('protocol error: %r' % body)
            on_event(obj, opcode, body)


def string(text):
    data = text.encode() + b'\0'
    return struct.pack('=I', len(data)) + data + b'\0' * (-len(data) % 4)


def main():
    runtime = os.environ['XDG_RUNTIME_DIR']
    conn = Connection(os.path.join(runtime, os.environ.get('WAYLAND_DISPLAY', 'wayland-0')))
    registry = conn.new_id()
    conn.send(1, 1, struct.pack('=I', registry))  # wl_display.get_registry
    globals_ = {}

    def on_global(obj, opcode, body):
        if obj == registry and opcode == 0:
            name, length = struct.unpack_from('=II', body)
            interface = body[8:8 + length - 1].decode()
            version = struct.unpack_from('=I', body, 8 + length + (-length % 4))[0]
            globals_[interface] = (name, version)

    conn.roundtrip(on_global)
    if MANAGER not in globals_:
        raise SystemExit('the compositor offers no virtual pointers')
    name, _ = globals_[MANAGER]
    manager = conn.new_id()
    conn.send(registry, 0, struct.pack('=I', name) + string(MANAGER) + struct.pack('=II', 1, manager))
    pointer = conn.new_id()
    conn.send(manager, 0, struct.pack('=II', 0, pointer))  # create_virtual_pointer on the default seat
    conn.roundtrip()
    print('ready', flush=True)
    start = time.monotonic()
    for line in sys.stdin:
        words = line.split()
        if words[:1] == ['motion'] and len(words) == 3:
            stamp = int((time.monotonic() - start) * 1000) & 0xffffffff
            dx, dy = (int(float(w) * 256) for w in words[1:])  # wl_fixed_t
            conn.send(pointer, 0, struct.pack('=Iii', stamp, dx, dy))  # motion
            conn.send(pointer, 4)  # frame
            conn.roundtrip()
        print('ok', flush=True)


main()
