#!/usr/bin/env bash
# What strangers can make the reference server hold.
#
#   bench/central/run.sh [NYDO_CENTRAL] [CONNECTIONS] [MiB]   (defaults build/nydo-central, 6, 64)
#
# Starts the server on a fresh database and prints its resident memory
# (VmRSS) at rest, then the peak (VmHWM) while CONNECTIONS clients at once
# each send a body of MiB MiB:
#   1. with no authentication at all;
#   2. with the headers of a real key and a fresh time stamp but a wrong
#      signature (the most a stranger who learnt a key id can do);
# and after each round whether the server still answers /health.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${1:-build/nydo-central}
conns=${2:-6}
mib=${3:-64}
[ -x "$bin" ] || scripts/build.sh build
work=$(mktemp -d /tmp/de-central-mem.XXXXXX)
pid=
cleanup() { [ -n "$pid" ] && { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; } || true; rm -rf "$work"; }
trap cleanup EXIT
"$bin" --listen 127.0.0.1:0 --db "$work/central.db" --token nydo_bench \
  --ready-file "$work/ready" >"$work/log" 2>&1 &
pid=$!
for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
port=$(head -1 "$work/ready")
python3 - "$pid" "$port" "$conns" "$mib" <<'PY'
import hashlib, json, socket, sys, threading, time
pid, port, conns, mib = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

def status(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field):
            return int(line.split()[1]) / 1024
    return -1.0

def request(path, headers, body):
    s = socket.create_connection(("127.0.0.1", port))
    head = f"POST {path} HTTP/1.1\r\nHost: b\r\nConnection: close\r\nContent-Length: {len(body)}\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
    s.sendall(head.encode() + body)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return int(data.split(b" ", 2)[1]) if data else 0, data.split(b"\r\n\r\n", 1)[-1]

code, body = request("/api/agent/enroll", {"Authorization": "Bearer nydo_bench"},
                     b'{"agent_id":"bench-1","host":"bench"}')
key = json.loads(body)["key_id"] if code == 200 else "k_unknown"

def flood(headers):
    size = mib << 20
    chunk = b"[" * (1 << 20)
    def one():
        try:
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(f"POST /api/ingest HTTP/1.1\r\nHost: b\r\nContent-Length: {size}\r\n".encode()
                      + "".join(f"{k}: {v}\r\n" for k, v in headers.items()).encode() + b"\r\n")
            for _ in range(mib):
                s.sendall(chunk)
            s.settimeout(10)
            s.recv(100)
            s.close()
        except OSError:
            pass  # the server may stop reading a refused body and close
    threads = [threading.Thread(target=one) for _ in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

print(f"server at rest: VmRSS {status('VmRSS:'):.1f} MiB")
t = time.time()
flood({})
print(f"{conns} x {mib} MiB, no authentication: peak VmHWM {status('VmHWM:'):.1f} MiB "
      f"({time.time() - t:.1f} s); health {request('/health', {}, b'')[0]}")
ts = str(int(time.time()))
flood({"X-Nydo-Key": key, "X-Nydo-Ts": ts, "X-Nydo-Nonce": "benchnonce" + ts,
       "X-Nydo-Sig": "0" * 64})
print(f"{conns} x {mib} MiB, real key id, wrong signature: peak VmHWM {status('VmHWM:'):.1f} MiB; "
      f"health {request('/health', {}, b'')[0]}; now VmRSS {status('VmRSS:'):.1f} MiB")
PY
