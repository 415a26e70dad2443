# Sourced by the scripts that start servers and agents for a run:
#   source scripts/work-dir.sh NAME
# gives $work, a fresh folder /tmp/NAME.XXXXXX, and pids, the processes the
# caller starts there. On exit the caller's stop_first (when it defines one)
# runs, then each pid is stopped and the folder removed.
work=$(mktemp -d "/tmp/$1.XXXXXX")
pids=()
cleanup() {
  if declare -F stop_first >/dev/null; then stop_first; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
