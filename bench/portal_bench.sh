#!/usr/bin/env bash
# kelm-portal against nginx (Debian) in one run, both on loopback with 2 workers:
#  1. web-seed serving: a SIZE_MB file fetched with 1 MiB Range requests by 8 parallel keep-alive
#     clients (bench/range_clients.py), 3 runs each, best run; peak resident memory of the server;
#  2. JSONP answers per second: wrk with 100 connections for 10 s on /launch/updates/ against nginx
#     returning a static file of the same size.
#   bench/portal_bench.sh [BUILD_DIR] [SIZE_MB]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
build=$(realpath "${1:-build}")
size_mb=${2:-500}
for tool in "$build/tools/kelm-portal" "$build/tools/kelm-publish" "$build/tools/demo/kelm.exe"; do
  [ -x "$tool" ] || { echo "build $tool first"; exit 1; }
done
command -v nginx > /dev/null && command -v wrk > /dev/null || { echo "needs nginx and wrk (scripts/setup)"; exit 1; }

work=$(mktemp -d /tmp/kelm-portal-bench-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 100); do curl -sf -o /dev/null "$1" && return 0; sleep 0.1; done; echo "no answer from $1"; exit 1; }
rss_kb() {  # resident memory of the given processes and their children, in KiB
  local total=0 p
  for p in "$@" $(pgrep -P "$(IFS=,; echo "$*")" 2>/dev/null || true); do
    total=$((total + $(awk '/VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo $total
}

# A publish folder with the demo game and one big file.
"$here/../tools/demo/kelm-demo-versions" --game "$build/tools/demo/kelm.exe" --out "$work/releases" \
  --asset-size 65536 1.0.0 1.1.0 1.2.0 > /dev/null
"$build/tools/kelm-publish" --no-verify "$work/releases" "$work/publish" > /dev/null
head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/publish/big.bin"
size=$(stat -c %s "$work/publish/big.bin")

portal_port=$(free_port)
"$build/tools/kelm-portal" --port "$portal_port" --threads 2 --database "$work/reports.sqlite" \
  "$work/publish" > "$work/portal.log" &
portal=$!
pids+=("$portal")

nginx_port=$(free_port)
mkdir -p "$work/nginx/tmp" "$work/static"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root root;"
cat > "$work/nginx/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx/access.log;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  types { application/javascript js; }
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location /files/ { alias $work/publish/; }
    location /static/ { alias $work/static/; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx=$!
pids+=("$nginx")
wait_up "http://127.0.0.1:$portal_port/"
wait_up "http://127.0.0.1:$nginx_port/files/manifest.json"

echo "== web-seed serving: $size bytes, 8 clients, 1 MiB ranges, best of 3 =="
serve() {  # name url pid -> best MB/s, peak RSS
  local name=$1 url=$2 pid=$3 best=0 peak=0 base
  cat "$work/publish/big.bin" > /dev/null  # both read from the page cache
  base=$(rss_kb "$pid")
  for run in 1 2 3; do
    python3 "$here/range_clients.py" "$url" "$size" 8 1048576 > "$work/run.txt" &
    local client=$!
    while kill -0 $client 2>/dev/null; do
      local now; now=$(rss_kb "$pid"); [ "$now" -gt "$peak" ] && peak=$now
      sleep 0.05
    done
    wait $client
    local rate; rate=$(awk '{print $3}' "$work/run.txt")
    echo "  $name run $run: $(awk '{printf "%.2f s, %.0f MB/s", $2, $3}' "$work/run.txt")"
    best=$(python3 -c "print(max($best, $rate))")
  done
  echo "  $name: best $best MB/s, resident memory $base KiB before, $peak KiB at peak"
  eval "${name}_rate=$best; ${name}_base=$base; ${name}_peak=$peak"
}
serve portal "http://127.0.0.1:$portal_port/files/big.bin" "$portal"
serve nginx "http://127.0.0.1:$nginx_port/files/big.bin" "$nginx"

echo "== JSONP answers per second: wrk, 2 threads, 100 connections, 10 s =="
target="/launch/updates/?shortname=kelm&version=1.0.0&callback=jQuery1110_1&_=1"
curl -s "http://127.0.0.1:$portal_port$target" > "$work/static/answer.js"
echo "  answer: $(stat -c %s "$work/static/answer.js") bytes"
rps() { wrk -t2 -c100 -d10s "$1" | awk '/Requests\/sec/ {print $2}'; }
portal_rps=$(rps "http://127.0.0.1:$portal_port$target")
nginx_rps=$(rps "http://127.0.0.1:$nginx_port/static/answer.js")
echo "  portal: $portal_rps answers/s, nginx (static file): $nginx_rps requests/s"
log_lines=$(wc -l < "$work/portal.log")

echo "== ratios (kelm-portal / nginx) =="
python3 - <<PY
print("web-seed throughput: %.2fx (goal >= 0.9)" % ($portal_rate / $nginx_rate))
print("peak resident memory while serving: portal %d KiB (%+d KiB over idle), nginx %d KiB (%+d KiB)"
      % ($portal_peak, $portal_peak - $portal_base, $nginx_peak, $nginx_peak - $nginx_base))
print("JSONP answers per second: %.2fx (goal >= 0.5)" % ($portal_rps / $nginx_rps))
PY
echo "(portal request log: $log_lines lines)"
