#!/usr/bin/env bash
# Relay figures against nginx as the peer, all on 127.0.0.1:
#  1. throughput and p99 latency of 1 KiB POSTs to /api/ingest through the
#     relay and through nginx as a reverse proxy (upstream keepalive 64,
#     request and response buffering off, as many workers as the relay has
#     threads), both in front of the same nginx upstream, under wrk with 64
#     and 256 connections; runs interleaved, medians of 3; with each run the
#     CPU time (user + system) the proxy spent per completed request, read
#     from /proc before and after the run (nginx: summed over its workers),
#     and the load average the run saw;
#  2. the relay's resident memory while a 1 GiB upload streams through it;
#  3. the relay's resident memory holding 10,000 idle keep-alive connections.
# With BEFORE=another-relay-binary, that build runs beside the first as the
# peer "before", interleaved with the others, for a comparison under the
# same load (throughput only).
# Usage: bench/relay/run.sh [relay-binary]   (DURATION=10 seconds per run;
# REPS=3 runs per peer and connection count; SKIP_THROUGHPUT=1 for the
# memory figures only, SKIP_MEMORY=1 for the throughput figures only)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/relay/rig.sh
rig_tools

BIN=${1:-}
if [ -z "$BIN" ]; then
  scripts/build.sh build-bench -DDE_TESTS=OFF -DDE_BENCH=OFF >/dev/null
  BIN=build-bench/diriver-edivu
fi
DURATION=${DURATION:-10}
REPS=${REPS:-3}
THREADS=$(nproc)
ulimit -n "$(ulimit -Hn)" || true

work=$(mktemp -d /tmp/relaybench.XXXXXX)
pids=()
RELAY_PID=""
BEFORE_PID=""
cleanup() {
  for p in "${pids[@]}" $RELAY_PID $BEFORE_PID; do kill "$p" 2>/dev/null || true; done
  kill "$(cat "$work/up.pid" 2>/dev/null)" 2>/dev/null || true
  kill "$(cat "$work/px.pid" 2>/dev/null)" 2>/dev/null || true
  sleep 0.3
  rm -rf "$work"
}
trap cleanup EXIT

UP=$(freeport); PX=$(freeport); RL=$(freeport); RB=$(freeport)

rig_upstream "$work" "$UP"
pids+=("$UP_PID")
cat >"$work/px.conf" <<CONF
$(rig_nginx_common "$work")
pid $work/px.pid;
worker_processes $THREADS;
events { worker_connections 20000; }
http {
$(rig_nginx_http_common "$work" 2)
  upstream central { server 127.0.0.1:$UP; keepalive 64; }
  server {
    listen 127.0.0.1:$PX;
    location / {
      proxy_pass http://central;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_request_buffering off;
      proxy_buffering off;
    }
  }
}
CONF
"$NGINX" -c "$work/px.conf" -p "$work" & pids+=($!)

# launch VAR BINARY PORT NAME: starts a relay build listening on PORT, in
# front of the upstream, and stores its pid in VAR once it accepts.
launch() {
  local var=$1 bin=$2 port=$3 name=$4
  # Kept connections are never retired here, as nginx's keepalive_requests
  # is raised out of the way: the figures are the relaying's alone.
  DIRIVER_EDIVU_RELAY_MAX_REQUESTS=0 DIRIVER_EDIVU_RELAY_MAX_AGE=0 \
    "$bin" --relay --listen "127.0.0.1:$port" --server "http://127.0.0.1:$UP" >"$work/$name.log" 2>&1 &
  printf -v "$var" '%s' $!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$name did not start"; cat "$work/$name.log"; exit 1
}
start_relay() { launch RELAY_PID "$BIN" "$RL" relay; }
stop_relay() { kill "$RELAY_PID" 2>/dev/null || true; wait "$RELAY_PID" 2>/dev/null || true; }
start_before() { launch BEFORE_PID "$BEFORE" "$RB" before; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }

