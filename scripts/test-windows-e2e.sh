#!/usr/bin/env bash
# test-windows-e2e.sh [LINUX_BUILD] [WINDOWS_BUILD]: the Windows program under
# Wine against the reference central server (the Linux build) on 127.0.0.1.
# One --once run must enroll, ship the lines of an alert file whose name is not
# ASCII, leave keys.json and state.json in C:\ProgramData\DiviDAZ, and report a
# round of approved commands as simulations; with --enforce it must quarantine a
# real file and run a remediation; it must refuse a TLS server no trusted root
# vouches for; in relay mode it must carry another agent's traffic to the
# server; `-h` must print the same bytes as the Linux build. Exits non-zero on
# the first check that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
linux=${1:-build}
win=${2:-build-win}
central=$linux/nydo-central
exe=$win/diriver-edivu.exe
for f in "$central" "$linux/diriver-edivu" "$exe"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "missing $f: build both programs first" >&2; exit 1; }
done

source scripts/wine-env.sh

source scripts/work-dir.sh de-win-e2e
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

# A fresh state folder: the run must create it.
statedir=$WINEPREFIX/drive_c/ProgramData/DiviDAZ
rm -rf "$statedir"

token=nydo_wine_e2e_0123456789
start_central "$token"

# The commands an analyst approved, for every agent; queued before the agent starts.
cat >"$work/queue/approved.json" <<'JSON'
[{"agent_id":"*","action":"kill_process","params":{"pid":4321}},
 {"agent_id":"*","action":"isolate_host"},
 {"agent_id":"*","action":"quarantine_file","params":{"path":"C:\\Users\\Public\\fatura-ção.exe"}},
 {"agent_id":"*","action":"remediate","params":{"shell":"cmd","command":"ipconfig /flushdns"}}]
JSON
for _ in $(seq 50); do grep -q "command(s) queued" "$work/central.log" && break; sleep 0.2; done
grep -q "4 command(s) queued" "$work/central.log" || fail "the server did not queue the commands"

# The sensor's file: a name with accents and CJK characters, lines with both.
alerts="$work/sensor/alertas-máquina-日本.json"
for i in 1 2 3 4 5; do
  printf '{"seq":%d,"rule":{"level":12,"description":"força bruta %d 攻撃"},"pad":"%s"}\n' \
    "$i" "$i" "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" >>"$alerts"
