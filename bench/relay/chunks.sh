#!/usr/bin/env bash
# What a chunked request body costs the relay by its chunk count: the same
# 500,000-byte payload posted to /api/ingest once in 1-byte chunks (3 MB on
# the wire) and once in 16 KiB chunks, both sent in 60 KB writes, through
# each relay binary given, in front of a stand-in central server on
# 127.0.0.1 that counts its reads. Per shape: the relay's CPU time (user +
# system, from /proc, summed over its threads, over the request), the central server's reads and the
# TCP segments it received; then the ratio of the 1-byte shape to the 16 KiB
# one. Medians of REPS runs (default 3). Bytes cost what they cost in both
# shapes, so the ratios show what the chunk count adds.
# Usage: bench/relay/chunks.sh [relay-binary...]
set -euo pipefail
cd "$(dirname "$0")/../.."

bins=("$@")
if ((${#bins[@]} == 0)); then
  scripts/build.sh build-bench -DDE_TESTS=OFF -DDE_BENCH=OFF >/dev/null
  bins=(build-bench/diriver-edivu)
fi
REPS=${REPS:-3}

exec python3 - "$REPS" "${bins[@]}" <<'PY'
import os, socket, statistics, struct, subprocess, sys, threading, time

reps = int(sys.argv[1])
bins = sys.argv[2:]
PAYLOAD = 500_000

def cpu_seconds(pid):
    # Time on a CPU, summed over the relay's threads, in nanoseconds: finer
    # than the clock ticks of /proc/PID/stat, which a 16 KiB shape stays under.
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9

def segs_in(sock):
    # struct tcp_info: tcpi_segs_in follows the fixed part read here.
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
    return struct.unpack_from("I", info, 136)[0] if len(info) >= 140 else -1

class central:
    """Answers every request 200 once its body is in; counts reads."""
    def __init__(self):
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(16)
        self.port = self.ls.getsockname()[1]
        self.reads = 0
        self.segs = 0
        self.done = threading.Event()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            c, _ = self.ls.accept()
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        buf = b""
        while True:
            start_segs = segs_in(c)
            # The head, then a chunked body read to its last chunk.
            while b"\r\n\r\n" not in buf:
                d = c.recv(65536)
                if not d:
                    return
                self.reads += 1
                buf += d
            head, _, rest = buf.partition(b"\r\n\r\n")
            body = bytearray(rest)
            # Enough to spot the end: the last chunk; not a full parse.
            while not body.endswith(b"\r\n0\r\n\r\n") and body != b"0\r\n\r\n":
                d = c.recv(65536)
                if not d:
                    return
                self.reads += 1
                body += d
            self.segs += segs_in(c) - start_segs
            buf = b""
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            self.done.set()

def wire(chunk):
    out = bytearray()
    for at in range(0, PAYLOAD, chunk):
        piece = b"a" * min(chunk, PAYLOAD - at)
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return bytes(out + b"0\r\n\r\n")

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def post(port, body):
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"POST /api/ingest HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: chunked\r\n\r\n")
    for at in range(0, len(body), 60000):
        c.sendall(body[at:at + 60000])
    got = b""
    while b"\r\n\r\nok" not in got:
        d = c.recv(4096)
        if not d:
            break
        got += d
    c.close()
    return got.startswith(b"HTTP/1.1 200")

shapes = [("1-byte chunks", wire(1)), ("16 KiB chunks", wire(16384))]
print(f"== one {PAYLOAD}-byte chunked POST through the relay, 60 KB writes, medians of {reps}")
for b in bins:
    up = central()
    port = free_port()
    env = dict(os.environ, DIRIVER_EDIVU_RELAY_MAX_REQUESTS="0", DIRIVER_EDIVU_RELAY_MAX_AGE="0")
    relay = subprocess.Popen([b, "--relay", "--listen", f"127.0.0.1:{port}", "--server",
                              f"http://127.0.0.1:{up.port}"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=env)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port)).close(); break
            except OSError:
                time.sleep(0.05)
        results = {}
        for name, body in shapes:
            cpu, reads, segs = [], [], []
            for _ in range(reps):
                r0, s0, c0 = up.reads, up.segs, cpu_seconds(relay.pid)
                if not post(port, body):
                    sys.exit(f"{b}: {name}: no 200")
                cpu.append(cpu_seconds(relay.pid) - c0)
                reads.append(up.reads - r0)
                segs.append(up.segs - s0)
            results[name] = (statistics.median(cpu), statistics.median(reads), statistics.median(segs))
            print(f"{b}: {name:14} wire {len(body):>9} B  relay CPU {results[name][0]*1000:8.1f} ms"
                  f"  central reads {results[name][1]:>8.0f}  segments {results[name][2]:>8.0f}")
        (c1, r1, s1), (c2, r2, s2) = results["1-byte chunks"], results["16 KiB chunks"]
        print(f"{b}: 1-byte : 16 KiB   CPU {c1 / max(c2, 1e-9):.1f} : 1,"
              f" reads {r1 / max(r2, 1):.1f} : 1, segments {s1 / max(s2, 1):.1f} : 1")
    finally:
        relay.terminate()
        relay.wait()
PY