rig_wait_http "http://127.0.0.1:$PX/"
rig_post_lua "$work"

# Clock ticks of user + system CPU used so far by the given processes (each
# process's figure covers all its threads).
TICK=$(getconf CLK_TCK)
cpu_ticks() {
  local total=0 p rest
  for p in "$@"; do
    rest=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    # After the parenthesised command name, utime and stime are the 12th
    # and 13th fields.
    rest=${rest##*) }
    total=$((total + $(awk '{print $12 + $13}' <<<"$rest")))
  done
  echo "$total"
}
nginx_workers() { pgrep -P "$(cat "$work/px.pid")" | tr '\n' ' '; }

# wrk's "Requests/sec", its 99th percentile in milliseconds, and the proxy's
# CPU microseconds per completed request.
run_wrk() {
  local port=$1 conns=$2 out procs before after
  case $port in
    "$PX") procs=$(nginx_workers) ;;
    "$RB") procs=$BEFORE_PID ;;
    *) procs=$RELAY_PID ;;
  esac
  # shellcheck disable=SC2086
  before=$(cpu_ticks $procs)
  out=$(wrk -t"$THREADS" -c"$conns" -d"${DURATION}s" --latency -s "$work/post.lua" \
    "http://127.0.0.1:$port/api/ingest")
  # shellcheck disable=SC2086
  after=$(cpu_ticks $procs)
  local rps p99 non2xx reqs cpu
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' <<<"$out")
  reqs=$(awk '/ requests in / {print $1}' <<<"$out")
  cpu=$(awk -v t=$((after - before)) -v hz="$TICK" -v n="$reqs" 'BEGIN { printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0) }')
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  [ -n "$non2xx" ] && echo "warning: $non2xx non-2xx answers on port $port" >&2
  echo "$rps $p99 $cpu"
}
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

start_relay
peers="relay nginx"
if [ -n "${BEFORE:-}" ]; then
  start_before
  peers="relay nginx before"
fi
if [ -z "${SKIP_THROUGHPUT:-}" ]; then
echo "== throughput: 1 KiB POST /api/ingest, $THREADS threads each, ${DURATION}s runs, medians of $REPS"
declare -A R
for rep in $(seq "$REPS"); do
  for conns in 64 256; do
    for peer in $peers; do
      port=$RL; [ $peer = nginx ] && port=$PX; [ $peer = before ] && port=$RB
      read -r rps p99 cpu < <(run_wrk "$port" "$conns")
      R[$peer.$conns.rps]+="$rps "; R[$peer.$conns.p99]+="$p99 "; R[$peer.$conns.cpu]+="$cpu "
      printf '  run %d  %-6s c=%-3d  %10s req/s  p99 %8s ms  %6s us CPU/req  load %s\n' \
        "$rep" "$peer" "$conns" "$rps" "$p99" "$cpu" "$(loadavg)"
    done
  done
