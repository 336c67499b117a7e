#!/usr/bin/env python3
"""Patch engine benchmarks, each side by side with its reference tool in one run.

    python3 bench/patch_bench.py [--size-mb 200] [--update-mb 32] [--build build]
                                 [--work /tmp/kelm-bench] [--runs 3]

1. A game update: an old/new pair of UPDATE MB with scattered changed words, inserted and removed
   blocks, a patch of some 5-10 % of the file. Its BSDIFF40 item ("bsdiff_crc2") applied: kelm vs
   Debian's bspatch (time and peak memory); the patch generated: kelm-mkpatch's generator vs
   Debian's bsdiff (time, and the size of the patch each makes).
2. A SIZE MB "lzma2_p" item decoded: kelm vs `xz -d` of the same raw LZMA2 stream.
3. A SIZE MB "bz2" item decoded: kelm vs `bzip2 -d` of the same stream.
   Peak memory of 2 and 3 is also measured at a quarter of the size: it must not grow with it.
4. Opening an archive of 20,000 entries and naming them all: kelm vs `unzip -Z1`.
Wall time is the median of --runs runs; peak memory is the largest resident set of the process.
Prints ratios kelm / reference (below 1 means kelm is faster or smaller).
"""
import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import time
import zlib

parser = argparse.ArgumentParser()
parser.add_argument("--size-mb", type=int, default=200)
parser.add_argument("--update-mb", type=int, default=32)
parser.add_argument("--build", default="build")
parser.add_argument("--work", default="/tmp/kelm-bench")
parser.add_argument("--runs", type=int, default=3)
args = parser.parse_args()
tool = os.path.abspath(os.path.join(args.build, "bench", "kelm-patch-bench"))
size = args.size_mb << 20
work = args.work
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)


def path(*names):
    return os.path.join(work, *names)


def measure(argv, stdout=None, prepare=None):
    """Runs argv once; returns (seconds, peak resident set in MiB)."""
    if prepare:
        prepare()
    # Both sides start without dirty pages waiting to be written back.
    os.sync()
    out = open(stdout, "wb") if stdout else subprocess.DEVNULL
    # GNU time reports the peak of the program alone (a child forked from this script would
    # start out with the script's own peak).
    report = path("time.out")
    start = time.perf_counter()
    status = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", report] + argv, stdout=out)
    elapsed = time.perf_counter() - start
    if stdout:
        out.close()
    if status != 0:
        sys.exit("failed: %s" % " ".join(argv))
    return elapsed, int(open(report).read().split()[-1]) / 1024.0


def compare(title, ours, reference, runs=args.runs):
    """Alternates the two sides; prints medians and ratios; returns (time ratio, memory ratio)."""
    o, r = [], []
    for _ in range(runs):
        o.append(measure(**ours))
        r.append(measure(**reference))
    ot, rt = statistics.median(t for t, _ in o), statistics.median(t for t, _ in r)
    om, rm = max(m for _, m in o), max(m for _, m in r)
    peaks[title_key(title)] = om
    print("%-44s kelm %8.3f s %8.1f MiB | ref %8.3f s %8.1f MiB | time %.2fx  memory %.2fx"
          % (title, ot, om, rt, rm, ot / rt, om / rm), flush=True)
    return ot / rt, om / rm


