#!/usr/bin/env python3
"""Release day on one machine: a new version is published while simulated launchers
(kelm-launcher-load: keep-alive clients asking for updates, news, the play permission and now and
then sending a report, each from a loopback address of its own) keep kelm-portal busy, and real
torrent clients on the launcher's engine (kelm-torrent-get) download the new version from the
portal's /files/ (the web seed) and from each other through opentracker.

    bench/release_day.py [--build build] [--launchers 500,2000] [--size-mb 96] [--clients 20]

For each number of launchers, with a fresh portal:
  1. side by side: the launchers against kelm-portal, then against nginx serving the portal's
     answers as static files (same load, same length, no downloads);
  2. release: the load goes on, kelm-publish publishes the new version, the clients download it
     through the swarm and seed until all have it; bytes the web seed served are read from the
     portal's --metrics;
  3. reference: the same with clients given the torrent without its tracker (web seed only);
  4. pre-load (unless --no-preload): the next version is published ahead of its release
     (kelm-publish --release-at --keys), the clients download its encrypted full data through
     the swarm before the release time, and at that time each fetches the key from /launch/key/
     and opens the files locally (kelm-decrypt-tree); the web seed's bytes from the release time
     until the last client has the version set against phase 2's, where the clients downloaded
     a version as big at its release.
The portal's resident memory is sampled all along. Everything runs in a network namespace of its
own (tests/support/netns), so the engine's local discovery finds nothing outside.
The machine's other work shares the cores: figures are noisy; compare within one run.
"""
import argparse
import hashlib
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(HERE)
APP = "kelm"
FOLDER = "Ember Hollow"
OLD, NEW, NEXT = "1.0.0", "1.1.0", "1.2.0"
CALLBACK = "jQuery111004231794213568_1700000000000"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Every process the run starts, ended at the end whatever happens.
STARTED = []


# Servers that must live through the run: (name, process, log).
SERVERS = []


def check_servers():
    for name, process, log in SERVERS:
        code = process.poll()
        if code is not None:
            how = "signal %s" % signal.Signals(-code).name if code < 0 else "status %d" % code
            sys.exit("%s ended during the run (%s): see %s" % (name, how, log))


def spawn(command, **options):
    process = subprocess.Popen(command, **options)
    STARTED.append(process)
    return process


