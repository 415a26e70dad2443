# Sourced (through scripts/wine-env.sh) by every script that runs Wine:
#   wine_prefix_ready [services]
# makes $WINEPREFIX a prefix that is proven to work, or fails at once saying
# so. A prefix is taken for working only when a program run under it returns
# the status it was asked for within a time bound: a prefix whose first
# `wineboot -i` stopped half-way still has its system.reg, yet every program
# then fails to load kernel32.dll or hangs. With `services`, Wine's service
# manager must answer too (the MSI test starts a service).
#
# A prefix that fails its proof is made again: its server ended, the folder
# removed, `wineboot -i` under a time bound, proven again; DE_WINE_TRIES
# times at most (3), each try's time printed. DE_WINE_TIMEOUT bounds each
# program run and DE_WINEBOOT_TIMEOUT the making of a prefix, in seconds.

# The folder that holds the project's own prefixes; a prefix elsewhere (a
# WINEPREFIX given by the caller) is removed only when these scripts made it.
wine_cache_dir=${DE_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/diriver-edivu}
wine_prefix_mark=.made-by-diriver-edivu-scripts

# Every Wine command here is bounded: a broken prefix or a stuck server must
# not hold a run, and Wine's helpers must not inherit a caller's pipe.
_wp_run() { # seconds command...: the command's status, 124 on timeout
  timeout -k 5 "$@" </dev/null >>"$_wp_log" 2>&1
}

_wp_end_server() { # ends this prefix's server and every process it runs
  [ -d "$WINEPREFIX" ] || return 0
  _wp_run 30 wineserver -k || true
  _wp_run 30 wineserver -w || true
}

_wp_removable() {
  [ ! -e "$WINEPREFIX" ] || [ -f "$WINEPREFIX/$wine_prefix_mark" ] ||
    [ -z "$(ls -A "$WINEPREFIX" 2>/dev/null)" ] ||
    case $WINEPREFIX in "$wine_cache_dir"/*) true ;; *) false ;; esac
}

# Wine starts the automatic services when its server boots the prefix and
# refuses to start any other meanwhile ("database locked"); a settled service
# manager answers that a service it runs is already running, three times over.
_wp_settle() {
  local settled=0 until=$((SECONDS + 60)) out=
  while [ $SECONDS -lt $until ]; do
    # Into the log, not a pipe: a server that wine starts here would hold a
    # pipe open.
    _wp_run 40 wine net start PlugPlay || true
    out=$(tr -d '\r' <"$_wp_log" | tail -1)
    case $out in
      *"already running"*) settled=$((settled + 1)) ;;
      *) settled=0 ;;
    esac
    [ $settled -ge 3 ] && return 0
    sleep 0.5
  done
  _wp_why="Wine's service manager did not settle in 60 s (last answer: ${out:-none})"
  return 1
}

_wp_prove() { # [services]: 0 when a program runs and returns its status
  local rc=0
  [ -f "$WINEPREFIX/system.reg" ] || { _wp_why="no system.reg"; return 1; }
  # Started ahead with its output sent away, so that no later command's
  # helpers hold that command's output open; it stays 5 minutes unused.
  _wp_run 30 wineserver -p300 || true
  _wp_run "${DE_WINE_TIMEOUT:-60}" wine cmd /c exit 7 || rc=$?
  case $rc in
    7) ;;
    124 | 137) _wp_why="\`wine cmd /c exit 7\` did not end in ${DE_WINE_TIMEOUT:-60} s" && return 1 ;;
    *) _wp_why="\`wine cmd /c exit 7\` returned $rc, not 7" && return 1 ;;
  esac
  [ "${1:-}" = services ] || return 0
  _wp_settle && return 0
  # On a new prefix the first server's service manager can stay stuck
  # ("Service request timeout" to every request); a new server settles.
  echo "   $_wp_why: starting its server again"
  _wp_end_server
  _wp_run 30 wineserver -p300 || true
  _wp_settle
}

_wp_make() {
  _wp_end_server
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  touch "$WINEPREFIX/$wine_prefix_mark"
  local rc=0
  _wp_run "${DE_WINEBOOT_TIMEOUT:-180}" wineboot -i || rc=$?
  case $rc in
    0) ;;
    124 | 137) _wp_why="\`wineboot -i\` did not end in ${DE_WINEBOOT_TIMEOUT:-180} s" && return 1 ;;
    *) _wp_why="\`wineboot -i\` returned $rc" && return 1 ;;
  esac
  # The server wineboot started ends on its own; the proof then starts one
  # that stays, with its output sent away.
  _wp_run 60 wineserver -w || _wp_end_server
}

wine_prefix_ready() {
  local t0=$SECONDS t try tries=${DE_WINE_TRIES:-3} status=1
  _wp_log=$(mktemp /tmp/de-wine-prefix.XXXXXX)
  _wp_why=
  if [ -d "$WINEPREFIX" ] && _wp_prove "$@"; then
    echo "== Wine prefix $WINEPREFIX: works as found, $((SECONDS - t0)) s"
    rm -f "$_wp_log"
    return 0
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== Wine prefix $WINEPREFIX: none yet, making it"
  else
    echo "== Wine prefix $WINEPREFIX does not work ($_wp_why): making it again"
  fi
  if ! _wp_removable; then
    echo "wine prefix: $WINEPREFIX is not a working prefix and these scripts did not" \
      "make it; remove it or point WINEPREFIX at another folder" >&2
    rm -f "$_wp_log"
    return 1
  fi
  for ((try = 1; try <= tries; try++)); do
    t=$SECONDS
    : >"$_wp_log"
    if _wp_make && _wp_prove "$@"; then
      echo "   try $try of $tries: made and proven in $((SECONDS - t)) s"
      status=0
      break
    fi
    echo "   try $try of $tries failed after $((SECONDS - t)) s: $_wp_why"
  done
  if [ $status = 0 ]; then
    echo "== Wine prefix $WINEPREFIX: made in $((SECONDS - t0)) s"
  else
    echo "--- Wine's last output:" >&2
    tail -15 "$_wp_log" >&2
    echo "wine prefix: no working Wine prefix in $WINEPREFIX after $tries tries" \
      "($((SECONDS - t0)) s; last: $_wp_why)" >&2
    _wp_end_server
  fi
  rm -f "$_wp_log"
  return $status
}
