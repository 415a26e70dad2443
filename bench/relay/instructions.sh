#!/usr/bin/env bash
# The relay's user-space instructions per request: each relay binary given
# runs under callgrind in front of an nginx upstream on 127.0.0.1 while wrk
# sends 1 KiB POSTs to /api/ingest over 64 connections; the counters are
# zeroed after a warm-up, and the instructions counted over the measured run
# (both I/O threads, the C library included, the kernel not) are divided by
# the requests completed. Unlike CPU time, the count hardly moves with the
# load of a shared machine, so it shows what a change to the request path
# costs or saves; run.sh gives the figures that count.
# Usage: bench/relay/instructions.sh [relay-binary...]   (DURATION=8 seconds)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/relay/rig.sh
extra=()
command -v valgrind >/dev/null || extra+=(valgrind)
rig_tools "${extra[@]}"

bins=("$@")
if ((${#bins[@]} == 0)); then
  scripts/build.sh build-bench -DDE_TESTS=OFF -DDE_BENCH=OFF >/dev/null
  bins=(build-bench/diriver-edivu)
fi
DURATION=${DURATION:-8}

work=$(mktemp -d /tmp/relayinstr.XXXXXX)
VG_PID=""
cleanup() {
  [ -n "$VG_PID" ] && kill "$VG_PID" 2>/dev/null
  kill "$(cat "$work/up.pid" 2>/dev/null)" 2>/dev/null || true
  sleep 0.3
  rm -rf "$work"
}
trap cleanup EXIT

UP=$(freeport)
rig_upstream "$work" "$UP"
rig_post_lua "$work"

echo "== user-space instructions per 1 KiB POST through the relay, wrk c=64, ${DURATION}s under callgrind"
for bin in "${bins[@]}"; do
  RL=$(freeport)
  out=$work/cg.out
  rm -f "$out"*
  # Kept connections are not retired, as in run.sh: the figure is per
  # request on a kept connection, like for like with older builds.
  DIRIVER_EDIVU_RELAY_MAX_REQUESTS=0 DIRIVER_EDIVU_RELAY_MAX_AGE=0 \
    valgrind --tool=callgrind --callgrind-out-file="$out" "$bin" --relay --listen "127.0.0.1:$RL" \
    --server "http://127.0.0.1:$UP" >"$work/relay.log" 2>&1 &
  VG_PID=$!
  for _ in $(seq 200); do
    curl -s -o /dev/null -X POST -d '{}' "http://127.0.0.1:$RL/api/ingest" && break
    sleep 0.1
  done
  wrk -t2 -c64 -d3s -s "$work/post.lua" "http://127.0.0.1:$RL/api/ingest" >/dev/null
  callgrind_control -z "$VG_PID" >/dev/null 2>&1
  res=$(wrk -t2 -c64 -d"${DURATION}s" -s "$work/post.lua" "http://127.0.0.1:$RL/api/ingest")
  callgrind_control -d "$VG_PID" >/dev/null 2>&1
  kill "$VG_PID"; wait "$VG_PID" 2>/dev/null || true
  VG_PID=""
  reqs=$(awk '/ requests in / {print $1}' <<<"$res")
  # The dump taken after the measured run is the first numbered one.
  ir=$(callgrind_annotate "$out.1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  awk -v b="$bin" -v n="$reqs" -v ir="$ir" 'BEGIN {
    printf "  %-40s %8d requests  %14d instructions  %7.0f per request\n", b, n, ir, ir / n }'
done
