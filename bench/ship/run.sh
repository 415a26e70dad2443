#!/usr/bin/env bash
# Shipping throughput and memory of the agent against the reference server.
#
#   bench/ship/run.sh [SIZE_MiB] [ROUNDS]     (defaults 1024 and 1)
#
# 1. Ships a SIZE_MiB file of ~400-byte JSON alert lines with --interval 0 to
#    nydo-central --count-only until the stored offset reaches the end, and
#    prints MB/s, the agent's CPU seconds (user+sys) per GiB and their ratio
#    to `openssl dgst -sha256` over the same file (the floor: every byte is
#    hashed at least once for the signature), plus the agent's peak RSS.
#    Then ships the same file over HTTPS (the same server with a throwaway
#    certificate, the agent with insecure on) and prints both side by side
#    with the ratio of their wall times and the CPU that TLS adds per GiB,
#    and under it what AES-256-GCM alone costs (`openssl speed`, measured in
#    each round, so under the same load). The agent's CPU is read the moment
#    the file is delivered; the agent and the server run on CPUs of their own.
#    With ROUNDS above 1 the two runs alternate that many times, each round
#    printed with the load average at its end, and the figures are the
#    medians: on a shared machine one run says little.
# 2. Runs the agent idle with 5 sources for a few cycles and prints VmRSS and
#    RssAnon.
set -euo pipefail
cd "$(dirname "$0")/../.."
size_mib=${1:-1024}
rounds=${2:-1}
[ -x build/diriver-edivu ] && [ -x build/nydo-central ] || scripts/build.sh build
work=$(mktemp -d /tmp/de-ship.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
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

# A throwaway certificate for the HTTPS server; the agent runs with insecure on.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null

# With two CPUs or more the server keeps the last one and the agent the first:
# left to the scheduler, the agent moves between CPUs whenever the server
# gets busy (as it does decrypting), and its CPU time moves with it.
agent_cpus=() central_cpus=()
if [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null; then
  agent_cpus=(taskset -c 0) central_cpus=(taskset -c "$(($(nproc) - 1))")
fi

start_central() { # name [tls args...] -> port in $work/NAME.port
  local name=$1; shift
  "${central_cpus[@]}" build/nydo-central --listen 127.0.0.1:0 --ready-file "$work/$name.port" --db "$work/$name.db" \
    --token nydo_bench --count-only "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/$name.port" ] && break; sleep 0.1; done
}
start_central plain
start_central tls --tls-cert "$work/tls.crt" --tls-key "$work/tls.key"
port=$(cat "$work/plain.port")

# ship NAME URL: delivers the whole file once; sets wall, cpu and peak_kib.
# One watcher process starts the agent, checks state.json every 2 ms and reads
# the agent's CPU the moment the stored offset reaches the end: with
# --interval 0 a caught-up agent goes on cycling (a heartbeat and a command
# poll each time), and every millisecond between the last delivery and the
# reading would be counted as shipping. The CPU is the scheduler's own
# nanosecond total over the agent's threads, not the 10 ms ticks.
ship() {
  local name=$1 url=$2
  rm -rf "$work/$name-state"  # every round ships the whole file
  cat >"$work/$name.json" <<JSON
{"server":"$url","interval":0,"insecure":true,"state":"$work/$name-state",
 "sources":[{"vendor":"wazuh","path":"$work/alerts.json","token":"nydo_bench"}]}
JSON
  # --interval 0 is the fallback for an interval of 0 in the file.
  read -r wall cpu peak_kib < <(python3 - "$work/$name-state/state.json" "$bytes" \
    "$work/$name-agent.log" "${agent_cpus[@]}" build/diriver-edivu --config "$work/$name.json" --interval 0 <<'PY'
import glob, json, os, signal, subprocess, sys, time
state, total, log, cmd = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]

def cpu_ns(pid):  # user+sys of every thread, from the scheduler
    n = 0
    for t in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            n += int(open(t).read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return n

t0 = time.monotonic()
agent = subprocess.Popen(cmd, stdout=open(log, "w"), stderr=subprocess.STDOUT)
seen = None
while True:
    try:
        st = os.stat(state)
        if (st.st_mtime_ns, st.st_size) != seen:
            seen = (st.st_mtime_ns, st.st_size)
            d = json.load(open(state))
            off = sum(f["off"] for s in d.values() for f in (s or {}).values() if f)
            if off >= total:
                cpu, wall = cpu_ns(agent.pid), time.monotonic() - t0
                break
    except (OSError, ValueError, KeyError, TypeError):
        pass  # not written yet, or caught mid-replace
    if agent.poll() is not None:
        sys.exit("agent died: " + open(log).read()[-2000:])
    time.sleep(0.002)
peak = next(l.split()[1] for l in open(f"/proc/{agent.pid}/status") if l.startswith("VmHWM"))
agent.send_signal(signal.SIGKILL)
agent.wait()
print(f"{wall:.4f} {cpu / 1e9:.4f} {peak}")
PY
  )
  [ -n "$peak_kib" ] || exit 1
}

# One line per round: plain wall, cpu, peak, then the same over TLS, then the load.
: >"$work/rounds"
for round in $(seq "$rounds"); do
  ship plain "http://127.0.0.1:$port"
  line="$wall $cpu $peak_kib"
  ship tls "https://127.0.0.1:$(cat "$work/tls.port")"
  # What AES-256-GCM alone costs on this machine at this moment (1000s of
  # bytes per CPU-second): the floor under what HTTPS adds, and a measure of
  # how busy the host is, since it moves with the host's load.
  aes=$(openssl speed -seconds 1 -bytes 16384 -evp aes-256-gcm 2>/dev/null | awk '/^AES-256-GCM/ {sub("k", "", $2); print $2}')
  echo "$line $wall $cpu $peak_kib ${aes:-0} $(cut -d' ' -f1 /proc/loadavg)" >>"$work/rounds"
done
sha_cpu=$( { /usr/bin/env time -f "%U %S" openssl dgst -sha256 "$work/alerts.json" >/dev/null; } 2>&1 | awk '{print $1 + $2}')

python3 - "$bytes" "$sha_cpu" "$work/rounds" "$work/alerts.json" <<'PY'
import statistics, sys
b = int(sys.argv[1])
sha = float(sys.argv[2])
rows = [list(map(float, l.split())) for l in open(sys.argv[3]) if l.strip()]
gib = b / 2**30
# Each line travels as a JSON string: quotes and backslashes gain an escape,
# and the line feed gives way to two quotes and a comma.
data = open(sys.argv[4], "rb").read()
body_ratio = (b + data.count(b'"') + data.count(b"\\") + 2 * data.count(b"\n")) / b
def aes_floor(rate_k):  # CPU-s per GiB of alert lines to encrypt their bodies
    return body_ratio * 2**30 / (rate_k * 1000) if rate_k > 0 else float("nan")
if len(rows) > 1:
    print(f"{'round':<6} {'http s':>7} {'CPU-s/GiB':>10} {'https s':>8} {'CPU-s/GiB':>10} {'wall x':>7} {'+CPU-s/GiB':>11} {'AES floor':>10} {'load':>5}")
    for i, (pw, pc, _, tw, tc, _, aes, load) in enumerate(rows, 1):
        print(f"{i:<6} {pw:>7.2f} {pc/gib:>10.2f} {tw:>8.2f} {tc/gib:>10.2f} {tw/pw:>6.2f}x {(tc-pc)/gib:>+11.2f} {aes_floor(aes):>10.2f} {load:>5.2f}")
    print(f"medians of {len(rows)} rounds:")
pw, pc, pp, tw, tc, tp, aes, load = (statistics.median(col) for col in zip(*rows))
# Paired within a round, which shared the same load.
added = statistics.median(r[4] - r[1] for r in rows)
over_floor = statistics.median((r[4] - r[1]) / gib - aes_floor(r[6]) for r in rows)
print(f"shipped {b/1e6:.0f} MB in {pw:.2f} s: {b/1e6/pw:.1f} MB/s")
print(f"agent CPU: {pc:.2f} s = {pc/gib:.2f} CPU-s/GiB; sha256 floor {sha/gib:.2f} CPU-s/GiB; ratio {pc/max(sha,1e-9):.2f}x (target <= 3x)")
print(f"syslog-ng 3.38 reference: 10.5 CPU-s/GiB, 110 MB/s -> agent is {10.5/(pc/gib):.1f}x less CPU, {b/1e6/pw/110:.1f}x the rate")
print(f"agent peak RSS while shipping: {pp/1024:.1f} MiB (target <= 24 MiB)")
print()
print(f"{'server':<8} {'wall s':>8} {'MB/s':>8} {'agent CPU s':>12} {'CPU-s/GiB':>10} {'peak RSS MiB':>13}")
for name, w, c, p in (("http", pw, pc, pp), ("https", tw, tc, tp)):
    print(f"{name:<8} {w:>8.2f} {b/1e6/w:>8.1f} {c:>12.2f} {c/gib:>10.2f} {p/1024:>13.1f}")
print(f"https/http wall time: {tw/pw:.2f}x (target <= 2x)")
print(f"https CPU over http: {added/gib:+.2f} CPU-s/GiB (target <= +0.5)")
print(f"  of which AES-256-GCM alone (openssl speed, same rounds; bodies are {body_ratio:.2f}x the lines): "
      f"{aes_floor(aes):.2f} CPU-s/GiB at {aes/1e6:.2f} GB/s; the rest, TLS records and their copy: {over_floor:+.2f}")
print(f"load average: {load:.2f} on {__import__('os').cpu_count()} CPUs")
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
