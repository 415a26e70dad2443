#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the libFuzzer targets with clang and runs each for SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-15}
scripts/build.sh build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DDE_FUZZ=ON -DDE_TESTS=OFF -DDE_BENCH=OFF
status=0
for f in build-fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=.fuzz-corpus/$name; mkdir -p "$corpus"
  seeds=fuzz/corpus/${name%_fuzz}
  args=("$corpus"); [ -d "$seeds" ] && args+=("$seeds")
  echo "fuzzing $name for ${secs}s"
  if ! "$f" -max_total_time="$secs" -print_final_stats=0 "${args[@]}" >"build-fuzz/$name.log" 2>&1; then
    echo "FUZZER FAILED: $name"; tail -50 "build-fuzz/$name.log"; status=1
  fi
done
exit $status
