# Sourced by the scripts that start servers and agents for a run:
#   source scripts/work-dir.sh NAME
# gives $work, a fresh folder /tmp/NAME.XXXXXX, and pids, the processes the
# caller starts there. On exit the caller's stop_first (when it defines one)
# runs, then each pid is stopped and the folder removed.
#
# A run that was killed never cleaned up: its folder stays, and so may the
# servers it started, still holding their files. Each folder records the run
# that owns it (its pid and start time, so that a reused pid does not count);
# a folder whose run has ended is removed here, with every process whose
# command line names it. Folders that record no run are left for a day.
work_run_id() { # pid: the pid and the start time of that process
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  echo "$1 $(cut -d' ' -f20 <<<"$stat")"
}
for old in /tmp/"$1".??????; do
  [ -d "$old" ] || continue
  if owner=$(cat "$old/.run" 2>/dev/null); then
    [ "$(work_run_id "${owner%% *}")" != "$owner" ] || continue
  else
    [ -n "$(find "$old" -maxdepth 0 -mmin +1440)" ] || continue
  fi
  for proc in /proc/[0-9]*; do
    grep -qaF -- "$old/" "$proc/cmdline" 2>/dev/null && kill "${proc#/proc/}" 2>/dev/null || true
  done
  echo "removing $old, left by an earlier run"
  rm -rf "$old"
done

work=$(mktemp -d "/tmp/$1.XXXXXX")
work_run_id $$ >"$work/.run"
pids=()
cleanup() {
  if declare -F stop_first >/dev/null; then stop_first; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Interrupted, the run still cleans up.
trap 'exit 130' INT
trap 'exit 143' TERM
