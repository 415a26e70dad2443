#!/usr/bin/env bash
# test-windows-prefix.sh: the Wine prefix set-up (scripts/wine-prefix.sh) in
# the states a machine can leave it in, each in a prefix of its own under a
# fresh folder in /tmp:
#   - a Wine that always fails (a first `wineboot -i` that laid out the
#     folders and stopped) and one that hangs, put ahead on PATH: the set-up
#     fails within its bounded tries and says so;
#   - a broken folder these scripts did not make: refused, left as it was;
#   - with the real Wine, a prefix broken as a stopped `wineboot -i` leaves it
#     (system.reg there, system32 empty): made again, and a program then runs;
#     a working one: used as found.
# Exits non-zero on the first check that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/work-dir.sh de-win-prefix
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

# A fake Wine: its programs put ahead on PATH. `mode` is what it does:
#   fails: a stopped `wineboot -i` (folders and system.reg, no system32), and
#          every program failing to load kernel32.dll, as on that machine;
#   hangs: the same `wineboot -i`, and every program waiting forever;
#   boot-hangs: `wineboot -i` waiting forever.
fake_wine() { # dir mode
  mkdir -p "$1"
  cat >"$1/wine" <<SH
#!/bin/sh
[ $2 = fails ] || exec sleep 3600
echo "wine: could not load kernel32.dll, status c0000135" >&2
exit 53
SH
  cat >"$1/wineboot" <<SH
#!/bin/sh
[ $2 = boot-hangs ] && exec sleep 3600
mkdir -p "\$WINEPREFIX/drive_c/windows/system32" && touch "\$WINEPREFIX/system.reg"
SH
  printf '#!/bin/sh\nexit 0\n' >"$1/wineserver"
  chmod +x "$1/wine" "$1/wineboot" "$1/wineserver"
}

# setup prefix [VAR=value...]: runs the set-up as the Windows scripts do, in a
# shell of its own; its output in $work/out, its status in rc, its time in took.
setup() {
  local prefix=$1 t0=$SECONDS
  shift
  rc=0
  env "$@" WINEPREFIX="$prefix" bash -c 'source scripts/wine-env.sh' >"$work/out" 2>&1 || rc=$?
  took=$((SECONDS - t0))
  sed 's/^/   | /' "$work/out"
}

# Cases with a fake Wine: mode, environment, the reason the output must give,
# and the most seconds the set-up may take (its tries' bounds, with room).
while IFS='|' read -r mode env reason most; do
  fake_wine "$work/fake-$mode" "$mode"
  prefix=$work/prefix-$mode
  # shellcheck disable=SC2086 # env is a list of assignments
  setup "$prefix" PATH="$work/fake-$mode:$PATH" $env
  [ $rc != 0 ] || fail "a Wine that $mode: the set-up succeeded"
  grep -q "no working Wine prefix in $prefix after 3 tries" "$work/out" ||
    fail "a Wine that $mode: no message saying the set-up failed"
  grep -qF "$reason" "$work/out" || fail "a Wine that $mode: the reason is not given ($reason)"
  [ "$(grep -c '^   try [0-9] of 3 failed after [0-9]* s' "$work/out")" = 3 ] ||
    fail "a Wine that $mode: not three tries, each with its time"
  [ $took -le "$most" ] || fail "a Wine that $mode: the set-up took $took s, more than its bound $most s"
  pass "a Wine that $mode: the set-up failed after 3 tries in $took s, saying why"
done <<'CASES'
fails||`wine cmd /c exit 7` returned 53, not 7|30
hangs|DE_WINE_TIMEOUT=2|`wine cmd /c exit 7` did not end in 2 s|60
boot-hangs|DE_WINEBOOT_TIMEOUT=2|`wineboot -i` did not end in 2 s|60
CASES

# A folder that is not a working prefix and that these scripts did not make
# (a WINEPREFIX given by the caller) is not removed.
foreign=$work/foreign
mkdir -p "$foreign"
echo "a file of someone else's" >"$foreign/keep.txt"
setup "$foreign" PATH="$work/fake-fails:$PATH"
[ $rc != 0 ] || fail "a foreign folder: the set-up succeeded"
grep -q "these scripts did not make it" "$work/out" || fail "a foreign folder: no message saying why"
[ "$(cat "$foreign/keep.txt")" = "a file of someone else's" ] || fail "a foreign folder was changed"
pass "a folder these scripts did not make is refused and left as it was"

# The real Wine: a prefix broken as on that machine, then the same one again.
command -v wine >/dev/null || fail "no wine: run scripts/setup.sh"
prefix=$work/prefix-real
setup "$prefix"
[ $rc = 0 ] || fail "no prefix could be made in $prefix"
stop_first() { WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1 || true; }
stop_first
rm -rf "$prefix/drive_c/windows/system32"
mkdir "$prefix/drive_c/windows/system32"
[ -f "$prefix/system.reg" ] || fail "the made prefix has no system.reg"
st=0
WINEPREFIX=$prefix WINEDEBUG=-all timeout 60 wine cmd /c exit 7 </dev/null >/dev/null 2>&1 || st=$?
[ $st != 7 ] || fail "the broken prefix still runs a program: the case shows nothing"
setup "$prefix"
[ $rc = 0 ] || fail "the broken prefix was not made again"
grep -q "does not work (\`wine cmd /c exit 7\` returned $st, not 7): making it again" "$work/out" ||
  fail "the set-up did not say the prefix was broken"
grep -q "Wine prefix $prefix: made in [0-9]* s" "$work/out" || fail "no time for the prefix"
st=0
WINEPREFIX=$prefix WINEDEBUG=-all timeout 60 wine cmd /c exit 5 </dev/null >/dev/null 2>&1 || st=$?
[ $st = 5 ] || fail "the remade prefix does not run a program (status $st)"
pass "a prefix with system.reg and an empty system32 was made again; a program runs in it"
touch "$prefix/drive_c/sentinel"
setup "$prefix"
[ $rc = 0 ] && grep -q "Wine prefix $prefix: works as found, [0-9]* s" "$work/out" ||
  fail "a working prefix was not used as found"
[ -f "$prefix/drive_c/sentinel" ] || fail "a working prefix was made again"
pass "a working prefix is used as found"
echo "Wine prefix set-up tests passed"
