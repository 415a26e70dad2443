#!/usr/bin/env bash
# Sets everything up and runs the whole suite: a normal build with its tests and
# the quick fault-injection forms, a build under AddressSanitizer and
# UndefinedBehaviorSanitizer, a short run of every fuzzer, and the Windows
# program: cross-built, its tests and an end-to-end run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh browser

status=0
# Lower layers of agent/ and tools/central never include higher ones.
scripts/layers.py || status=1
scripts/build.sh build -DDE_TESTS=ON -DDE_BENCH=ON
(cd build && ctest --output-on-failure -j2) || status=1
scripts/faults.sh || status=1

scripts/build.sh build-asan -DDE_SANITIZE=ON -DDE_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j2) || status=1

scripts/fuzz.sh "${FUZZ_SECONDS:-15}" || status=1

# The Windows program is cross-built here by name; test-windows.sh then runs
# its tests under Wine (and builds again only what changed since).
scripts/build-windows.sh build-win || status=1
scripts/test-windows.sh || status=1

if [ $status = 0 ]; then echo "all test runs passed"; else echo "some test run failed"; fi
exit $status