done
echo
printf '%-6s %-6s %12s %10s %14s\n' conns peer "req/s" "p99 ms" "CPU us/req"
for conns in 64 256; do
  for peer in $peers; do
    rps=$(tr ' ' '\n' <<<"${R[$peer.$conns.rps]}" | grep . | median)
    p99=$(tr ' ' '\n' <<<"${R[$peer.$conns.p99]}" | grep . | median)
    cpu=$(tr ' ' '\n' <<<"${R[$peer.$conns.cpu]}" | grep . | median)
    declare "M_${peer}_${conns}_rps=$rps" "M_${peer}_${conns}_p99=$p99" "M_${peer}_${conns}_cpu=$cpu"
    printf '%-6s %-6s %12s %10s %14s\n' "$conns" "$peer" "$rps" "$p99" "$cpu"
  done
  rr=$(eval echo "\$M_relay_${conns}_rps"); nr=$(eval echo "\$M_nginx_${conns}_rps")
  rp=$(eval echo "\$M_relay_${conns}_p99"); np=$(eval echo "\$M_nginx_${conns}_p99")
  rc=$(eval echo "\$M_relay_${conns}_cpu"); nc=$(eval echo "\$M_nginx_${conns}_cpu")
  rtarget=1.1; [ "$conns" = 256 ] && rtarget=1.2
  ctarget=""; [ "$conns" = 64 ] && ctarget="; target relay <= 28"
  awk -v c="$conns" -v rr="$rr" -v nr="$nr" -v rp="$rp" -v np="$np" -v rc="$rc" -v nc="$nc" \
    -v rt="$rtarget" -v ct="$ctarget" 'BEGIN {
    printf "c=%s  relay/nginx req/s = %.2f (target >= %s)\n", c, rr/nr, rt
    printf "c=%s  relay/nginx p99   = %.2f (target <= 1.00)\n", c, rp/np
    printf "c=%s  CPU per request relay %s us / nginx %s us = %.2f (target <= 1.00%s)\n", c, rc, nc, rc/nc, ct }'
  if [ -n "${BEFORE:-}" ]; then
    br=$(eval echo "\$M_before_${conns}_rps"); bc=$(eval echo "\$M_before_${conns}_cpu")
    awk -v c="$conns" -v rr="$rr" -v br="$br" -v rc="$rc" -v bc="$bc" 'BEGIN {
      printf "c=%s  relay/before req/s = %.2f   CPU per request relay %s us / before %s us = %.2f\n", c, rr/br, rc, bc, rc/bc }'
  fi
done
echo "load average at the end: $(loadavg)"
fi
stop_relay
if [ -n "$BEFORE_PID" ]; then
  kill "$BEFORE_PID" 2>/dev/null || true
  wait "$BEFORE_PID" 2>/dev/null || true
  BEFORE_PID=""
fi
[ -n "${SKIP_MEMORY:-}" ] && exit 0

echo
echo "== memory: 1 GiB upload streamed through the relay"
start_relay
curl -s -o /dev/null -X POST --data-binary @/dev/null "http://127.0.0.1:$RL/api/ingest"
base=$(rss_kib "$RELAY_PID")
python3 - "$RL" <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
size = 1 << 30
s.sendall(b"POST /api/ingest HTTP/1.1\r\nHost: relay\r\nContent-Type: application/octet-stream\r\n"
          b"Content-Length: %d\r\n\r\n" % size)
chunk = b"\0" * (1 << 20)
t = time.time()
for _ in range(size // len(chunk)):
    s.sendall(chunk)
status = s.recv(4096).split(b"\r\n")[0].decode()
print(f"  upload answered {status} after {time.time() - t:.1f}s")
PY
peak=$(hwm_kib "$RELAY_PID")
awk -v b="$base" -v p="$peak" 'BEGIN { printf "  RSS before %.1f MiB, peak %.1f MiB: +%.1f MiB (target <= 16 MiB)\n", b/1024, p/1024, (p-b)/1024 }'
stop_relay

echo
echo "== memory: 10,000 idle keep-alive connections"
start_relay
base=$(rss_kib "$RELAY_PID")
python3 - "$RL" "$RELAY_PID" "$base" <<'PY'
import socket, sys, resource
port, pid, base = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
req = b"POST /api/ingest HTTP/1.1\r\nHost: relay\r\nContent-Length: 2\r\n\r\n{}"
conns = []
for i in range(10000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    got = b""
    while b"\r\n\r\n" not in got or not got.endswith(b'{"ok":true}'):
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    if not got.startswith(b"HTTP/1.1 200"):
        print("  unexpected answer:", got[:80]); sys.exit(1)
    conns.append(s)
rss = int([l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS")][0])
print(f"  {len(conns)} connections open and idle: RSS {rss/1024:.1f} MiB "
      f"(was {base/1024:.1f} MiB idle; target < 64 MiB)")
for s in conns:
    s.close()
PY
stop_relay
