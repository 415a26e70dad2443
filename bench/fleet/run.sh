#!/usr/bin/env bash
# bench/fleet/run.sh [server|relay|tier]: how many agents one reference server,
# one relay, or two relays behind HAProxy carry, all on 127.0.0.1.
#
# Starts the reference server (and the relay, or two relays and HAProxy in TCP
# mode), then runs the fleet simulator (build/fleet), which ramps the agent
# count in steps and prints one row per step; it stops at the first step whose
# p99 exchange time passes 1 s or whose errors pass 0.1 %. Afterwards every
# line of every upload the server accepted is looked up in its database.
#
# Environment: STEPS (default 1000,2000,5000,10000,15000,19000,30000,50000), SETTLE and
# HOLD (seconds before and of the measurement per step, default 15 and 60),
# CYCLE (5), SHARE (0.1), LINES (20), LINE_BYTES (400), THREADS (simulator
# threads, 1), BUILD (build folder, default build), CENTRAL (another server
# binary to run, for a before/after comparison), KEEP=1 keeps the work
# folder (database and logs), NICE (niceness of every process of the run,
# default 0; a negative one, as root, keeps other work on a shared machine
# from starving the run).
set -euo pipefail
cd "$(dirname "$0")/../.."
mode=${1:-server}
case $mode in server | relay | tier) ;; *)
  echo "usage: $0 [server|relay|tier]" >&2
  exit 2
  ;;
esac
BUILD=${BUILD:-build}
STEPS=${STEPS:-1000,2000,5000,10000,15000,19000,30000,50000}
SETTLE=${SETTLE:-15}
HOLD=${HOLD:-60}
NICE=${NICE:-0}
renice -n "$NICE" -p $$ >/dev/null

if [ "$mode" = tier ] && ! command -v haproxy >/dev/null; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq haproxy
fi
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDE_BENCH=ON >/dev/null
fi
cmake --build "$BUILD" --target fleet nydo-central diriver-edivu -j2 >/dev/null

# Descriptors: every agent holds a connection at the simulator and at each
# hop, so the limit is raised as far as this account may: the hard limit up
# to the kernel's nr_open when running as root, then the soft one.
nr_open=$(cat /proc/sys/fs/nr_open)
hard_before=$(ulimit -Hn)
ulimit -Hn "$nr_open" 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -Hn)" = "$nr_open" ]; then
  fd_bound="the kernel's fs.nr_open ($nr_open)"
elif [ "$(id -u)" = 0 ]; then
  fd_bound="the hard limit ($hard_before), which this root may not raise (no CAP_SYS_RESOURCE)"
else
  fd_bound="the hard limit of this account ($hard_before; raising it needs root)"
fi
echo "# descriptor limit $(ulimit -n), bound by $fd_bound; fs.file-max $(cat /proc/sys/fs/file-max)"
echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), load $(cut -d' ' -f1-3 /proc/loadavg), mode $mode"

work=$(mktemp -d /tmp/fleet.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${KEEP:-}" ]; then echo "# kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}

SP=$(freeport)
# The whole fleet enrolls at its first cycle, all from one address,
# which the server's enrollment limits would spread over many minutes.
"${CENTRAL:-$BUILD/nydo-central}" --listen "127.0.0.1:$SP" --db "$work/central.db" --token fleet \
  --console 127.0.0.1:0 --console-token fleet-admin --enroll-limit 0 --enroll-peer-limit 0 >"$work/server.log" 2>&1 &
server=$!
pids+=("$server")
wait_port "$SP"
watch=(--watch "server=$server")
target="http://127.0.0.1:$SP"

start_relay() { # start_relay PORT NAME: sets RELAY_PID
  "$BUILD/diriver-edivu" --relay --listen "127.0.0.1:$1" --server "http://127.0.0.1:$SP" \
    >"$work/$2.log" 2>&1 &
  RELAY_PID=$!
  pids+=("$RELAY_PID")
  wait_port "$1"
}

if [ "$mode" = relay ]; then
  RP=$(freeport)
  start_relay "$RP" relay
  watch+=(--watch "relay=$RELAY_PID")
  target="http://127.0.0.1:$RP"
elif [ "$mode" = tier ]; then
  R1=$(freeport); R2=$(freeport); HP=$(freeport)
  start_relay "$R1" relay1; watch+=(--watch "relay1=$RELAY_PID")
  start_relay "$R2" relay2; watch+=(--watch "relay2=$RELAY_PID")
  source bench/fleet/haproxy.sh
  haproxy_config "$work" "$HP" "$R1" "$R2" >"$work/haproxy.cfg"
  haproxy -f "$work/haproxy.cfg" -db >"$work/haproxy.log" 2>&1 &
  pids+=($!)
  watch+=(--watch "haproxy=$!")
  wait_port "$HP"
  target="http://127.0.0.1:$HP"
fi

"$BUILD/fleet" --target "$target" --admin "http://127.0.0.1:$SP" --admin-token fleet-admin --token fleet \
  --steps "$STEPS" --settle "$SETTLE" --hold "$HOLD" --cycle "${CYCLE:-5}" \
  --share "${SHARE:-0.1}" --lines "${LINES:-20}" --line-bytes "${LINE_BYTES:-400}" \
  --threads "${THREADS:-1}" --accepted "$work/accepted.tsv" "${watch[@]}" | tee "$work/fleet.out"

run=$(sed -n 's/^# fleet run \([^:]*\):.*/\1/p' "$work/fleet.out")
bench/fleet/check.sh "$work/central.db" "$work/accepted.tsv" "$run"
grep -c ' 503 \| 500 ' "$work/server.log" | sed 's/^/# server answers 500 or 503: /'