def wait_up(url, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        try:
            urllib.request.urlopen(url, timeout=2).read()
            return
        except urllib.error.HTTPError:
            return  # an answer, whatever it says
        except OSError:
            time.sleep(0.1)
    sys.exit("no answer from " + url)


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read()


# ---- torrents ------------------------------------------------------------------------------


def bdecode_spans(data, pos=0):
    """(value, end) where dict values are kept as (start, end) spans of `data`."""
    c = data[pos:pos + 1]
    if c == b"i":
        end = data.index(b"e", pos)
        return int(data[pos + 1:end]), end + 1
    if c == b"l":
        pos += 1
        items = []
        while data[pos:pos + 1] != b"e":
            value, pos = bdecode_spans(data, pos)
            items.append(value)
        return items, pos + 1
    if c == b"d":
        pos += 1
        items = {}
        while data[pos:pos + 1] != b"e":
            key, pos = bdecode_spans(data, pos)
            start = pos
            _, pos = bdecode_spans(data, pos)
            items[key] = (start, pos)
        return items, pos + 1
    colon = data.index(b":", pos)
    length = int(data[pos:colon])
    return data[colon + 1:colon + 1 + length], colon + 1 + length


def info_hash(torrent):
    top, _ = bdecode_spans(torrent)
    start, end = top[b"info"]
    return hashlib.sha1(torrent[start:end]).hexdigest()


def without_trackers(torrent):
    """The same torrent (same info hash) with no tracker: its clients meet no peer."""
    top, _ = bdecode_spans(torrent)
    out = b"d"
    for key in sorted(top):
        if key in (b"announce", b"announce-list"):
            continue
        start, end = top[key]
        out += b"%d:%s" % (len(key), key) + torrent[start:end]
    return out + b"e"


# ---- processes and memory ------------------------------------------------------------------


def rss_kb(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


class Sampler:
    """Resident memory of a process (and its children) every 0.2 s, each sample with its phase."""

    def __init__(self, pid):
        self.pid = pid
        self.phase = "idle"
        self.samples = []  # (seconds, phase, KiB)
        self.start = time.time()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.wait(0.2):
            kb = rss_kb([self.pid] + children(self.pid))
            if kb:
                self.samples.append((time.time() - self.start, self.phase, kb))

    def stop(self):
        self.stopped.set()
        self.thread.join()

    def peak(self, phase=None):
        values = [kb for _, p, kb in self.samples if phase is None or p == phase]
        return max(values) if values else 0

    def thirds(self, phases):
        """Peak of the first and of the last third of the samples taken under load."""
        values = [kb for _, p, kb in self.samples if p in phases]
        if len(values) < 3:
            return 0, 0
        third = len(values) // 3
        return max(values[:third]), max(values[-third:])


class Load:
    """kelm-launcher-load running until stopped."""

    def __init__(self, tool, port, launchers, reports, seconds=3600):
        self.process = spawn(
            [tool, "--port", str(port), "--launchers", str(launchers), "--seconds", str(seconds),
             "--reports-per-second", str(reports),
             "--versions", "%s,%s,%s,0" % (OLD, OLD, OLD)], stdout=subprocess.PIPE)

    def finish(self):
        """Waits for the run's own end."""
        out, _ = self.process.communicate()
        return json.loads(out)

    def stop(self):
        check_servers()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        out, _ = self.process.communicate(timeout=120)
        return json.loads(out)


def errors_of(result):
    return sum(result["errors"].values())


# ---- the run -------------------------------------------------------------------------------


def make_release(releases, version, payload, size):
    """A version of the demo game: `payload` (the big asset packs, hard links to the same bytes in
    every version) and small files that change with the version."""
    top = os.path.join(releases, APP, version, FOLDER)
    os.makedirs(os.path.join(top, "assets"))
    os.makedirs(os.path.join(top, "data"))
    os.makedirs(os.path.join(top, "system"))
    for name in sorted(os.listdir(payload)):
        os.link(os.path.join(payload, name), os.path.join(top, "assets", name))
    with open(os.path.join(top, "data", "release.txt"), "w") as f:
        f.write(version + "\n")
    with open(os.path.join(top, "data", "settings.ini"), "w") as f:
        f.write("[game]\nversion=%s\n" % version)
    start = os.path.join(top, "system", "start.sh")
    with open(start, "w") as f:
        f.write("#!/bin/sh\necho \"Ember Hollow %s\"\n" % version)
    os.chmod(start, 0o755)


def write_news(publish):
    news = [{"id": i, "icon": "", "title": "Обновление %d" % i, "display_date": "13.12.2026",
             "text": "Новая версия Ember Hollow уже доступна. " * 8,
             "description": "Что изменилось в версии %d" % i, "author": "Студия",
             "author_link": "", "comment_link": "", "comment_count": i * 3} for i in range(6)]
    with open(os.path.join(publish, "news.json"), "w") as f:
        json.dump({"news": news}, f, ensure_ascii=False)


def shape_web_seed(port, mbit):
    """Holds what the portal sends to the torrent clients (all on 127.0.0.1; the launchers ask
    from 127.1.x.y) to `mbit`: on loopback the web seed would otherwise be as fast as any peer,
    where a studio's uplink is shared by every player at once."""
    subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], stderr=subprocess.DEVNULL)
    if not mbit:
        return
    for command in (
            "qdisc add dev lo root handle 1: htb r2q 1000",
            "class add dev lo parent 1: classid 1:20 htb rate %gmbit ceil %gmbit burst 512k "
            "cburst 512k" % (mbit, mbit),
            "filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport %d 0xffff "
            "match ip dst 127.0.0.1/32 flowid 1:20" % port):
        subprocess.run(["tc"] + command.split(), check=True)


