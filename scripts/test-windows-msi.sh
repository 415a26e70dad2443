#!/usr/bin/env bash
# test-windows-msi.sh [LINUX_BUILD] [WINDOWS_BUILD]: the MSI under Wine, as an
# administrator deploys it, against the reference central server (the Linux
# build) on 127.0.0.1:
#   1. a silent install without properties refused; one with them: programs in Program Files, the
#      service running, the agent enrolled and shipping an alert file, its
#      lines in logs\agent.log, the token in no installation log;
#   2. the agent ended from outside: the service starts it again and says so;
#   3. an upgrade to a rebuilt MSI of a higher version, without properties:
#      the same configuration and key, no new enrollment; a downgrade refused;
#   3b. settings given alone over the installed package (ENFORCE=1, then
#      RELAY=1 with LISTEN): each in the kept files, the service running with it;
#   4. an uninstall: service and programs gone, the state folder kept;
#   5. a relay install carrying a Linux agent's lines to the server, removed.
# Each step's time is printed. Exits non-zero on the first check that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
linux=${1:-build}
win=${2:-build-win}
central=$linux/nydo-central
version=$(cat "$win/package-version.txt")
msi=$win/diriver-edivu-$version.msi
for f in "$central" "$linux/diriver-edivu" "$msi"; do
  [ -f "$f" ] || { echo "missing $f: build both programs and the MSI first" >&2; exit 1; }
done

# A prefix of its own: the service starts automatically whenever Wine's
# server boots the prefix, which the other Windows tests must not see. It is
# kept between runs (a new prefix keeps Wine's service database locked for
# about 40 s while it settles) and proven each time, its service manager
# included; what a failed run left is removed first.
cache=${DE_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/diriver-edivu}
export WINEPREFIX=$cache/wine-prefix-msi
programs="$WINEPREFIX/drive_c/Program Files/DiviDAZ"
statedir="$WINEPREFIX/drive_c/ProgramData/DiviDAZ"
logfile="$statedir/logs/agent.log"
t_step=$SECONDS
timed() { echo "== $1: $((SECONDS - t_step)) s"; t_step=$SECONDS; }
wine_prefix_needs=services
source scripts/wine-env.sh
# Kept up for the whole run (the service would start again at each boot).
wineserver -p </dev/null >/dev/null 2>&1 || true
installed_products() { # the product codes of every installed diriver-edivu
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null </dev/null |
    tr -d '\r' | awk '/^HKEY/ {key=$0; sub(/.*\\/, "", key)} /DisplayName/ && / diriver-edivu$/ {print key}'
}
for code in $(installed_products); do
  echo "removing $code, left by an earlier run"
  wine msiexec /x "$code" /qn </dev/null || true
done
rm -rf "$statedir"
timed "Wine prefix ready"

# The service and the agent it runs belong to this prefix's server.
stop_first() { wineserver -k </dev/null >/dev/null 2>&1 || true; }
source scripts/work-dir.sh de-win-msi
fail() {
  echo "FAIL: $*" >&2
  if [ -f "$logfile" ]; then echo "--- logs\\agent.log:" >&2; tail -30 "$logfile" >&2; fi
  exit 1
}
pass() { echo "ok: $*"; }
winpath() { winepath -w "$1" 2>/dev/null; }
# Polls a condition (a shell command) every 0.5 s for up to N seconds.
waitfor() {
  local secs=$1; shift
  for _ in $(seq $((secs * 2))); do
    if eval "$@"; then return 0; fi
    sleep 0.5
  done
  eval "$@"
}
sql() { sqlite3 "$work/central.db" "$1"; }

service_state() { wine sc query diriver-edivu 2>/dev/null | tr -d '\r' | awk '/STATE/ {print $4}'; }

token=nydo_msi_$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
start_central "$token"
alerts="$work/sensor/alerts-1.json"
# Longer than the 256 bytes of the head the agent recognises a file by, so
# that lines appended later are read as appended, not as a new file.
pad=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
for i in 1 2 3; do printf '{"seq":%d,"rule":{"description":"instalação %d"},"pad":"%s"}\n' "$i" "$i" "$pad" >>"$alerts"; done
pattern="$(winpath "$work/sensor")\\alerts-*.json"

