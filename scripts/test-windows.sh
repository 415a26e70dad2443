#!/usr/bin/env bash
# test-windows.sh: the Windows part of the suite, after the Linux build in
# build/: cross-builds the program and its tests into build-win/, runs the
# tests under Wine, then the end-to-end run against the Linux reference server
# and the MSI's install, upgrade and uninstall with the service under Wine.
# The Wine prefix is proven first, and the set-up's own tests run with it.
# Each step's wall time is printed, to keep an eye on CI's budget.
set -euo pipefail
cd "$(dirname "$0")/.."

timed() { # command...: runs it and prints how long it took
  local t0=$SECONDS rc=0
  "$@" || rc=$?
  echo "== $*: $((SECONDS - t0)) s$([ $rc = 0 ] || echo ", FAILED")"
  return $rc
}
win_ctest() {
  (source scripts/wine-env.sh && cd build-win && ctest --output-on-failure -j2) || return 1
  # Tests skipped under Wine, with their reasons.
  awk '/: Skipped$/ {getline; print "   skipped: " $0}' build-win/Testing/Temporary/LastTest.log
}

# The prefix is proven (and made when it does not work) before any step runs;
# without one, every Windows step would fail, each on its own, or hang.
wine_prefix() { (source scripts/wine-env.sh); }

status=0
if ! timed scripts/build-windows.sh build-win; then
  status=1
elif ! timed wine_prefix; then
  echo "== no working Wine prefix: the Windows tests, the end-to-end run and the MSI test were not run"
  status=1
else
  timed scripts/test-windows-prefix.sh || status=1
  timed win_ctest || status=1
  timed scripts/test-windows-e2e.sh build build-win || status=1
  timed scripts/test-windows-msi.sh build build-win || status=1
fi
exit $status
