#!/usr/bin/env bash
# Console page sizes with hostile amounts of data.
#
#   bench/console/run.sh [NYDO_CENTRAL]     (default build/nydo-central)
#
# Starts the server with its console, enrolls one agent, uploads one 63 MiB
# alert line, then one 3.3 MB health object (50,000 sources), and prints for
# /alerts and /agents the page size, the time to answer and the server's
# resident memory (VmRSS) before and after the page and its peak so far; and how many
# source_health rows the health upload made; then the same for /commands
# after a report with a 1 MiB result. Run it with an older build to compare.
set -euo pipefail
cd "$(dirname "$0")/../.."
central=${1:-build/nydo-central}
[ -x "$central" ] || scripts/build.sh build
work=$(mktemp -d /tmp/de-console.XXXXXX)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
echo "console-bench-token" >"$work/console-token"
"$central" --listen 127.0.0.1:0 --db "$work/central.db" --token nydo_demo \
  --console 127.0.0.1:0 --console-token-file "$work/console-token" \
  --ready-file "$work/ready" >"$work/log" 2>&1 &
pid=$!
for _ in $(seq 100); do [ -f "$work/ready" ] && [ "$(wc -l <"$work/ready")" -ge 2 ] && break; sleep 0.1; done
python3 - "$work" "$pid" <<'PY'
import hashlib, hmac, json, sqlite3, sys, time, urllib.request
work, pid = sys.argv[1], sys.argv[2]
api, console = [int(x) for x in open(work + "/ready").read().split()]

def rss(field="VmRSS:"):
    for l in open("/proc/%s/status" % pid):
        if l.startswith(field):
            return int(l.split()[1]) / 1024
    return 0

def post(path, body, headers):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (api, path), body, headers)
    with urllib.request.urlopen(req, timeout=300) as r:
        return r.read()

key = json.loads(post("/api/agent/enroll", json.dumps({"agent_id": "win-bench", "host": "h"}).encode(),
                      {"Authorization": "Bearer nydo_demo", "Content-Type": "application/json"}))
n = [0]
def signed(path, body):
    n[0] += 1
    ts, nonce = str(int(time.time())), "bench-%d-%d" % (n[0], time.time_ns())
    sig = hmac.new(key["secret"].encode(), ("%s\n%s\n%s\n%s" % (ts, nonce, path, hashlib.sha256(body).hexdigest())).encode(), hashlib.sha256).hexdigest()
    return post(path, body, {"X-Nydo-Key": key["key_id"], "X-Nydo-Ts": ts, "X-Nydo-Nonce": nonce,
                             "X-Nydo-Sig": sig, "Content-Type": "application/json"})

def page(path):
    before, t = rss(), time.time()
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (console, path),
                                 headers={"Authorization": "Bearer console-bench-token"})
    with urllib.request.urlopen(req, timeout=300) as r:
        size = len(r.read())
    took = time.time() - t
    print("%-8s %12d bytes  %6.2f s  VmRSS %6.1f -> %6.1f MiB, peak so far %6.1f MiB" %
          (path, size, took, before, rss(), rss("VmHWM:")))

line = '{"rule":"' + "x" * (63 * 1024 * 1024) + '"}'
print("ingest of a 63 MiB line:", signed("/api/ingest", json.dumps({"lines": [line], "vendor": "rustinel"}).encode()).decode())
page("/alerts")
sources = [{"behind_bytes": 0, "files": 1, "path": "C:/sensor/%d.log" % i, "vendor": "rustinel"} for i in range(50000)]
health = json.dumps({"health": {"agent": {"interval": 5, "rss_bytes": 0, "started": 1}, "clock": int(time.time()),
                                "sources": sources}, "lines": None, "vendor": "rustinel"}, separators=(",", ":")).encode()
print("ingest of a %.1f MB health upload:" % (len(health) / 1e6), signed("/api/ingest", health).decode())
rows = sqlite3.connect(work + "/central.db").execute("SELECT count(*) FROM source_health").fetchone()[0]
print("source_health rows:", rows)
page("/agents")
post("/admin/commands", b'{"agent_id":"win-bench","action":"isolate_host"}', {"Content-Type": "application/json",
                                                                                     "Authorization": "Bearer console-bench-token"})
cmd = json.loads(signed("/api/agent/commands", b'{"agent_id":"win-bench"}'))["commands"][0]["id"]
signed("/api/agent/commands/report", json.dumps({"agent_id": "win-bench", "results": [
    {"id": cmd, "ok": True, "result": "r" * (1 << 20)}]}).encode())
print("report with a 1 MiB result stored")
page("/commands")
PY