done
winpath() { winepath -w "$1" 2>/dev/null; }
pattern="$(winpath "$work/sensor")\\alertas-*.json"
cat >"$work/config.json" <<JSON
{"server":"http://127.0.0.1:$port","interval":1,
 "sources":[{"vendor":"wazuh","path":$(printf '%s' "$pattern" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))'),"token":"$token","start":"begin"}]}
JSON

echo "== running $exe --once under Wine"
status=0
wine "$exe" --config "$(winpath "$work/config.json")" --once >"$work/agent.log" 2>&1 || status=$?
sed 's/^/   | /' "$work/agent.log"
[ $status = 0 ] || fail "the agent exited with status $status"

# keys.json: an issued key, in the default state folder.
[ -s "$statedir/keys.json" ] || fail "no keys.json in $statedir"
python3 - "$statedir/keys.json" <<'PY' || fail "keys.json holds no key"
import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
def strings(v):
    if isinstance(v, dict):
        for x in v.values(): yield from strings(x)
    elif isinstance(v, list):
        for x in v: yield from strings(x)
    elif isinstance(v, str):
        yield v
assert any(len(s) >= 16 for s in strings(doc)), doc
PY
pass "keys.json in C:\\ProgramData\\DiviDAZ"

# state.json: the file's offset at its full size, under its Windows name.
[ -s "$statedir/state.json" ] || fail "no state.json in $statedir"
python3 - "$statedir/state.json" "$(winpath "$alerts")" "$(stat -c %s "$alerts")" <<'PY' ||
import json, sys
state = json.load(open(sys.argv[1], encoding="utf-8"))
offsets = [rec.get("off") for files in state.values() for name, rec in files.items()
           if name == sys.argv[2]]
assert offsets == [int(sys.argv[3])], (state, sys.argv[2])
PY
  fail "state.json does not hold the alert file at its full size"
pass "state.json records the non-ASCII file at its full size"

# The server stored every line, byte for byte.
sqlite3 "$work/central.db" "SELECT line FROM alerts ORDER BY id" >"$work/stored.txt"
cmp -s "$work/stored.txt" "$alerts" || { diff "$alerts" "$work/stored.txt" | head; fail "stored lines differ"; }
pass "the server stored all $(wc -l <"$alerts") lines"

# A simulated command round: every command reported, ok, as a simulation.
reports=$(sqlite3 "$work/central.db" "SELECT count(*) FROM reports WHERE ok=1 AND result LIKE 'SIMULAÇÃO%'")
[ "$reports" = 4 ] || { sqlite3 "$work/central.db" "SELECT * FROM reports"; fail "expected 4 simulated reports, got $reports"; }
grep -q "taskkill /PID 4321 /F /T" "$work/agent.log" || fail "the log does not show the simulated taskkill"
grep -q "SIMULAÇÃO" "$work/agent.log" || fail "the log's Portuguese text is not UTF-8"
grep -qF 'C:\ProgramData\DiviDAZ\quarantine\' "$work/agent.log" || fail "quarantine not under the state folder"
pass "4 simulated commands reported"

# An enforced round: a real quarantine (a file with a non-ASCII name moved into
# the state folder and made read-only) and a real remediation through cmd.
victim="$work/sensor/fatura-ção.exe"
printf 'MZ not really a program\n' >"$victim"
python3 - "$(winpath "$victim")" >"$work/queue/enforced.json" <<'PY'
import json, sys
print(json.dumps([
    {"agent_id": "*", "action": "quarantine_file", "params": {"path": sys.argv[1]}},
    {"agent_id": "*", "action": "remediate",
     "params": {"shell": "cmd", "command": "echo remediado& exit /b 0"}}]))
PY
for _ in $(seq 50); do grep -q "enforced.json: 2 command(s) queued" "$work/central.log" && break; sleep 0.2; done
status=0
wine "$exe" --config "$(winpath "$work/config.json")" --once --enforce >"$work/enforced.log" 2>&1 || status=$?
sed 's/^/   | /' "$work/enforced.log"
[ $status = 0 ] || fail "the enforced run exited with status $status"
[ ! -e "$victim" ] || fail "the quarantined file is still in place"
moved=$(find "$statedir/quarantine" -name '*-fatura-ção.exe' | head -1)
[ -n "$moved" ] || fail "no quarantined file under C:\\ProgramData\\DiviDAZ\\quarantine"
# Wine keeps the read-only attribute as a file without write permission.
mode=$(stat -c %a "$moved")
(( (8#$mode & 0222) == 0 )) || fail "the quarantined file is not read-only (mode $mode)"
[ "$(cat "$moved")" = "MZ not really a program" ] || fail "the quarantined file's content changed"
ok=$(sqlite3 "$work/central.db" "SELECT count(*) FROM reports WHERE ok=1 AND (result LIKE 'arquivo em quarentena: C:\ProgramData\DiviDAZ\quarantine\%-fatura-ção.exe' OR result LIKE 'ok — remediado%')")
[ "$ok" = 2 ] || { sqlite3 "$work/central.db" "SELECT * FROM reports"; fail "expected 2 enforced reports, got $ok"; }
pass "an enforced quarantine and remediation ran for real"

# TLS: a server whose certificate no root in the system store vouches for is
# refused; with --insecure the same upload goes through.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
  -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null
"$central" --listen 127.0.0.1:0 --ready-file "$work/tls-port" --db "$work/tls.db" \
  --token "$token" --tls-cert "$work/tls.crt" --tls-key "$work/tls.key" >"$work/tls-central.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/tls-port" ] && break; sleep 0.1; done
tls_run() { # log extra-options...: the number of lines the TLS server then holds
  local log=$1; shift
  wine "$exe" --server "https://127.0.0.1:$(cat "$work/tls-port")" --token "$token" --vendor wazuh \
    --path "$pattern" --state "$(winpath "$work")\\tls-state" --once "$@" >"$work/$log" 2>&1 || true
  sqlite3 "$work/tls.db" "SELECT count(*) FROM alerts" 2>/dev/null || echo 0
}
[ "$(tls_run tls-refused.log)" = 0 ] || fail "a server with an untrusted certificate was accepted"
grep -qi "certificate" "$work/tls-refused.log" ||
  { cat "$work/tls-refused.log"; fail "the refusal does not name the certificate check"; }
[ "$(tls_run tls-insecure.log --insecure)" = 5 ] ||
  { cat "$work/tls-insecure.log"; fail "no upload over TLS with --insecure"; }
pass "TLS: an untrusted server refused, the same one accepted with --insecure"

# The site relay under Wine: the Linux agent ships through it to the server.
rport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
wine "$exe" --relay --listen "127.0.0.1:$rport" --server "http://127.0.0.1:$port" >"$work/relay.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$rport") 2>/dev/null && break
  sleep 0.1
done
mkdir -p "$work/linux-sensor" "$work/linux-state"
for i in 1 2 3; do
  printf '{"via":"relay","seq":%d,"pad":"%s"}\n' "$i" "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy" \
    >>"$work/linux-sensor/relayed.json"
done
"$linux/diriver-edivu" --server "http://127.0.0.1:$rport" --token "$token" --vendor wazuh \
  --path "$work/linux-sensor/*.json" --state "$work/linux-state" --once >"$work/linux-agent.log" 2>&1 ||
  { cat "$work/linux-agent.log" "$work/relay.log"; fail "the Linux agent failed through the Windows relay"; }
relayed=$(sqlite3 "$work/central.db" "SELECT count(*) FROM alerts WHERE line LIKE '{\"via\":\"relay\"%'")
[ "$relayed" = 3 ] || { cat "$work/linux-agent.log" "$work/relay.log"; fail "expected 3 lines through the relay, got $relayed"; }
pass "the Windows relay carried a Linux agent's enrollment and lines"

# The option listing, byte for byte. Wine hands the program its Windows path
# as the program name, which the listing shows; the Linux build is given the same.
cp "$exe" "$work/diriver-edivu.exe"
name=$(winpath "$work/diriver-edivu.exe")
lst=0; (exec -a "$name" "$linux/diriver-edivu" -h >"$work/linux.out" 2>"$work/linux.err") || lst=$?
wst=0; wine "$work/diriver-edivu.exe" -h >"$work/win.out" 2>"$work/win.err" || wst=$?
[ $lst = $wst ] || fail "-h exit status: Linux $lst, Windows $wst"
cmp "$work/linux.out" "$work/win.out" || fail "-h standard output differs"
cmp "$work/linux.err" "$work/win.err" || { diff "$work/linux.err" "$work/win.err" | head; fail "-h listing differs"; }
pass "-h prints the same listing as the Linux build (status $lst)"
echo "Windows end-to-end run passed"
