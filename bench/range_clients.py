#!/usr/bin/env python3
"""N parallel clients fetch one file with Range requests over keep-alive connections, each its
own slice in CHUNK-byte requests, as web-seed downloads do. Prints bytes, seconds and MB/s.

    range_clients.py URL SIZE [CLIENTS] [CHUNK]
"""
import http.client
import multiprocessing
import sys
import time
import urllib.parse


def client(args):
    url, first, last, chunk = args
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
    buf = bytearray(chunk)
    view = memoryview(buf)
    got = 0
    pos = first
    while pos <= last:
        end = min(pos + chunk - 1, last)
        conn.request("GET", u.path, headers={"Range": "bytes=%d-%d" % (pos, end)})
        resp = conn.getresponse()
        if resp.status != 206:
            raise SystemExit("status %d for %d-%d" % (resp.status, pos, end))
        want = end - pos + 1
        while want > 0:
            n = resp.readinto(view[:want])
            if n == 0:
                raise SystemExit("short answer")
            want -= n
            got += n
        pos = end + 1
    conn.close()
    return got


def main():
    url, size = sys.argv[1], int(sys.argv[2])
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    chunk = int(sys.argv[4]) if len(sys.argv) > 4 else 1 << 20
    step = size // clients
    slices = [(url, i * step, size - 1 if i == clients - 1 else (i + 1) * step - 1, chunk) for i in range(clients)]
    start = time.monotonic()
    with multiprocessing.Pool(clients) as pool:
        total = sum(pool.map(client, slices))
    seconds = time.monotonic() - start
    if total != size:
        raise SystemExit("fetched %d of %d bytes" % (total, size))
    print("%d %.3f %.1f" % (total, seconds, total / seconds / 1e6))


if __name__ == "__main__":
    main()
