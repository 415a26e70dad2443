# Sourced by the Windows test scripts: a Wine prefix of the project's own (made
# once, kept under the cache folder), quiet Wine, and its server started ahead.
# A running server matters: otherwise Wine's helper processes inherit the test
# runner's output pipe and ctest waits on it forever, and every test pays
# Wine's start-up again.
export WINEPREFIX=${WINEPREFIX:-${DE_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/diriver-edivu}/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=C.UTF-8
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1
fi
wineserver -p300 </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1

# start_central TOKEN: the Linux reference server on a free port of 127.0.0.1,
# its files in $work, its pid added to pids; sets port.
start_central() {
  mkdir -p "$work/queue" "$work/sensor"
  "$central" --listen 127.0.0.1:0 --ready-file "$work/port" --db "$work/central.db" \
    --token "$1" --queue-dir "$work/queue" >"$work/central.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  port=$(cat "$work/port")
}
