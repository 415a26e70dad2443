#!/usr/bin/env bash
# Sets everything up and runs the whole suite: a normal build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, a short run of every fuzzer,
# and the Windows program: cross-built, its tests and an end-to-end run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

status=0
scripts/build.sh build
(cd build && ctest --output-on-failure -j2) || status=1

scripts/build.sh build-asan -DDE_SANITIZE=ON -DDE_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j2) || status=1

scripts/fuzz.sh "${FUZZ_SECONDS:-15}" || status=1

# Windows: each step's wall time is printed, to keep an eye on CI's budget.
timed() { # label command...
  local t0=$SECONDS rc=0
  "$@" || rc=$?
  echo "== $1: $((SECONDS - t0)) s$([ $rc = 0 ] || echo ", FAILED")"
  return $rc
}
win_ctest() {
  (source scripts/wine-env.sh && cd build-win && ctest --output-on-failure -j2) || return 1
  # Tests skipped under Wine, with their reasons.
  awk '/: Skipped$/ {getline; print "   skipped: " $0}' build-win/Testing/Temporary/LastTest.log
}
if timed scripts/build-windows.sh build-win; then
  timed win_ctest || status=1
  timed scripts/test-windows-e2e.sh build build-win || status=1
else
  status=1
fi

if [ $status = 0 ]; then echo "all test runs passed"; else echo "some test run failed"; fi
exit $status