# --- 1. install: refused without what an agent needs, then with it
rc=0
wine msiexec /i "$(winpath "$msi")" /qn /l*v "$(winpath "$work/refused.log")" </dev/null || rc=$?
[ $rc != 0 ] || fail "an installation without SERVER, TOKEN and ALERTPATH was accepted"
[ -z "$(service_state)" ] || fail "the refused installation left the service registered"
[ ! -e "$programs/diriver-edivu.exe" ] || fail "the refused installation left its programs"
python3 - "$work/refused.log" <<'PY' || fail "the refused installation's log does not say what is missing"
import sys
raw = open(sys.argv[1], "rb").read()
text = raw.decode("utf-16-le", "replace") if raw[:2] == b"\xff\xfe" else raw.decode("utf-8", "replace")
assert "nothing to configure: give SERVER, TOKEN and ALERTPATH" in text
PY
pass "an installation without properties refused (exit $rc), saying what is missing, nothing left behind"
timed "install without properties refused"

# No text that came from outside in any form: the token in ASCII or UTF-16.
no_token() { # what file...
  local what=$1; shift
  python3 - "$token" "$@" <<'PY' || fail "the token is in $what"
import sys
token = sys.argv[1]
for path in sys.argv[2:]:
    raw = open(path, "rb").read()
    for enc in ("ascii", "utf-16-le"):
        assert token.encode(enc) not in raw, path + ": token as " + enc
PY
}
log_says() { # log text: the installation log holds the text
  python3 - "$1" "$2" <<'PY'
import sys
raw = open(sys.argv[1], "rb").read()
text = raw.decode("utf-16-le", "replace") if raw[:2] == b"\xff\xfe" else raw.decode("utf-8", "replace")
sys.exit(0 if sys.argv[2] in text else 1)
PY
}
# Properties an attacker or a careless administrator might give: each install
# fails, says why, writes nothing and never prints the token. A line feed
# would have added a name of its own (enforcement on, the state elsewhere);
# a [Property] in a logged text would have printed the action's data.
elsewhere="$WINEPREFIX/drive_c/elsewhere"
rm -rf "$elsewhere"
nl=$'\n'
refused_cases=(
  "VENDOR holds a line break|VENDOR=rustinel${nl}enforce=1${nl}state=C:\elsewhere"
  "LISTEN holds a line break|LISTEN=:1${nl}enforce=1${nl}state=C:\elsewhere"
  "START must be begin or end|START=sideways"
  "SERVER must be an http:// or https:// URL, not \"ftp://[CustomActionData]/[ProductCode]\"|SERVER=ftp://[CustomActionData]/[ProductCode]"
  "SERVER must be an http:// or https:// URL, not \"ftp://de:xxxxx@127.0.0.1\"|SERVER=ftp://de:s3cret@127.0.0.1"
  "an agent needs SERVER, TOKEN and ALERTPATH together; missing: TOKEN|TOKEN="
)
n=0
for c in "${refused_cases[@]}"; do
  says=${c%%|*} prop=${c#*|} n=$((n + 1))
  args=()
  for a in SERVER="http://127.0.0.1:$port" TOKEN="$token" ALERTPATH="$pattern"; do
    [ "${a%%=*}" = "${prop%%=*}" ] || args+=("$a")
  done
  args+=("$prop")
  rc=0
  wine msiexec /i "$(winpath "$msi")" /qn /l*v "$(winpath "$work/refused-$n.log")" "${args[@]}" </dev/null || rc=$?
  [ $rc != 0 ] || fail "an installation with ${prop%%=*} ${prop#*=} was accepted"
  log_says "$work/refused-$n.log" "diriver-edivu: $says" || fail "the log of the install with ${prop%%=*} does not say: $says"
  # Wine lists every property at the end of its log, MsiHiddenProperties or
  # not, and a failed installation never reaches the actions that empty the
  # token and the deferred action's data: that listing is left out (Windows
  # hides them; see the README's check list).
  python3 - "$work/refused-$n.log" "$work/refused-$n.shown" <<'PY'
import sys
raw = open(sys.argv[1], "rb").read()
text = raw.decode("utf-16-le", "replace") if raw[:2] == b"\xff\xfe" else raw.decode("utf-8", "replace")
end = text.find("\nProperty(S): ")
assert end > 0, "no property listing at the end of the log"
text = text[:end]
open(sys.argv[2], "w", encoding="utf-8").write(text)
PY
  no_token "the log of the refused install with ${prop%%=*}" "$work/refused-$n.shown"
  ! grep -q "s3cret" "$work/refused-$n.shown" || fail "a server's password is in the log of the refused install with ${prop%%=*}"
  [ ! -e "$statedir/agent.json" ] && [ ! -e "$statedir/service.conf" ] || fail "the refused install with ${prop%%=*} wrote the configuration"
  [ ! -e "$elsewhere" ] || fail "the refused install with ${prop%%=*} wrote into C:\\elsewhere"
  [ -z "$(service_state)" ] || fail "the refused install with ${prop%%=*} left the service registered"
done
pass "$n installations with injected, invalid or missing properties refused, each saying why, writing nothing, token and password in no log"
timed "installs with bad properties refused"
rc=0
wine msiexec /i "$(winpath "$msi")" /qn /l*v "$(winpath "$work/install.log")" \
  SERVER="http://127.0.0.1:$port" TOKEN="$token" ALERTPATH="$pattern" VENDOR=wazuh </dev/null || rc=$?
[ $rc = 0 ] || { cp "$work/install.log" /tmp/de-msi-install.log 2>/dev/null; fail "msiexec /i exited with $rc (log: /tmp/de-msi-install.log)"; }
timed "install (msiexec /i with SERVER, TOKEN, ALERTPATH, VENDOR)"
for f in diriver-edivu.exe diriver-edivu-service.exe; do
  [ -f "$programs/$f" ] || fail "no $f in C:\\Program Files\\DiviDAZ"
done
[ ! -e "$programs/diriver-edivu-setup.dll" ] || fail "the installer's action DLL was installed"
python3 - "$statedir/agent.json" "http://127.0.0.1:$port" "$token" "$(winpath "$work/sensor")\\alerts-*.json" <<'PY' ||
import json, sys
cfg = json.load(open(sys.argv[1], encoding="utf-8"))
src = cfg["sources"]
assert cfg["server"] == sys.argv[2] and cfg["enforce"] is False, cfg
assert len(src) == 1 and src[0]["token"] == sys.argv[3] and src[0]["path"] == sys.argv[4], cfg
assert src[0]["vendor"] == "wazuh" and src[0]["start"] == "begin", cfg
assert cfg["state"] == "C:\\ProgramData\\DiviDAZ", cfg
PY
  fail "agent.json does not hold the installation's properties"
[ "$(cat "$statedir/service.conf")" = "mode=agent" ] || fail "service.conf does not choose the agent"
pass "programs in C:\\Program Files\\DiviDAZ, agent.json and service.conf in C:\\ProgramData\\DiviDAZ"
# The log must show the settings step ran (so the search below means
# something) and must not hold the token in any encoding.
python3 - "$work/install.log" "$token" <<'PY' || fail "the installation log shows the token, or lacks the settings step"
import sys
raw = open(sys.argv[1], "rb").read()
token = sys.argv[2]
text = raw.decode("utf-16-le", "replace") if raw[:2] == b"\xff\xfe" else raw.decode("utf-8", "replace")
assert "diriver-edivu: agent configured" in text, "no settings step in the log"
for enc in ("ascii", "utf-16-le"):
    assert token.encode(enc) not in raw, "token in the log as " + enc
PY
pass "the installation log shows the settings step and not the token"

waitfor 30 '[ "$(service_state)" = RUNNING ]' || fail "the service is not running: $(wine sc query diriver-edivu 2>&1)"
pass "service diriver-edivu RUNNING"
waitfor 60 '[ "$(sql "SELECT count(*) FROM alerts")" = 3 ]' || fail "the server holds $(sql "SELECT count(*) FROM alerts") of 3 lines"
[ "$(sql "SELECT count(*) FROM keys")" = 1 ] || fail "expected one enrollment"
pass "the agent enrolled and shipped the alert file"
waitfor 10 'grep -q "Nydo EDR Agent" "$logfile"' || fail "no agent banner in logs\\agent.log"
grep -q "serviço: agente iniciado" "$logfile" || fail "no start line of the service in logs\\agent.log"
pass "the agent's lines are in C:\\ProgramData\\DiviDAZ\\logs\\agent.log"
# The token lives in agent.json only: not in the registry, the service's
# command line or the log.
wine reg export HKLM "$(winpath "$work/hklm.reg")" /y </dev/null >/dev/null 2>&1 || fail "reg export HKLM failed"
[ -s "$work/hklm.reg" ] || fail "the registry export is empty"
grep -qa "d.i.r.i.v.e.r.-.e.d.i.v.u\|diriver-edivu" "$work/hklm.reg" || fail "the registry export does not hold the service"
wine sc qc diriver-edivu </dev/null >"$work/sc-qc.txt" 2>&1 || true
image=$(wine reg query 'HKLM\System\CurrentControlSet\Services\diriver-edivu' /v ImagePath 2>/dev/null </dev/null | tr -d '\r' | grep ImagePath || true)
[ -n "$image" ] || fail "no ImagePath for the service"
printf '%s\n' "$image" >>"$work/sc-qc.txt"
grep -q "diriver-edivu-service.exe" "$work/sc-qc.txt" || fail "the service's image path is not the service host: $(cat "$work/sc-qc.txt")"
no_token "the registry, the service's image path or logs\\agent.log" "$work/hklm.reg" "$work/sc-qc.txt" "$logfile"
pass "the token is in no registry value, not in the service's image path, not in logs\\agent.log"
timed "service running, enrolled, lines shipped"

# The status command: its exit status answers for the service and the agent.
status_of() { # exe [words...]: runs "status", prints its exit status; the text goes to $work/status.txt
  local rc=0 exe=$1; shift
  wine "$exe" status "$@" </dev/null >"$work/status.txt" 2>"$work/status.err" || rc=$?
  echo "$rc"
}
# contact.json comes at the end of the agent's first cycle; until then the
# status rightly says the agent is not exchanging (5).
waitfor 30 '[ -f "$statedir/contact.json" ]' || fail "the agent wrote no contact.json"
rc=$(status_of "$programs/diriver-edivu-service.exe")
[ "$rc" = 0 ] || fail "status exited with $rc, not 0: $(cat "$work/status.txt" "$work/status.err")"
for says in "diriver-edivu: saudável (status 0)" "serviço: em execução desde " "modo: agente" \
  "servidor: http://127.0.0.1:$port" "alerta(s)"; do
  grep -qF "$says" "$work/status.txt" || fail "status does not say \"$says\": $(cat "$work/status.txt")"
done
no_token "the status output" "$work/status.txt"
rc=$(status_of "$programs/diriver-edivu-service.exe" --json)
[ "$rc" = 0 ] || fail "status --json exited with $rc, not 0: $(cat "$work/status.txt" "$work/status.err")"
python3 - "$work/status.txt" "$(sql "SELECT key_id FROM keys")" <<'PY' || fail "status --json: $(cat "$work/status.txt")"
import json, sys
s = json.load(open(sys.argv[1], encoding="utf-8"))
assert s["status"] == 0 and s["service"]["state"] == "running" and s["service"]["pid"] > 0, s
assert s["service"]["since"] > 0 and s["mode"] == "agent", s
assert [e["key_id"] for e in s["enrollments"]] == [sys.argv[2]], s["enrollments"]
files = s["sources"][0]["files"]
assert len(files) == 1 and files[0]["unsent"] == 0 and files[0]["offset"] == files[0]["size"] > 0, files
assert files[0]["last_upload_count"] == 3, files
PY
no_token "the status --json output" "$work/status.txt"
wine sc stop diriver-edivu </dev/null >/dev/null 2>&1 || fail "sc stop failed"
waitfor 30 '[ "$(service_state)" = STOPPED ]' || fail "the service did not stop"
rc=$(status_of "$programs/diriver-edivu-service.exe")
[ "$rc" = 4 ] || fail "status of the stopped service exited with $rc, not 4: $(cat "$work/status.txt")"
grep -q "serviço: parado" "$work/status.txt" || fail "status does not say the service is stopped"
wine sc start diriver-edivu </dev/null >/dev/null 2>&1 || fail "sc start failed"
waitfor 30 '[ "$(service_state)" = RUNNING ]' || fail "the service did not start again"
pass "status: 0 while running, in text and JSON, 4 once stopped"
timed "status"

# A second source whose token the server refuses, beside the one that ships:
# the other source and the command poll succeed, and the status still
# answers 5 naming it (vendor and glob, no token). The configuration is then
# put back and the status is 0 again.
status_refused_source() {
  local refused rpattern
  refused=nydo_refused_$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  mkdir -p "$work/refused-sensor"
  printf '{"seq":1,"rule":{"description":"recusada"}}\n' >"$work/refused-sensor/refused-1.json"
  rpattern="$(winpath "$work/refused-sensor")\\refused-*.json"
  cp "$statedir/agent.json" "$work/agent.json.one-source"
  python3 - "$statedir/agent.json" "$rpattern" "$refused" <<'PY' || fail "could not add a source to agent.json"
import json, sys
cfg = json.load(open(sys.argv[1], encoding="utf-8"))
cfg["sources"].append({"vendor": "rustinel", "path": sys.argv[2], "token": sys.argv[3], "start": "begin"})
json.dump(cfg, open(sys.argv[1], "w", encoding="utf-8"))
PY
  status_restart_service() {
    wine sc stop diriver-edivu </dev/null >/dev/null 2>&1 || fail "sc stop failed"
    waitfor 30 '[ "$(service_state)" = STOPPED ]' || fail "the service did not stop"
    wine sc start diriver-edivu </dev/null >/dev/null 2>&1 || fail "sc start failed"
    waitfor 30 '[ "$(service_state)" = RUNNING ]' || fail "the service did not start again"
  }
  status_restart_service
  waitfor 60 '[ "$(status_of "$programs/diriver-edivu-service.exe")" = 5 ] &&
    grep -qF "diriver-edivu: fonte falhando: rustinel $rpattern (" "$work/status.txt"' ||
    fail "status does not answer 5 naming the refused source: $(cat "$work/status.txt" "$work/status.err")"
  grep -qF "$refused" "$work/status.txt" && fail "the refused token is in the status output"
  no_token "the status output" "$work/status.txt"
  rc=$(status_of "$programs/diriver-edivu-service.exe" --json)
  [ "$rc" = 5 ] || fail "status --json of the refused source exited with $rc, not 5: $(cat "$work/status.txt")"
  python3 - "$work/status.txt" "$rpattern" "$refused" <<'PY' || fail "status --json does not name the refused source alone: $(cat "$work/status.txt")"
import json, sys
raw = open(sys.argv[1], "rb").read()
assert sys.argv[3].encode() not in raw, "the refused token is in the output"
s = json.loads(raw)
assert [(f["vendor"], f["path"]) for f in s["failing_sources"]] == [("rustinel", sys.argv[2])], s
assert [src["failing"] for src in s["sources"]] == [False, True], s["sources"]
assert sys.argv[2] in s["verdict"], s["verdict"]
PY
  no_token "the status --json output" "$work/status.txt"
  cp "$work/agent.json.one-source" "$statedir/agent.json"
  status_restart_service
  waitfor 60 '[ "$(status_of "$programs/diriver-edivu-service.exe")" = 0 ]' ||
    fail "status is not 0 again once the refused source is gone: $(cat "$work/status.txt")"
}
status_refused_source
pass "status: 5 naming a source whose token is refused beside one that ships, 0 once it is gone"
timed "status of a refused source"

# --- 2. the agent ended from outside
starts() { grep -c "serviço: agente iniciado" "$logfile" || true; }
before=$(starts)
wine taskkill /F /IM diriver-edivu.exe </dev/null >/dev/null 2>&1 || fail "taskkill found no agent"
waitfor 20 '[ "$(starts)" -gt "$before" ]' || fail "the service did not start the agent again"
grep -q "serviço: o agente terminou com status .*novo início em 1 s" "$logfile" ||
  fail "the log does not say why the agent was started again"
[ "$(service_state)" = RUNNING ] || fail "the service is not running after the agent was ended"
pass "agent ended by taskkill: started again, and the log says why"
# An agent that cannot start: its last words (on standard error) come before
# the service's line about its exit, and the service keeps trying.
cp "$statedir/agent.json" "$work/agent.json.good"
printf '{"server":' >"$statedir/agent.json"
wine taskkill /F /IM diriver-edivu.exe </dev/null >/dev/null 2>&1 || fail "taskkill found no agent"
waitfor 30 'grep -q "config JSON inválido" "$logfile"' || fail "the agent's last line is not in the log"
# The service writes its line about the exit only once the agent's output
# has ended: wait for it before looking at what comes right after.
waitfor 30 'grep -A1 "^config JSON inválido" "$logfile" | tail -1 | grep -q "serviço:"' ||
  fail "the service wrote no line after the agent's last one"
grep -A1 "^config JSON inválido" "$logfile" | tail -1 | grep -q "serviço: o agente terminou com status 2 " ||
  fail "the agent's last line is not right before the service's line about its exit"
cp "$work/agent.json.good" "$statedir/agent.json"
before=$(starts)
waitfor 30 '[ "$(starts)" -gt "$before" ]' || fail "the service stopped trying"
pass "an agent that failed at start: its last line kept before the exit status 2, started again"
timed "agent ended and started again"

# --- 3. upgrade without properties, then a downgrade
IFS=. read -r major minor patch <<<"$version"
next=$major.$minor.$((patch + 1))
scripts/build-msi.sh "$win" "$next" "$work/diriver-edivu-$next.msi" >/dev/null
key_id() { python3 -c 'import json,sys; print(" ".join(sorted(v["key_id"] for v in json.load(open(sys.argv[1])).values())))' "$statedir/keys.json"; }
key_before=$(key_id)
cp "$statedir/agent.json" "$work/agent.json.before"
cp "$statedir/state.json" "$work/state.json.before"
rc=0
wine msiexec /i "$(winpath "$work/diriver-edivu-$next.msi")" /qn /l*v "$(winpath "$work/upgrade.log")" </dev/null || rc=$?
[ $rc = 0 ] || fail "the upgrade exited with $rc"
timed "upgrade to $next (msiexec /i, no properties)"
cmp -s "$statedir/agent.json" "$work/agent.json.before" || fail "the upgrade changed agent.json"
python3 - "$work/upgrade.log" <<'PY' || fail "the upgrade log does not say the configuration was kept"
import sys
raw = open(sys.argv[1], "rb").read()
text = raw.decode("utf-16-le", "replace") if raw[:2] == b"\xff\xfe" else raw.decode("utf-8", "replace")
assert "the configuration in" in text and "is kept" in text
PY
no_token "the upgrade log or logs\\agent.log" "$work/upgrade.log" "$logfile"
wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' >"$work/uninstall-keys.txt" || true
[ "$(grep -c "DisplayName.*diriver-edivu" "$work/uninstall-keys.txt")" = 1 ] || fail "not exactly one diriver-edivu installed"
grep -q "DisplayVersion.*$next" "$work/uninstall-keys.txt" || fail "the installed version is not $next"
waitfor 30 '[ "$(service_state)" = RUNNING ]' || fail "the service is not running after the upgrade"
grep -q "serviço: parado" "$logfile" || fail "the service was not stopped for the upgrade"
printf '{"seq":4,"rule":{"description":"depois da atualização"}}\n' >>"$alerts"
waitfor 60 '[ "$(sql "SELECT count(*) FROM alerts")" = 4 ]' || fail "the line written after the upgrade did not arrive"
[ "$(sql "SELECT count(*) FROM keys")" = 1 ] || fail "the upgrade enrolled the machine again"
[ "$(key_id)" = "$key_before" ] || fail "keys.json holds another key after the upgrade"
last_key=$(sql "SELECT key_id FROM uploads ORDER BY id DESC LIMIT 1")
[ "$last_key" = "$key_before" ] || fail "the last upload used key $last_key, not $key_before"
pass "upgraded to $next: agent.json kept, same key $key_before, no new enrollment, lines still shipped"
rc=0
wine msiexec /i "$(winpath "$msi")" /qn </dev/null || rc=$?
[ $rc != 0 ] || fail "the downgrade to $version was accepted"
[ "$(service_state)" = RUNNING ] || fail "the refused downgrade stopped the service"
pass "downgrade to $version refused (exit $rc), service still running"
timed "checks after the upgrade, downgrade refused"

# --- 3b. settings given alone, over the installed package (the same MSI
# again): each reaches the kept files, the others stay, and the service
# runs with it.
settings_alone() { # package
  local pkg=$1 rc=0 before
  cp "$statedir/agent.json" "$work/agent.json.kept"
  before=$(grep -c "modo: EXECUTAR (--enforce)" "$logfile" || true)
  wine msiexec /i "$(winpath "$pkg")" /qn /l*v "$(winpath "$work/enforce.log")" ENFORCE=1 </dev/null || rc=$?
  [ $rc = 0 ] || fail "msiexec /i with ENFORCE=1 alone exited with $rc"
  timed "ENFORCE=1 alone (msiexec /i over the installed package)"
  python3 - "$work/agent.json.kept" "$statedir/agent.json" <<'PY' || fail "ENFORCE=1 alone did not reach agent.json, or changed more"
import json, sys
kept, now = (json.load(open(p, encoding="utf-8")) for p in sys.argv[1:3])
assert kept["enforce"] is False and now["enforce"] is True, now
kept["enforce"] = True
assert kept == now, (kept, now)
PY
  [ "$(cat "$statedir/service.conf")" = "mode=agent" ] || fail "ENFORCE=1 alone changed service.conf"
  log_says "$work/enforce.log" "diriver-edivu: the configuration in C:\\ProgramData\\DiviDAZ is kept, with ENFORCE=1 applied" ||
    fail "the installation log does not say ENFORCE=1 was applied"
  no_token "the log of the install with ENFORCE=1" "$work/enforce.log"
  waitfor 60 '[ "$(grep -c "modo: EXECUTAR (--enforce)" "$logfile" || true)" -gt "$before" ]' ||
    fail "the agent was not started again with enforcement on"
  waitfor 30 '[ "$(service_state)" = RUNNING ]' || fail "the service is not running after ENFORCE=1"
  pass "ENFORCE=1 alone: agent.json's enforce set and nothing else, the agent running with enforcement on"

  local lport
  lport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cp "$statedir/agent.json" "$work/agent.json.kept"
  rc=0
  wine msiexec /i "$(winpath "$pkg")" /qn /l*v "$(winpath "$work/relay-alone.log")" RELAY=1 LISTEN="127.0.0.1:$lport" </dev/null || rc=$?
  [ $rc = 0 ] || fail "msiexec /i with RELAY=1 LISTEN alone exited with $rc"
  timed "RELAY=1 LISTEN alone"
  [ "$(cat "$statedir/service.conf")" = "$(printf 'mode=relay\nserver=http://127.0.0.1:%s\nlisten=127.0.0.1:%s\ninsecure=0' "$port" "$lport")" ] ||
    fail "service.conf after RELAY=1 LISTEN alone: $(cat "$statedir/service.conf")"
  cmp -s "$statedir/agent.json" "$work/agent.json.kept" || fail "RELAY=1 LISTEN alone changed agent.json"
  waitfor 30 '(exec 3<>"/dev/tcp/127.0.0.1/$lport") 2>/dev/null' || fail "the relay does not listen on $lport"
  grep -q -- "--relay --listen 127.0.0.1:$lport --server http://127.0.0.1:$port" "$logfile" ||
    fail "the log does not show the relay started with the kept server"
  [ "$(service_state)" = RUNNING ] || fail "the service is not running as a relay"
  pass "RELAY=1 LISTEN alone: service.conf a relay to the agent's server, agent.json kept, the relay listening"
  timed "checks of the settings given alone"
}
settings_alone "$work/diriver-edivu-$next.msi"

# --- 4. uninstall
rc=0
wine msiexec /x "$(winpath "$work/diriver-edivu-$next.msi")" /qn </dev/null || rc=$?
[ $rc = 0 ] || fail "the uninstall exited with $rc"
[ -z "$(service_state)" ] || fail "the service is still registered: $(service_state)"
for f in diriver-edivu.exe diriver-edivu-service.exe; do
  [ ! -e "$programs/$f" ] || fail "$f is still in Program Files"
done
for f in agent.json keys.json state.json service.conf logs/agent.log; do
  [ -f "$statedir/$f" ] || fail "the uninstall removed $f from the state folder"
done
grep -q "serviço: parado" "$logfile" || fail "no stop line in the log"
rc=$(status_of "$win/diriver-edivu-service.exe")
[ "$rc" = 3 ] || fail "status after the uninstall exited with $rc, not 3: $(cat "$work/status.txt")"
grep -q "serviço: não instalado" "$work/status.txt" || fail "status does not say the service is not installed"
pass "uninstalled: service and programs gone, C:\\ProgramData\\DiviDAZ kept, status 3"
timed "uninstall"

# --- 5. a relay install, then its removal
rport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
rc=0
wine msiexec /i "$(winpath "$msi")" /qn RELAY=1 SERVER="http://127.0.0.1:$port" LISTEN="127.0.0.1:$rport" </dev/null || rc=$?
[ $rc = 0 ] || fail "the relay install exited with $rc"
grep -q "^mode=relay" "$statedir/service.conf" || fail "service.conf does not choose the relay"
waitfor 30 '(exec 3<>"/dev/tcp/127.0.0.1/$rport") 2>/dev/null' || fail "the relay does not listen on $rport"
mkdir -p "$work/linux-sensor" "$work/linux-state"
printf '{"via":"relay-service"}\n' >"$work/linux-sensor/relayed.json"
"$linux/diriver-edivu" --server "http://127.0.0.1:$rport" --token "$token" --vendor wazuh \
  --path "$work/linux-sensor/*.json" --state "$work/linux-state" --once >"$work/linux-agent.log" 2>&1 ||
  { cat "$work/linux-agent.log"; fail "the Linux agent failed through the relay service"; }
[ "$(sql "SELECT count(*) FROM alerts WHERE line LIKE '%relay-service%'")" = 1 ] || fail "the line did not come through the relay"
grep -q -- "--relay --listen 127.0.0.1:$rport --server http://127.0.0.1:$port" "$logfile" ||
  fail "the log does not show the relay's command line"
rc=$(status_of "$programs/diriver-edivu-service.exe")
[ "$rc" = 0 ] || fail "status of the relay exited with $rc, not 0: $(cat "$work/status.txt" "$work/status.err")"
grep -qF "modo: relay" "$work/status.txt" && grep -qF "servidor: http://127.0.0.1:$port" "$work/status.txt" ||
  fail "status does not give the relay's mode and server: $(cat "$work/status.txt")"
wine msiexec /x "$(winpath "$msi")" /qn </dev/null || fail "the relay's uninstall failed"
[ -z "$(service_state)" ] || fail "the relay service is still registered"
pass "relay installed with RELAY=1, carried a Linux agent's line, status 0, uninstalled"
timed "relay install, relayed line, uninstall"
echo "MSI tests under Wine passed"