def title_key(title):
    kind = title.split()[0]
    key = {"lzma2_p": "lzma2", "bz2": "bz2"}.get(kind, kind)
    return key + ("_quarter" if str(args.size_mb // 4) + " MiB" in title and args.size_mb // 4 != args.size_mb else "")


def same(a, b):
    if subprocess.call(["cmp", "-s", a, b]) != 0:
        sys.exit("outputs differ: %s %s" % (a, b))


def sample_data(n):
    """n bytes of real binaries (shared libraries), repeated if need be."""
    out = bytearray()
    root = "/usr/lib/x86_64-linux-gnu"
    names = sorted(f for f in os.listdir(root) if ".so" in f)
    while len(out) < n:
        for f in names:
            p = os.path.join(root, f)
            if os.path.isfile(p) and not os.path.islink(p):
                out += open(p, "rb").read()
                if len(out) >= n:
                    break
    return bytes(out[:n])


def game_update(old, seed=15):
    """A new version as a game update makes it: in runs of 64-448 KiB, about one word in 256
    moved by a small amount (rebuilt code and tables), and between runs, often, a block of new
    content inserted or one of the old removed."""
    rng = random.Random(seed)
    out = []
    pos = 0
    while pos < len(old):
        run = min(len(old) - pos, rng.randint(64 << 10, 448 << 10))
        chunk = bytearray(old[pos:pos + run])
        for _ in range(run // 1024):
            at = rng.randrange(0, max(1, run - 4)) & ~3
            word = struct.unpack_from("<I", chunk, at)[0]
            struct.pack_into("<I", chunk, at, (word + rng.choice((8, 16, 24, 32, -16))) & 0xFFFFFFFF)
        out.append(bytes(chunk))
        pos += run
        r = rng.random()
        if r < 0.5:
            out.append(rng.randbytes(rng.randint(8 << 10, 56 << 10)))
        elif r < 0.8:
            pos += rng.randint(4 << 10, 40 << 10)
    return b"".join(out)


def make_zip(archive, name, data_file):
    subprocess.check_call([tool, "zip", archive, name, data_file])


results = {}
peaks = {}

# 1. BSDIFF40 on a game update.
print("preparing a %d MiB update pair and %d MiB of data in %s" % (args.update_mb, args.size_mb, work),
      flush=True)
old = sample_data(args.update_mb << 20)
open(path("old.bin"), "wb").write(old)
open(path("new.bin"), "wb").write(game_update(old))
del old
results["bsdiff_make"] = compare(
    "BSDIFF40 generate, %d MiB update" % args.update_mb,
    dict(argv=[tool, "bsdiff", path("old.bin"), path("new.bin"), path("p.bsdiff")]),
    dict(argv=["bsdiff", path("old.bin"), path("new.bin"), path("p.debian")]), runs=1)
ours_size, ref_size = os.path.getsize(path("p.bsdiff")), os.path.getsize(path("p.debian"))
print("%-44s kelm %8.2f MiB (%.1f %%) | ref %8.2f MiB | size %.2fx"
      % ("BSDIFF40 patch size", ours_size / 2**20, 100.0 * ours_size / os.path.getsize(path("new.bin")),
         ref_size / 2**20, ours_size / ref_size), flush=True)
new = open(path("new.bin"), "rb").read()
item = open(path("p.bsdiff"), "rb").read() + struct.pack(
    "<II", zlib.crc32(new), zlib.crc32(open(path("old.bin"), "rb").read()))
open(path("p.item"), "wb").write(item)
make_zip(path("bsdiff.zip"), "game.bin.bsdiff_crc2", path("p.item"))
os.makedirs(path("root"))


def restore_old():
    shutil.copyfile(path("old.bin"), path("root", "game.bin"))


results["bsdiff_apply"] = compare(
    "BSDIFF40 apply, %d MiB update" % args.update_mb,
    dict(argv=[tool, "apply", path("root"), path("bsdiff.zip")], prepare=restore_old),
    dict(argv=["bspatch", path("old.bin"), path("bspatch.out"), path("p.debian")]))
same(path("root", "game.bin"), path("new.bin"))
same(path("bspatch.out"), path("new.bin"))
for f in ("bspatch.out", "p.item", "p.bsdiff", "p.debian", "bsdiff.zip", "old.bin"):
    os.remove(path(f))

new = sample_data(args.size_mb << 20)
open(path("new.bin"), "wb").write(new)


def decode_benchmarks(tag, data_file, mib):
    # 2. lzma2_p: one raw LZMA2 stream (xz preset 6, 8 MiB dictionary = property byte 22).
    subprocess.check_call("xz -z -c -T1 --format=raw --lzma2=preset=6,dict=8MiB %s > %s"
                          % (data_file, path("s.lzma2")), shell=True)
    with open(path("s.item"), "wb") as f:
        f.write(bytes([22]))
        f.write(open(path("s.lzma2"), "rb").read())
    make_zip(path("lzma2.zip"), "game.bin.lzma2_p", path("s.item"))
    r = compare("lzma2_p decode, %d MiB" % mib,
                dict(argv=[tool, "apply", path("root"), path("lzma2.zip")]),
                dict(argv=["xz", "-d", "-c", "-T1", "--format=raw", "--lzma2=dict=8MiB", path("s.lzma2")],
                     stdout=path("xz.out")))
    same(path("root", "game.bin"), data_file)
    same(path("xz.out"), data_file)
    results["lzma2" + tag] = r
    # 3. bz2: one bzip2 stream.
    subprocess.check_call("bzip2 -z -c -9 %s > %s" % (data_file, path("s.bz2")), shell=True)
    make_zip(path("bz2.zip"), "game.bin.bz2", path("s.bz2"))
    r = compare("bz2 decode, %d MiB" % mib,
                dict(argv=[tool, "apply", path("root"), path("bz2.zip")]),
                dict(argv=["bzip2", "-d", "-c", path("s.bz2")], stdout=path("bzip2.out")))
    same(path("root", "game.bin"), data_file)
    same(path("bzip2.out"), data_file)
    results["bz2" + tag] = r
    for f in ("xz.out", "bzip2.out", "s.lzma2", "s.item", "s.bz2", "lzma2.zip", "bz2.zip"):
        os.remove(path(f))


decode_benchmarks("", path("new.bin"), args.size_mb)
quarter = args.size_mb // 4
open(path("quarter.bin"), "wb").write(new[:quarter << 20])
decode_benchmarks("_quarter", path("quarter.bin"), quarter)

# 4. Many entries.
subprocess.check_call([tool, "many", path("many.zip"), "20000"])
results["names"] = compare("open + name 20,000 entries",
                           dict(argv=[tool, "names", path("many.zip")]),
                           dict(argv=["unzip", "-Z1", path("many.zip")]), runs=max(args.runs, 9))

print()
print("ratios kelm / reference (goals: BSDIFF40 apply time <= 1.0x, memory <= 1.1x; generate time"
      " <= 1.0x, patch size <= 1.0x; decoders time <= 1.1x)")
for key, (t, m) in results.items():
    print("  %-16s time %.2fx  memory %.2fx" % (key, t, m))
print("  %-16s size %.2fx" % ("bsdiff_patch", ours_size / ref_size))
for kind in ("lzma2", "bz2"):
    print("  %-16s kelm peak memory, full size / quarter size: %.2f" % (kind, peaks[kind] / peaks[kind + "_quarter"]))
shutil.rmtree(work, ignore_errors=True)
