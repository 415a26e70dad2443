#!/usr/bin/env bash
# faults.sh [--long] [FILTER]: injects faults into the real agent and relay
# (built in build/) on 127.0.0.1 and prints one table row per fault: the
# fault, what is promised, what was measured, and pass, fail or skip. The last
# line is "N passed, M failed"; the exit status is 1 when a row failed.
#
# The quick forms take seconds each and run in scripts/test.sh; --long runs
# the long forms (the 30-minute soak and longer outages), not part of CI.
# FILTER is a Google Test filter over the fault programs (default: all).
set -uo pipefail
cd "$(dirname "$0")/.."

long=0
if [ "${1:-}" = "--long" ]; then
  long=1
  shift
fi
filter=${1:-*}
build=${FAULTS_BUILD:-build}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
fi
cmake --build "$build" --target diriver-edivu nydo-central test_faults -j2 >/dev/null || {
  echo "faults: build failed" >&2
  exit 1
}
# The relay tier's row drives the fleet simulator, built with the benchmarks;
# without it that row is skipped.
cmake --build "$build" --target fleet -j2 >/dev/null 2>&1 || true

work=$(mktemp -d /tmp/faults-XXXXXX)
rows=$work/rows.tsv
: >"$rows"
tests=$("$build/test_faults" --gtest_list_tests --gtest_filter="$filter" |
  awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')

for t in $tests; do
  before=$(wc -l <"$rows")
  log=$work/$t.log
  echo "faults: running $t" >&2
  DE_FAULTS_ROWS=$rows DE_FAULTS_LONG=$long timeout 3000 "$build/test_faults" \
    --gtest_filter="$t" >"$log" 2>&1
  status=$?
  after=$(wc -l <"$rows")
  if [ "$after" = "$before" ] && [ $status = 0 ]; then
    : # a long form in a quick run: no row
  elif [ "$after" = "$before" ]; then
    # The program ended before the fault could write its row (a crash, a hang).
    printf '%s\t%s\t%s\t%s\n' "$t" "-" "ended without a row (status $status)" fail >>"$rows"
  elif [ $status != 0 ] && tail -n 1 "$rows" | grep -q $'\tpass$'; then
    sed -i '$ s/\tpass$/\tfail/' "$rows"
  fi
  if [ $status != 0 ]; then
    echo "faults: $t failed; its output ($log):" >&2
    grep -E 'Failure|Expected|Which is|actual|first|error' "$log" | head -n 30 >&2
  fi
done

echo
echo "| fault | promised | measured | result |"
echo "|---|---|---|---|"
# In the order of the fault numbers, each fault's rows as they ran.
sort -s -n -k1,1 "$rows" | awk -F'\t' '{ printf "| %s | %s | %s | %s |\n", $1, $2, $3, $4 }'
passed=$(awk -F'\t' '$4 == "pass"' "$rows" | wc -l)
failed=$(awk -F'\t' '$4 == "fail"' "$rows" | wc -l)
skipped=$(awk -F'\t' '$4 == "skip"' "$rows" | wc -l)
echo
[ "$skipped" = 0 ] || echo "$skipped skipped (reason in the row)"
if [ "$failed" = 0 ]; then rm -rf "$work"; else echo "logs: $work"; fi
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
