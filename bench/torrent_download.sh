#!/usr/bin/env bash
# Downloads the same 500 MB torrent from the same loopback seeder (aria2c, opentracker as the
# tracker) first with the launcher's torrent client (kelm-torrent-get), then with aria2c, page
# caches dropped before each run where allowed, and prints wall and CPU times and their ratios.
#   bench/torrent_download.sh [BUILD_DIR] [SIZE_MB]
set -euo pipefail
build=$(realpath "${1:-build}")
size_mb=${2:-500}
driver=$build/kelm-torrent-get
[ -x "$driver" ] || { echo "build $driver first (ninja -C $build kelm-torrent-get)"; exit 1; }

work=$(mktemp -d /tmp/kelm-torrent-bench-XXXXXX)
chmod 755 "$work"   # opentracker reads its list as the user nobody
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || echo "(page caches not dropped: not allowed)"; }

mkdir -p "$work/seed" "$work/ours" "$work/aria2"
echo "payload: $size_mb MiB"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/seed/payload.bin"
tracker_port=$(free_port)
transmission-create -o "$work/game.torrent" -s 1024 -t "http://127.0.0.1:$tracker_port/announce" \
  "$work/seed/payload.bin" > /dev/null
hash=$(transmission-show "$work/game.torrent" | awk '/Hash:/ {print $2}')
echo "$hash" > "$work/whitelist"
cp "$work/game.torrent" "$work/ours/"

opentracker -i 127.0.0.1 -p "$tracker_port" -P "$tracker_port" -d "$work" -w /whitelist \
  > "$work/opentracker.log" 2>&1 &
pids+=($!)
sleep 1
aria2_common=(--enable-dht=false --enable-dht6=false --bt-enable-lpd=false
  --enable-peer-exchange=false --disable-ipv6=true --interface=127.0.0.1
  --file-allocation=none --summary-interval=0 --console-log-level=warn)
aria2c "${aria2_common[@]}" --listen-port="$(free_port)" --seed-ratio=0.0 --check-integrity=true \
  -d "$work/seed" "$work/game.torrent" > "$work/seeder.log" 2>&1 &
pids+=($!)
escaped=$(echo "$hash" | sed 's/../%&/g')
for _ in $(seq 100); do
  curl -s "http://127.0.0.1:$tracker_port/scrape?info_hash=$escaped" | grep -q 'completei1e' && break
  sleep 0.2
done

measure() {  # label, command...
  local label=$1; shift
  drop_caches
  /usr/bin/time -f "%e %U %S" -o "$work/$label.time" "$@" > "$work/$label.log" 2>&1
  read -r wall user sys < "$work/$label.time"
  echo "$label: wall ${wall}s, cpu $(echo "$user + $sys" | bc)s (user $user, sys $sys)"
  eval "${label}_wall=$wall; ${label}_cpu=$(echo "$user + $sys" | bc)"
}

measure ours "$driver" "$work/ours" game.torrent 600
measure aria2 aria2c "${aria2_common[@]}" --listen-port="$(free_port)" --seed-time=0 \
  -d "$work/aria2" "$work/game.torrent"

want=$(sha1sum < "$work/seed/payload.bin")
[ "$(sha1sum < "$work/ours/payload.bin")" = "$want" ] || { echo "ours: payload differs"; exit 1; }
[ "$(sha1sum < "$work/aria2/payload.bin")" = "$want" ] || { echo "aria2: payload differs"; exit 1; }
echo "wall-time ratio ours/aria2c: $(echo "scale=2; $ours_wall / $aria2_wall" | bc)"
echo "cpu-time ratio ours/aria2c:  $(echo "scale=2; $ours_cpu / $aria2_cpu" | bc)"
