# Sourced by the Windows test scripts: a Wine prefix of the project's own (kept
# under the cache folder, proven to work each time: scripts/wine-prefix.sh),
# quiet Wine, and its server started ahead. A running server matters:
# otherwise Wine's helper processes inherit the test runner's output pipe and
# ctest waits on it forever, and every test pays Wine's start-up again.
# wine_prefix_needs=services, set before, has Wine's service manager proven too.
# Returns non-zero at once when no working prefix could be made.
source "$(dirname "${BASH_SOURCE[0]}")/wine-prefix.sh"
export WINEPREFIX=${WINEPREFIX:-$wine_cache_dir/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=C.UTF-8
wine_prefix_ready ${wine_prefix_needs:-} || return 1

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
