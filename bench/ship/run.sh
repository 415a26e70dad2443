#!/usr/bin/env bash
# Shipping throughput and memory of the agent against the reference server.
#
#   bench/ship/run.sh [SIZE_MiB]     (default 1024)
#
# 1. Ships a SIZE_MiB file of ~400-byte JSON alert lines with --interval 0 to
#    nydo-central --count-only until the stored offset reaches the end, and
#    prints MB/s, the agent's CPU seconds (user+sys) per GiB and their ratio
#    to `openssl dgst -sha256` over the same file (the floor: every byte is
#    hashed at least once for the signature), plus the agent's peak RSS.
# 2. Runs the agent idle with 5 sources for a few cycles and prints VmRSS and
#    RssAnon.
set -euo pipefail
cd "$(dirname "$0")/../.."
size_mib=${1:-1024}
[ -x build/diriver-edivu ] && [ -x build/nydo-central ] || scripts/build.sh build
work=$(mktemp -d /tmp/de-ship.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
hz=$(getconf CLK_TCK)

cpu_seconds() { # pid -> user+sys seconds
  awk -v hz="$hz" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}

echo "generating ${size_mib} MiB of alert lines..."
python3 - "$work/alerts.json" "$size_mib" <<'PY'
import sys
path, mib = sys.argv[1], int(sys.argv[2])
target = mib * 1024 * 1024
line = ('{"timestamp":"2026-12-16T01:%02d:%02d.%03d+0000","rule":{"level":%d,"description":'
        '"sshd: authentication failed for user <admin> & retry","id":"57%02d","firedtimes":%d,'
        '"groups":["syslog","sshd","authentication_failed"]},"agent":{"id":"%03d","name":'
        '"ws-fin-%d","ip":"10.20.%d.%d"},"data":{"srcip":"203.0.113.%d","srcport":"%d",'
        '"dstuser":"admin"},"location":"/var/ossec/logs/alerts/alerts.json"}\n')
with open(path, "w") as f:
    written, i, buf = 0, 0, []
    while written < target:
        s = line % (i % 60, (i // 60) % 60, i % 1000, i % 16, i % 100, i, i % 1000, i % 300, i % 250, i % 200, i % 250, 1024 + i % 60000)
        buf.append(s); written += len(s); i += 1
        if len(buf) == 10000:
            f.write("".join(buf)); buf = []
    f.write("".join(buf))
PY
bytes=$(stat -c %s "$work/alerts.json")

build/nydo-central --listen 127.0.0.1:0 --ready-file "$work/port" --db "$work/c.db" \
  --token nydo_bench --count-only >"$work/central.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

cat >"$work/cfg.json" <<JSON
{"server":"http://127.0.0.1:$port","interval":0,"state":"$work/state",
 "sources":[{"vendor":"wazuh","path":"$work/alerts.json","token":"nydo_bench"}]}
JSON
# --interval 0 is the fallback for an interval of 0 in the file.
start=$(date +%s.%N)
build/diriver-edivu --config "$work/cfg.json" --interval 0 >"$work/agent.log" 2>&1 &
apid=$!
pids+=($apid)
off=0
while :; do
  if [ -s "$work/state/state.json" ]; then
    off=$(python3 -c 'import json,sys
d=json.load(open(sys.argv[1]))
print(sum(f["off"] for s in d.values() for f in (s or {}).values() if f))' "$work/state/state.json" 2>/dev/null || echo 0)
  fi
  [ "$off" -ge "$bytes" ] && break
  kill -0 $apid 2>/dev/null || { echo "agent died"; tail "$work/agent.log"; exit 1; }
  sleep 0.05
done
end=$(date +%s.%N)
agent_cpu=$(cpu_seconds $apid)
peak_kib=$(awk '/VmHWM/ {print $2}' /proc/$apid/status)
kill -9 $apid
sha_cpu=$( { /usr/bin/env time -f "%U %S" openssl dgst -sha256 "$work/alerts.json" >/dev/null; } 2>&1 | awk '{print $1 + $2}')

python3 - "$bytes" "$start" "$end" "$agent_cpu" "$sha_cpu" "$peak_kib" <<'PY'
import sys
b, s, e, cpu, sha, peak = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6])
gib = b / 2**30
print(f"shipped {b/1e6:.0f} MB in {e-s:.2f} s: {b/1e6/(e-s):.1f} MB/s")
print(f"agent CPU: {cpu:.2f} s = {cpu/gib:.2f} CPU-s/GiB; sha256 floor {sha/gib:.2f} CPU-s/GiB; ratio {cpu/max(sha,1e-9):.2f}x (target <= 3x)")
print(f"syslog-ng 3.38 reference: 10.5 CPU-s/GiB, 110 MB/s -> agent is {10.5/(cpu/gib):.1f}x less CPU, {b/1e6/(e-s)/110:.1f}x the rate")
print(f"agent peak RSS while shipping: {peak/1024:.1f} MiB (target <= 24 MiB)")
PY

# Idle footprint with 5 sources.
mkdir -p "$work/idle"
srcs=""
for i in 1 2 3 4 5; do
  mkdir -p "$work/idle/s$i"; echo '{"rule":{"level":3}}' >"$work/idle/s$i/a.json"
  srcs+="{\"vendor\":\"wazuh\",\"path\":\"$work/idle/s$i/*.json\",\"token\":\"nydo_bench\",\"match\":{\"field\":\"rule.level\",\"regex\":\"^1[0-5]$\"}},"
done
cat >"$work/idle.json" <<JSON
{"server":"http://127.0.0.1:$port","interval":0.5,"state":"$work/idle-state","sources":[${srcs%,}]}
JSON
build/diriver-edivu --config "$work/idle.json" >"$work/idle.log" 2>&1 &
ipid=$!
pids+=($ipid)
sleep 5
rss=$(awk '/VmRSS/ {print $2}' /proc/$ipid/status)
anon=$(awk '/RssAnon/ {print $2}' /proc/$ipid/status)
echo "idle with 5 sources: VmRSS $((rss/1024)).$(( (rss%1024)*10/1024 )) MiB (target <= 8), RssAnon $((anon/1024)).$(( (anon%1024)*10/1024 )) MiB (target <= 4)"
