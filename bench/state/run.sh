#!/usr/bin/env bash
# What one collection pass costs in state.json writes when a glob matches
# many small files that all have something new.
#
#   bench/state/run.sh [FILES...]     (default: 1000 10000)
#
# AGENT and CENTRAL name other builds of the two programs (default build/),
# to compare with an older agent.
#
# For each count: that many one-line alert files in one folder, the agent run
# once (--once) against nydo-central --count-only on 127.0.0.1 from an empty
# state folder, so that every file delivers in the one pass. Prints the bytes
# written to state.json (through its .tmp file, counted with strace over the
# write calls), how many times it was written, and the wall time of the run
# without strace (the median of RUNS runs, 3 by default).
set -euo pipefail
cd "$(dirname "$0")/../.."
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 10000)
agent=${AGENT:-build/diriver-edivu}
central=${CENTRAL:-build/nydo-central}
[ -x "$agent" ] && [ -x "$central" ] || scripts/build.sh build
command -v strace >/dev/null || { echo "strace is needed" >&2; exit 1; }
work=$(mktemp -d /tmp/de-state.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

"$central" --listen 127.0.0.1:0 --ready-file "$work/port" --db "$work/central.db" \
  --token nydo_bench --count-only >"$work/central.log" 2>&1 &
pids+=($!)
disown
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")"

printf '%-8s %14s %8s %10s\n' files state_bytes writes seconds
for n in "${counts[@]}"; do
  rm -rf "$work/alerts"
  mkdir -p "$work/alerts"
  python3 - "$work/alerts" "$n" <<'PY'
import sys
folder, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(f"{folder}/a{i:06d}.json", "w") as f:
        f.write('{"rule":{"level":12,"id":"%d"},"agent":{"name":"ws-%d"}}\n' % (i, i))
PY
  cat >"$work/agent.json" <<JSON
{"server":"$url","state":"$work/state","sources":[{"vendor":"wazuh","path":"$work/alerts/*.json","token":"nydo_bench"}]}
JSON
  rm -rf "$work/state"
  strace -f -qq -y -e trace=write -o "$work/trace" \
    "$agent" --config "$work/agent.json" --once >"$work/agent.log" 2>&1
  read -r bytes writes < <(awk '/state\.json\.tmp>/ { n = $NF; if (n ~ /^[0-9]+$/) { b += n; w++ } }
    END { printf "%.0f %d\n", b, w }' "$work/trace")
  times=()
  for _ in $(seq "${RUNS:-3}"); do
    rm -rf "$work/state"
    t0=$(date +%s.%N)
    "$agent" --config "$work/agent.json" --once >"$work/agent.log" 2>&1
    times+=("$(echo "$(date +%s.%N) - $t0" | bc)")
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((${#times[@]} + 1) / 2))p")
  printf '%-8s %14s %8s %10.2f\n' "$n" "$bytes" "$writes" "$median"
done
