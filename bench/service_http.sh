#!/usr/bin/env bash
# bench/service_http.sh: the HTTP service under wrk on loopback, keep-alive: requests/s and
# p50/p99 latency for 2 KiB raw bodies, 1 MiB raw bodies and the head-and-tail form, at 1, 4
# and 8 service threads, each beside the floor (the same program answering a constant record
# without probing: FORMATPROBE_SERVE_CONSTANT_ANSWER=1) and beside nginx answering a line of
# the record's length with `return 200` (reading and dropping the same bodies), its
# worker_processes the service's threads. The server runs on cores 0 to THREADS-1 and wrk on
# the cores from --wrk-cores (default 8) on, with taskset. Prints a Markdown table on standard
# output.
#
#   bench/service_http.sh [BUILD_DIR] [--duration SECONDS] [--connections N] [--wrk-threads N]
#   bench/service_http.sh [BUILD_DIR] --soak SECONDS
#
# --soak: instead of the table, 2 KiB raw bodies over 64 connections for SECONDS (30 s is about
# a million requests at 4 threads), then the requests made, the failed ones (errors and non-2xx
# answers, which must be 0) and the service's resident memory before and after.
#
# BUILD_DIR holds formatprobe (default: build in the source tree; a Release build gives
# the figures worth quoting). Needs wrk.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
duration=5
connections=32
wrk_threads=4
wrk_cores=8
soak=
while [ $# -gt 0 ]; do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --wrk-threads) wrk_threads=$2; shift 2 ;;
    --wrk-cores) wrk_cores=$2; shift 2 ;;
    --soak) soak=$2; shift 2 ;;
    -*) echo "usage: bench/service_http.sh [BUILD_DIR] [--duration S] [--connections N]" \
          "[--wrk-threads N]" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
serve=$build/formatprobe
[ -x "$serve" ] || { echo "no $serve: build it first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is not installed" >&2; exit 1; }
wrk_set="$wrk_cores-$((wrk_cores + wrk_threads - 1))"

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The bodies: a TIFF's head padded to 2 KiB, the same padded to 1 MiB, and the head-and-tail
# form of a 5 MiB file (2048 bytes of head, 24 of tail).
head -c 14 "$root/samples/scan.tif" > "$work/2k"
head -c $((2048 - 14)) /dev/zero >> "$work/2k"
cp "$work/2k" "$work/1m"
head -c $((1048576 - 2048)) /dev/zero >> "$work/1m"
cp "$work/2k" "$work/ht"
head -c 24 /dev/zero >> "$work/ht"

# A wrk script posting one body file to one target.
script() {
  cat > "$work/$1.lua" <<EOF
local f = io.open("$work/$2", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.path = "$3"
wrk.headers["Content-Type"] = "application/octet-stream"
EOF
}
script raw2k 2k "/identify?name=bench.tif"
script raw1m 1m "/identify?name=bench.tif"
script ht ht "/identify?size=5242880&name=bench.tif"

# start_server THREADS [floor|nginx]: the service; with "floor" its constant answer; with
# "nginx", nginx answering a line as long as the service's record.
start_server() {
  rm -f "$work/port"
  if [ "${2:-}" = nginx ]; then
    port=$(( 20000 + RANDOM % 20000 ))
    mkdir -p "$work/nginx/logs"
    record=$(head -c 200 /dev/zero | tr '\0' x)
    cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  client_max_body_size 2m;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$port;
    location / { default_type application/json; return 200 '{"record": "$record"}\n'; }
  }
}
CONF
    taskset -c "0-$(($1 - 1))" "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
      -g 'daemon off;' 2>/dev/null &
    server=$!
    for _ in $(seq 100); do
      curl -s -o /dev/null "http://127.0.0.1:$port/" && break
      sleep 0.05
    done
    return
  fi
  FORMATPROBE_SERVE_CONSTANT_ANSWER=$([ "${2:-}" = floor ] && echo 1 || echo 0) \
    taskset -c "0-$(($1 - 1))" "$serve" --serve 127.0.0.1:0 --no-access-log -j "$1" \
    --port-file "$work/port" &
  server=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  port=$(cat "$work/port")
}

stop_server() {
  kill "$server"
  wait "$server" || true
  server=
}

# "requests/s p50 p99" of one wrk run, p50 and p99 in milliseconds.
measure() {
  taskset -c "$wrk_set" wrk -t "$wrk_threads" -c "$connections" -d "${duration}s" --latency \
    -s "$work/$1.lua" "http://127.0.0.1:$port" > "$work/out"
  if grep -q "Non-2xx" "$work/out"; then
    echo "non-2xx answers in $1" >&2
    cat "$work/out" >&2
    exit 1
  fi
  awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return v
    }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rps = $2 }
    END { printf "%.0f %.3f %.3f\n", rps, p50, p99 }' "$work/out"
}

resident_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$server/status"; }

if [ -n "$soak" ]; then
  start_server 4
  before=$(resident_kib)
  wrk -t "$wrk_threads" -c 64 -d "${soak}s" --latency -s "$work/raw2k.lua" \
    "http://127.0.0.1:$port" > "$work/out"
  after=$(resident_kib)
  stop_server
  requests=$(awk '/requests in/ { print $1 }' "$work/out")
  errors=$(awk '/Socket errors/ { n = 0; for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) n += $i; print n }' "$work/out")
  non2xx=$(awk '/Non-2xx/ { print $NF }' "$work/out")
  echo "soak: ${requests} requests over 64 connections in ${soak} s; socket errors ${errors:-0};" \
    "non-2xx ${non2xx:-0}; resident memory ${before} KiB before, ${after} KiB after"
  grep -E "Latency|50%|99%|Requests/sec" "$work/out"
  exit 0
fi

echo "| body | threads | service req/s | p50 ms | p99 ms | floor req/s | nginx req/s | p50 ms |" \
  "p99 ms | service / nginx |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for threads in 1 4 8; do
  for body in raw2k raw1m ht; do
    start_server "$threads"
    read -r rps p50 p99 < <(measure "$body")
    stop_server
    start_server "$threads" floor
    read -r frps _ _ < <(measure "$body")
    stop_server
    start_server "$threads" nginx
    read -r nrps np50 np99 < <(measure "$body")
    stop_server
    ratio=$(awk -v a="$rps" -v b="$nrps" 'BEGIN { printf "%.2f", a / b }')
    case $body in
      raw2k) label="2 KiB raw" ;;
      raw1m) label="1 MiB raw" ;;
      ht) label="head-and-tail" ;;
    esac
    echo "| $label | $threads | $rps | $p50 | $p99 | $frps | $nrps | $np50 | $np99 | $ratio |"
  done
done
echo
echo "wrk: $wrk_threads threads on cores $wrk_set, $connections keep-alive connections," \
  "${duration} s per run, loopback; each server on cores 0 to THREADS-1."