def start_nginx(work, static, port):
    conf_dir = os.path.join(work, "nginx")
    os.makedirs(os.path.join(conf_dir, "tmp"), exist_ok=True)
    user = "user root root;" if os.getuid() == 0 else ""
    conf = """%(user)s
daemon off;
worker_processes 2;
worker_rlimit_nofile 20000;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 10000; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 75s;
  large_client_header_buffers 4 64k;
  types { application/javascript js; }
  client_body_temp_path %(dir)s/tmp/body;
  proxy_temp_path %(dir)s/tmp/proxy;
  fastcgi_temp_path %(dir)s/tmp/fastcgi;
  uwsgi_temp_path %(dir)s/tmp/uwsgi;
  scgi_temp_path %(dir)s/tmp/scgi;
  map $arg_version $updates { "0" /updates-0.js; default /updates.js; }
  map $arg_version $permission { "0" /permission-0.js; default /permission.js; }
  server {
    listen 127.0.0.1:%(port)d;
    root %(static)s;
    location = /launch/updates/ { try_files $updates =404; }
    location = /launch/permission/ { try_files $permission =404; }
    location = /launch/json/news/kelm/ { try_files /news.js =404; }
    location = /launch/report/ { try_files /report.js =404; }
  }
}
""" % {"user": user, "dir": conf_dir, "port": port, "static": static}
    path = os.path.join(conf_dir, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    return spawn(["nginx", "-c", path, "-e", os.path.join(conf_dir, "error.log")])


def capture_answers(portal, static):
    """The portal's answers as files, for nginx to serve as they are."""
    os.makedirs(static, exist_ok=True)
    base = "http://127.0.0.1:%d" % portal
    tail = "callback=%s&_=1700000000001" % CALLBACK
    wanted = {
        "updates.js": "/launch/updates/?shortname=%s&version=%s&%s" % (APP, OLD, tail),
        "updates-0.js": "/launch/updates/?shortname=%s&version=0&%s" % (APP, tail),
        "permission.js": "/launch/permission/?shortname=%s&version=%s&%s" % (APP, OLD, tail),
        "permission-0.js": "/launch/permission/?shortname=%s&version=0&%s" % (APP, tail),
        "news.js": "/launch/json/news/kelm/?" + tail,
        "report.js": "/launch/report/?launcher=3&client=%s&text=%s&%s" % (
            OLD, urllib.request.quote("[info] a player's log\n" * 200), tail),
    }
    for name, target in wanted.items():
        with open(os.path.join(static, name), "wb") as f:
            f.write(fetch(base + target))


def file_bytes(metrics_port):
    text = fetch("http://127.0.0.1:%d/metrics" % metrics_port).decode()
    for line in text.splitlines():
        if line.startswith("kelm_portal_file_sent_bytes_total "):
            return int(float(line.split()[1]))
    sys.exit("the portal's metrics name no bytes sent from /files/")


def start_tracker(work, port, hashes):
    """opentracker on the port the torrents announce to."""
    with open(os.path.join(work, "whitelist"), "w") as f:
        f.write("\n".join(hashes) + "\n")
    # As root opentracker changes its root to -d and finds the list there.
    whitelist = "/whitelist" if os.getuid() == 0 else os.path.join(work, "whitelist")
    process = spawn(["opentracker", "-i", "127.0.0.1", "-p", str(port), "-P", str(port),
                                "-d", work, "-w", whitelist],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_up("http://127.0.0.1:%d/stats" % port)
    return process


def swarm(tools, work, torrent, clients, timeout, engine_options, stagger):
    """`clients` downloads of `torrent` (bytes), started evenly over `stagger` seconds, each
    seeding on until all have finished. Returns the download times in seconds."""
    done_flag = os.path.join(work, "all-done")
    processes = []
    started = time.time()
    for i in range(clients):
        time.sleep(max(0.0, started + stagger * i / max(clients - 1, 1) - time.time()))
        root = os.path.join(work, "client-%02d" % i)
        os.makedirs(root)
        with open(os.path.join(root, "new.torrent"), "wb") as f:
            f.write(torrent)
        log = open(os.path.join(root, "log.txt"), "w")
        processes.append((spawn([tools["get"], root, "new.torrent", str(timeout), done_flag]
                                + engine_options,
                                           stdout=log, stderr=subprocess.STDOUT), root, log))
    times = {}
    end = time.time() + timeout
    while len(times) < clients and time.time() < end:
        time.sleep(0.2)
        check_servers()
        for i, (process, root, _) in enumerate(processes):
            if i in times:
                continue
            with open(os.path.join(root, "log.txt")) as f:
                for line in f:
                    if line.startswith("finished after"):
                        times[i] = float(line.split()[2])
            if i not in times and process.poll() is not None:
                sys.exit("client %d ended without the download: see %s/log.txt" % (i, root))
    open(done_flag, "w").close()
    for process, root, log in processes:
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        log.close()
    # Clients still downloading at the limit count as stalled, and the run goes on.
    return [times.get(i) for i in range(clients)]


def check_payload(work, source, clients, folder=FOLDER):
    """Every client holds the files of `source` (below `folder` of its work folder)."""
    want = {}
    for dirpath, _, files in os.walk(source):
        for name in files:
            path = os.path.join(dirpath, name)
            want[os.path.relpath(path, source)] = os.path.getsize(path)
    for i in range(clients):
        target = os.path.join(work, "client-%02d" % i, folder)
        for rel, size in want.items():
            if os.path.getsize(os.path.join(target, rel)) != size:
                sys.exit("client %d: %s differs" % (i, rel))
    # The payload is random: comparing the first pack byte for byte catches a wrong piece too.
    first = sorted(p for p in want if p.startswith("assets/"))[0]
    digest = hashlib.sha1(open(os.path.join(source, first), "rb").read()).hexdigest()
    for i in (0, clients - 1):
        got = hashlib.sha1(open(os.path.join(work, "client-%02d" % i, folder, first), "rb").read())
        if got.hexdigest() != digest:
            sys.exit("client %d: %s differs" % (i, first))


def run_config(args, tools, base, payload, launchers):
    work = os.path.join(base, "launchers-%d" % launchers)
    releases = os.path.join(work, "releases")
    publish = os.path.join(work, "publish")
    os.makedirs(work)
    os.chmod(work, 0o755)  # opentracker reads its list as the user nobody
    portal_port, metrics_port, nginx_port = free_port(), free_port(), free_port()
    web_seed = "http://127.0.0.1:%d/files/" % portal_port
    tracker_port = free_port()
    announce = "http://127.0.0.1:%d/announce" % tracker_port
    publish_cmd = [tools["publish"], "--no-verify", "--web-seed", web_seed, "--tracker", announce,
                   releases, publish]
    # The keys of versions published ahead of their release, outside what the web seed serves.
    keys = os.path.join(work, "release-keys")
    shape_web_seed(portal_port, args.web_seed_mbit)
    make_release(releases, OLD, payload, args.size_mb)
    subprocess.run(publish_cmd, check=True, stdout=subprocess.DEVNULL)
    write_news(publish)

    portal = spawn([tools["portal"], "--port", str(portal_port), "--threads", "2",
                               "--quiet", "--max-connections", "8192", "--metrics", str(metrics_port),
                               "--database", os.path.join(work, "reports.sqlite"),
                               "--keys", keys, publish],
                              stdout=open(os.path.join(work, "portal.log"), "w"),
                              stderr=subprocess.STDOUT)
    SERVERS[:] = [("kelm-portal", portal, os.path.join(work, "portal.log"))]
    result = {"launchers": launchers}
    nginx = None
    try:
        wait_up("http://127.0.0.1:%d/" % portal_port)
        memory = Sampler(portal.pid)
        time.sleep(1)
        result["portal_idle_kb"] = rss_kb([portal.pid])

        print("== %d launchers ==" % launchers, flush=True)
        # 1. Side by side with nginx.
        memory.phase = "portal"
        load = Load(tools["load"], portal_port, launchers, args.reports, args.side_seconds)
        result["portal"] = load.finish()
        result["portal"]["peak_kb"] = memory.peak("portal")
        memory.phase = "between"
        static = os.path.join(work, "static")
        capture_answers(portal_port, static)
        nginx = start_nginx(work, static, nginx_port)
        wait_up("http://127.0.0.1:%d/launch/json/news/kelm/" % nginx_port)
        nginx_memory = Sampler(nginx.pid)
        nginx_memory.phase = "nginx"
        load = Load(tools["load"], nginx_port, launchers, args.reports, args.side_seconds)
        result["nginx"] = load.finish()
        nginx_memory.stop()
        result["nginx"]["peak_kb"] = nginx_memory.peak()
        nginx.terminate()
        nginx.wait()
        nginx = None
        print_side(result)

        # 2. Release: publish under load, then the swarm.
        memory.phase = "release"
        load = Load(tools["load"], portal_port, launchers, args.reports)
        time.sleep(3)
        make_release(releases, NEW, payload, args.size_mb)
        started = time.time()
        subprocess.run(publish_cmd, check=True, stdout=subprocess.DEVNULL)
        result["publish_s"] = time.time() - started
        torrent = open(os.path.join(publish, APP, "%s-%s.torrent" % (APP, NEW)), "rb").read()
        size = sum(os.path.getsize(os.path.join(d, n))
                   for d, _, files in os.walk(os.path.join(publish, APP, NEW)) for n in files)
        result["size"] = size
        tracker = start_tracker(work, tracker_port, [info_hash(torrent)])
        swarm_dir = os.path.join(work, "swarm")
        before = file_bytes(metrics_port)
        started = time.time()
        times = swarm(tools, swarm_dir, torrent, args.clients, args.timeout,
                      args.engine_option, args.stagger)
        result["swarm_s"] = time.time() - started
        result["swarm_times"] = times
        result["swarm_bytes"] = file_bytes(metrics_port) - before
        result["swarm_offload"] = result["swarm_bytes"] / (args.clients * size)
        time.sleep(2)
        result["release"] = load.stop()
        result["release"]["peak_kb"] = memory.peak("release")
        tracker.kill()
        tracker.wait()
        result["swarm_done"] = sum(t is not None for t in times)
        if result["swarm_done"] == args.clients:
            check_payload(swarm_dir, os.path.join(publish, APP, NEW, FOLDER), args.clients)
        if not args.keep:
            shutil.rmtree(swarm_dir)
        print("  release: published in %.1f s; %d of %d clients had %.1f MB after %.1f s; web "
              "seed served %.2f x (clients x size)" % (
                  result["publish_s"], result["swarm_done"], args.clients, size / 1e6,
                  result["swarm_s"], result["swarm_offload"]), flush=True)

        # 3. Reference: no peers, the web seed alone.
        memory.phase = "reference"
        load = Load(tools["load"], portal_port, launchers, args.reports)
        time.sleep(3)
        alone_dir = os.path.join(work, "alone")
        before = file_bytes(metrics_port)
        started = time.time()
        times = swarm(tools, alone_dir, without_trackers(torrent), args.clients, args.timeout,
                      args.engine_option, args.stagger)
        result["alone_s"] = time.time() - started
        result["alone_offload"] = (file_bytes(metrics_port) - before) / (args.clients * size)
        time.sleep(2)
        result["reference"] = load.stop()
        result["reference"]["peak_kb"] = memory.peak("reference")
        result["alone_done"] = sum(t is not None for t in times)
        if result["alone_done"] == args.clients:
            check_payload(alone_dir, os.path.join(publish, APP, NEW, FOLDER), args.clients)
        if not args.keep:
            shutil.rmtree(alone_dir)
        print("  reference (no peers): %d of %d clients had it after %.1f s; web seed served "
              "%.2f x (clients x size)" % (result["alone_done"], args.clients, result["alone_s"],
                                           result["alone_offload"]), flush=True)

        # 4. Pre-load: the release is an unlock.
        if args.preload:
            memory.phase = "preload"
            load = Load(tools["load"], portal_port, launchers, args.reports)
            result["preload"] = preload_run(args, tools, work, releases, publish, publish_cmd, keys,
                                            payload, portal_port, metrics_port, tracker_port,
                                            result["swarm_s"])
            result["preload"]["load"] = load.stop()
            result["preload"]["load"]["peak_kb"] = memory.peak("preload")
            print_preload(result["preload"], result["swarm_bytes"], args.clients)

        memory.stop()
        result["portal_peak_kb"] = memory.peak()
        result["first_third_kb"], result["last_third_kb"] = memory.thirds(
            ("portal", "release", "reference"))
        result["rss_timeline"] = [(round(t, 1), p, kb) for t, p, kb in memory.samples[::10]]
        check_servers()
    finally:
        if nginx is not None:
            nginx.kill()
        portal.terminate()
        portal.wait()
    if not args.keep:
        shutil.rmtree(work)
    return result


def fetch_key(portal_port, version):
    """The version's key once the portal hands it out: (key, seconds of asking), asking every
    50 ms as from the release time on."""
    url = "http://127.0.0.1:%d/launch/key/?shortname=%s&version=%s" % (portal_port, APP, version)
    started = time.time()
    while time.time() < started + 60:
        try:
            answer = json.loads(fetch(url))
            if answer.get("err") == 0 and answer["data"].get("key"):
                return answer["data"]["key"], time.time() - started
        except urllib.error.HTTPError:
            pass  # not released yet by the portal's clock
        time.sleep(0.05)
    sys.exit("the portal gave no key for %s within 60 s of its release time" % version)


def preload_run(args, tools, work, releases, publish, publish_cmd, keys, payload, portal_port,
                metrics_port, tracker_port, swarm_s):
    """The next version published ahead of its release; the clients pre-load its encrypted full
    data, and at the release time fetch its key and open it locally."""
    make_release(releases, NEXT, payload, args.size_mb)
    # Time for publishing (encrypting and hashing) and for the pre-load, guessed from phase 2.
    lead = args.preload_lead or max(20.0, 2 * swarm_s + 15)
    started = time.time()
    release_at = int(started + lead) + 1
    subprocess.run(publish_cmd + ["--release-at", str(release_at), "--keys", keys], check=True,
                   stdout=subprocess.DEVNULL)
    out = {"publish_s": time.time() - started, "lead_s": release_at - started}
    torrent = open(os.path.join(publish, APP, "%s-%s.torrent" % (APP, NEXT)), "rb").read()
    out["size"] = sum(os.path.getsize(os.path.join(d, n))
                      for d, _, files in os.walk(os.path.join(publish, APP, NEXT)) for n in files)
    tracker = start_tracker(work, tracker_port, [info_hash(torrent)])
    swarm_dir = os.path.join(work, "preload")
    started = time.time()
    times = swarm(tools, swarm_dir, torrent, args.clients, args.timeout, args.engine_option,
                  args.stagger)
    tracker.kill()
    tracker.wait()
    out["preload_s"] = time.time() - started
    out["preload_done"] = sum(t is not None for t in times)
    out["preloaded_before_release"] = time.time() < release_at
    # The release: what /files/ serves from now on is what the release day costs.
    time.sleep(max(0.0, release_at - time.time()))
    before = file_bytes(metrics_port)
    results = [None] * args.clients

    def unlock(i):
        key, asked_s = fetch_key(portal_port, NEXT)
        root = os.path.join(swarm_dir, "client-%02d" % i)
        began = time.time()
        done = subprocess.run([tools["decrypt"], key,
                               os.path.join(root, FOLDER, "preload", NEXT),
                               os.path.join(root, "opened", FOLDER)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            results[i] = ("failed", done.stdout)
            return
        results[i] = (asked_s, time.time() - began, time.time() - release_at)

    threads = [threading.Thread(target=unlock, args=(i,)) for i in range(args.clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    out["release_bytes"] = file_bytes(metrics_port) - before
    failed = [(i, r[1]) for i, r in enumerate(results) if r is None or r[0] == "failed"]
    if failed:
        sys.exit("clients did not open the pre-loaded version: %s" % failed[:3])
    # The published files are encrypted: the opened ones must equal the release itself.
    check_payload(swarm_dir, os.path.join(releases, APP, NEXT, FOLDER), args.clients,
                  os.path.join("opened", FOLDER))
    out["key_s"] = sorted(r[0] for r in results)
    out["decrypt_s"] = sorted(r[1] for r in results)
    out["all_open_s"] = max(r[2] for r in results)
    shutil.rmtree(swarm_dir)
    return out


def print_preload(p, without_bytes, clients):
    ratio = p["release_bytes"] / max(without_bytes, 1)
    print("  pre-load: published %.1f s, release %.0f s after; %d of %d clients pre-loaded %.1f MB"
          " in %.1f s%s" % (p["publish_s"], p["lead_s"], p["preload_done"], clients, p["size"] / 1e6,
                            p["preload_s"], "" if p["preloaded_before_release"]
                            else " (PAST THE RELEASE TIME)"), flush=True)
    print("  pre-load: web seed served %d bytes from the release until all %d clients had it "
          "open, against %d bytes downloading it at release (phase 2): %.4f %% (goal < 1 %%)" % (
              p["release_bytes"], clients, without_bytes, 100 * ratio), flush=True)
    mid = len(p["key_s"]) // 2
    print("  pre-load: release -> key %.3f s median, %.3f s max (goal < 2 s); local decrypt "
          "%.2f s median, %.2f s max (all %d at once on this machine); all open %.1f s after the "
          "release" % (p["key_s"][mid], p["key_s"][-1], p["decrypt_s"][mid], p["decrypt_s"][-1],
                       clients, p["all_open_s"]), flush=True)


def row(name, r):
    return "  %-24s %9.0f %9.2f %9.2f %9.2f %8d %9.1f" % (
        name, r["total"]["rps"], r["total"]["p50_ms"], r["total"]["p99_ms"], r["total"]["max_ms"],
        errors_of(r), r["peak_kb"] / 1024)


HEADER = "  %-24s %9s %9s %9s %9s %8s %9s" % ("", "req/s", "p50 ms", "p99 ms", "max ms", "errors",
                                             "peak MiB")


def print_errors(name, r):
    if errors_of(r):
        print("  errors of %s: %s, answers by status %s" % (name, r["errors"], r["statuses"]))


def print_side(result):
    print(HEADER)
    print(row("kelm-portal", result["portal"]))
    print(row("nginx (static answers)", result["nginx"]))
    print_errors("kelm-portal", result["portal"])
    print_errors("nginx", result["nginx"])
    print("  ratio portal/nginx: %.2fx requests per second, %.2fx p99" % (
        result["portal"]["total"]["rps"] / max(result["nginx"]["total"]["rps"], 1e-9),
        result["portal"]["total"]["p99_ms"] / max(result["nginx"]["total"]["p99_ms"], 1e-9)),
        flush=True)


def report(results, args):
    print("\n== release day: %d clients, version of %.1f MB, web seed held to %s ==" % (
        args.clients, results[0]["size"] / 1e6,
        "%g Mbit/s" % args.web_seed_mbit if args.web_seed_mbit else "loopback speed"))
    if args.stagger:
        print("clients started over %g s" % args.stagger)
    if args.engine_option:
        print("engine settings of the clients: " + " ".join(args.engine_option))
    for r in results:
        print("-- %d simulated launchers --" % r["launchers"])
        print(HEADER)
        print(row("portal alone", r["portal"]))
        print(row("nginx static, same load", r["nginx"]))
        print(row("portal, release+swarm", r["release"]))
        print(row("portal, web seed only", r["reference"]))
        for phase in ("portal", "nginx", "release", "reference"):
            print_errors(phase, r[phase])
        late = sum(r[p]["late"] for p in ("portal", "release", "reference"))
        print("  answers later than the page waits (5 s updates/permission, 10 s news/report): %d"
              % late)
        flat = r["last_third_kb"] <= r["first_third_kb"] * 1.10
        print("  portal memory: %.1f MiB idle, peak %.1f MiB; peak in the first third of the run "
              "%.1f MiB, in the last third %.1f MiB: %s" % (
                  r["portal_idle_kb"] / 1024, r["portal_peak_kb"] / 1024,
                  r["first_third_kb"] / 1024, r["last_third_kb"] / 1024,
                  "flat" if flat else "GROWS"))
        print("  web-seed offload (bytes served by /files/ / (clients x size)): swarm %.3f, "
              "web seed only %.3f; %d and %d of %d clients done, after %.1f s and %.1f s;"
              " publish %.1f s" % (r["swarm_offload"], r["alone_offload"], r["swarm_done"],
                                   r["alone_done"], args.clients, r["swarm_s"], r["alone_s"],
                                   r["publish_s"]))
        if min(r["swarm_done"], r["alone_done"]) < args.clients:
            print("  DOWNLOADS STALLED: some clients did not finish within --timeout")
        if "preload" in r:
            print(row("portal, pre-load+unlock", r["preload"]["load"]))
            print_preload(r["preload"], r["swarm_bytes"], args.clients)
    if len(results) > 1:
        a, b = results[0], results[-1]
        print("-- from %d to %d launchers (release+swarm phase) --" % (a["launchers"], b["launchers"]))
        for key, label in (("rps", "requests per second"), ("p50_ms", "p50 latency"),
                           ("p99_ms", "p99 latency")):
            print("  %-20s %10.2f -> %10.2f (%.2fx)" % (
                label, a["release"]["total"][key], b["release"]["total"][key],
                b["release"]["total"][key] / max(a["release"]["total"][key], 1e-9)))
        print("  %-20s %10.1f -> %10.1f MiB" % ("portal peak memory", a["portal_peak_kb"] / 1024,
                                                b["portal_peak_kb"] / 1024))
        print("  %-20s %10.3f -> %10.3f" % ("web-seed offload", a["swarm_offload"],
                                            b["swarm_offload"]))
    print("(closed-loop load: each launcher asks again as soon as it is answered, so latency grows "
          "with their number; the machine's cores are shared with every process here and with "
          "whatever else runs on it)")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="build folder (default: build)")
    parser.add_argument("--launchers", default="500,2000",
                        help="simulated launchers, a run for each (default: 500,2000)")
    parser.add_argument("--size-mb", type=int, default=96, help="size of the new version in MiB")
    parser.add_argument("--clients", type=int, default=20, help="torrent clients (default: 20)")
    parser.add_argument("--side-seconds", type=float, default=15,
                        help="length of the portal/nginx side-by-side runs (default: 15)")
    parser.add_argument("--reports", type=float, default=5,
                        help="problem reports per second across all launchers (default: 5)")
    parser.add_argument("--web-seed-mbit", type=float, default=400,
                        help="bandwidth of the web seed towards the torrent clients in Mbit/s, "
                        "as the studio's uplink would be (0: loopback's own; default: 400)")
    parser.add_argument("--stagger", type=float, default=0,
                        help="start the clients evenly over this many seconds, as launchers "
                        "notice the new version at different times (default: 0, all at once)")
    parser.add_argument("--engine-option", action="append", default=[], metavar="NAME=VALUE",
                        help="an engine setting for every client, by the name the page uses "
                        "(repeat for more)")
    parser.add_argument("--timeout", type=int, default=240,
                        help="limit of each download phase in seconds (default: 240)")
    parser.add_argument("--no-preload", dest="preload", action="store_false",
                        help="skip phase 4, the pre-load of a version ahead of its release")
    parser.add_argument("--preload-lead", type=float, default=0,
                        help="seconds from publishing the pre-loaded version to its release "
                        "(default: twice phase 2's download time plus 15, at least 20)")
    parser.add_argument("--json", help="also write every figure to this file")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()

    build = os.path.realpath(args.build)
    tools = {"portal": os.path.join(build, "tools", "kelm-portal"),
             "publish": os.path.join(build, "tools", "kelm-publish"),
             "get": os.path.join(build, "kelm-torrent-get"),
             "load": os.path.join(build, "bench", "kelm-launcher-load"),
             "decrypt": os.path.join(build, "bench", "kelm-decrypt-tree")}
    for tool in tools.values():
        if not os.access(tool, os.X_OK):
            sys.exit("build %s first (cmake --build %s --target kelm-portal kelm-publish "
                     "kelm-torrent-get kelm-launcher-load kelm-decrypt-tree)" % (tool, args.build))
    if os.environ.get("KELM_RELEASE_DAY_INSIDE") != "1":
        # The engine announces itself on every network it finds: give it loopback only.
        os.environ["KELM_RELEASE_DAY_INSIDE"] = "1"
        netns = os.path.join(ROOT, "tests", "support", "netns")
        os.execv(netns, [netns, sys.executable, os.path.realpath(__file__)] + sys.argv[1:])
    # Interrupted or stopped, the run still ends what it started (the finally below).
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: sys.exit("interrupted"))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for tool in ("nginx", "opentracker"):
        if shutil.which(tool) is None:
            sys.exit("%s is missing: bash scripts/setup --bench" % tool)

    base = tempfile.mkdtemp(prefix="kelm-release-day-")
    os.chmod(base, 0o755)
    try:
        # The new version's big asset packs: random, so nothing compresses or deduplicates them.
        payload = os.path.join(base, "payload")
        os.makedirs(payload)
        pack = args.size_mb * 1024 * 1024 // 4
        for i in range(4):
            with open(os.path.join(payload, "pack_%d.bin" % i), "wb") as f:
                for left in range(pack, 0, -(1 << 20)):
                    f.write(os.urandom(min(left, 1 << 20)))
        results = [run_config(args, tools, base, payload, int(n)) for n in args.launchers.split(",")]
        report(results, args)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(results, f, indent=1)
    finally:
        for process in STARTED:
            if process.poll() is None:
                process.kill()
                process.wait()
        if args.keep:
            print("work folder: " + base)
        else:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
