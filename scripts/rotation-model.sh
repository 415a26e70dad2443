#!/usr/bin/env bash
# rotation-model.sh [--minutes N] [--program-minutes M] [--seed S]: the
# rotation model's long form. Runs the model of the sensor and the server
# against the agent's own pass for N minutes (default 10), then M minutes
# (default 1) of sequences through the built program against the reference
# server, and prints the figures of each run (sequences, operations, passes).
# A failure prints its seed and the shrunk sequence as a row of
# tests/collection/rotation_habits.h; the exit status is then 1.
set -uo pipefail
cd "$(dirname "$0")/.."

minutes=10
program=1
seed=0
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --program-minutes) program=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    *) echo "usage: $0 [--minutes N] [--program-minutes M] [--seed S]" >&2; exit 2 ;;
  esac
done
build=${MODEL_BUILD:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  scripts/build.sh "$build" -DDE_TESTS=ON >/dev/null || exit 1
fi
cmake --build "$build" --target test_collection -j2 >/dev/null || {
  echo "rotation-model: build failed" >&2
  exit 1
}
status=0
seconds() { awk -v m="$1" 'BEGIN { printf "%d", m * 60 }'; }
DE_MODEL_KEEP_GOING=1 DE_MODEL_SEED=$seed DE_MODEL_SECONDS=$(seconds "$minutes") \
  "$build/test_collection" --gtest_filter="RotationModel.EverySequence*" || status=1
DE_MODEL_SEED=$seed DE_MODEL_PROGRAM_SECONDS=$(seconds "$program") \
  "$build/test_collection" --gtest_filter='RotationModel.SequencesThroughTheBuiltProgram' || status=1
exit $status
