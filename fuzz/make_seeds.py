#!/usr/bin/env python3
"""Writes small valid inputs for every fuzz target into DIR/<target>/ (reference tools only)."""
import bz2
import io
import lzma
import os
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

out = sys.argv[1]
sample = b"KELM patch seed " * 40 + bytes(range(256))


def put(target, name, data):
    os.makedirs(os.path.join(out, target), exist_ok=True)
    with open(os.path.join(out, target, name), "wb") as f:
        f.write(data)


def raw_deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def zip_lzma(data):
    props = lzma._encode_filter_properties({"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16})
    stream = lzma.compress(data, format=lzma.FORMAT_RAW,
                           filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16}])
    return bytes([9, 20]) + struct.pack("<H", len(props)) + props + stream


def lzma2_item(data):
    return bytes([4]) + lzma.compress(data, format=lzma.FORMAT_RAW,
                                      filters=[{"id": lzma.FILTER_LZMA2, "dict_size": 1 << 14}])


size = struct.pack("<H", len(sample))
put("inflate", "sample", size + raw_deflate(sample))
put("bunzip", "sample", size + bz2.compress(sample))
put("unlzma", "sample", size + zip_lzma(sample))
put("unlzma2", "sample", lzma2_item(sample))
put("unlzma2", "empty", bytes([0, 0]))

for method in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        z.writestr("dir/file.raw", sample)
        z.writestr("dir\\other.bz2", bz2.compress(sample))
        z.writestr("empty/", b"")
    put("zip_reader", "method%d" % method, buf.getvalue())

with tempfile.TemporaryDirectory() as tmp:
    old, new, diff = (os.path.join(tmp, n) for n in ("old", "new", "diff"))
    open(old, "wb").write(b"hello, world\n")
    open(new, "wb").write(b"hello, brave new world\n")
    subprocess.run(["bsdiff", old, new, diff], check=True)
    patch = open(diff, "rb").read()
    crc_old = struct.pack("<I", zlib.crc32(b"hello, world\n"))
    crc_new = struct.pack("<I", zlib.crc32(b"hello, brave new world\n"))
    put("bsdiff", "mode0", bytes([0x04]) + patch)
    put("bsdiff", "mode1", bytes([0x05]) + patch + crc_old)
    put("bsdiff", "mode2", bytes([0x06]) + patch + crc_new + crc_old)

put("items", "kinds", b"dir/a.raw\nhello\n--\nb.bz2\n" + bz2.compress(b"bee") +
    b"\n--\nc.lzma2_p\n" + lzma2_item(b"sea") + b"\n--\nnew/dir/\n--\ngame.bin.delete\n")
put("items", "escapes", b"../up.raw\nx\n--\n/abs.raw\ny\n--\nlink/x.raw\nz\n--\ndir/../../w.raw\nw")

put("portal_request", "updates", b"GET /launch/updates/?shortname=kelm&version=1.0.0&callback=cb&_=1 "
    b"HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
put("portal_request", "range", b"GET /files/kelm/1.2.0/Ember%20Hollow/data/release.txt HTTP/1.1\r\n"
    b"Host: x\r\nRange: bytes=2-100\r\nConnection: close\r\n\r\n")
put("portal_request", "encoded", b"GET / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n")
put("portal_query", "updates", b"shortname=kelm&version=1.0.0&callback=jQuery1_2&_=3")
put("portal_query", "report", b"launcher=1&client=1.1.0&text=first%20line%0Asecond+x&callback=cb")
put("studio_request", "list", b"\x08api/reports/?text=crash&from=2026-01-01&to=2026-02-29&page=2\0\0\0")
put("studio_request", "state", b"\x09api/state/\0http://desk\0\0number=KR-0000-0000-0001&state=resolved&note=x")
put("studio_request", "login", b"\x01login/\0http://desk\0kelm_studio=00\0name=fuzz&password=wrong")
put("studio_request", "csv", b"\x08api/export/?state=in%20progress\0\0a=\"1\"; kelm_studio=x\0")
put("portal_query", "bad", b"shortname=%FF&version=%C0%80&callback=a-b&bad=%zz")
a_hash, b_hash = b"a" * 20, bytes(range(20))
put("tracker_scrape", "answer", b"d5:filesd20:" + a_hash + b"d8:completei5e10:downloadedi50e10:incompletei2ee"
    b"20:" + b_hash + b"d8:completei0e10:downloadedi0e10:incompletei1eeee")
put("tracker_scrape", "failure", b"d14:failure reason9:forbiddene")
put("tracker_scrape", "torrent", b"d8:announce22:http://127.0.0.1:1/ann4:infod6:lengthi3e4:name5:a.txt"
    b"12:piece lengthi16384e6:pieces20:" + b"A" * 20 + b"ee")


def encrypted(plain, chunk=4096, prefix=b"prefix-1", key=b"k" * 32):
    """An encrypted pre-load file as kelm-publish writes it (the fuzz target's key)."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    header = b"KELMENC\x1a" + struct.pack("<IIQ", 1, chunk, len(plain)) + prefix
    chunks = [plain[i:i + chunk] for i in range(0, len(plain), chunk)] or [b""]
    out = header
    for i, part in enumerate(chunks):
        aad = header + struct.pack("<QB", i, 1 if i == len(chunks) - 1 else 0)
        out += AESGCM(key).encrypt(prefix + struct.pack(">I", i), part, aad)
    return out


put("encrypted_file", "empty", encrypted(b""))
put("encrypted_file", "three_chunks", encrypted(bytes(range(256)) * 40))
put("encrypted_file", "header_only", encrypted(b"x" * 5000)[:32])
